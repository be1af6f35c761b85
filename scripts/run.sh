#!/usr/bin/env bash
# Installs and builds only what the server needs (scripts/setup.sh server: no
# test tools, no test executables), fetches the models when the model
# directory lacks them, then starts the server with the setup's FFmpeg and
# that model directory. Extra arguments are passed to orvella.
#
#   ORVELLA_SKIP_MODELS=1          fetch nothing
#   ORVELLA_MODELS_MANIFEST=FILE   fetch from another manifest (a mirror)
#   FFMPEG or --ffmpeg             another FFmpeg than the setup's
#   MODEL_DIR or -d/--model-dir    another model directory than ./models
#   CHUNK_SECONDS or --chunk-seconds  another chunk length than the shipped 60 s
#
# A failed fetch is reported with the command that retries it, and the server
# starts anyway: GET /ready names what is missing.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

say() { printf '[run] %s\n' "$*"; }

"$ROOT/scripts/setup.sh" server

# The model directory and FFmpeg as the server will see them: an argument wins
# over the environment, which wins over the default.
model_dir="${MODEL_DIR:-./models}"
model_dir_given=0
ffmpeg_given=0
[[ -n "${FFMPEG:-}" ]] && ffmpeg_given=1
chunk_given=0
[[ -n "${CHUNK_SECONDS:-}" ]] && chunk_given=1
help=0
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    -d | --model-dir) model_dir_given=1; model_dir="${args[i + 1]:-}"; i=$((i + 1)) ;;
    --model-dir=*) model_dir_given=1; model_dir="${args[i]#--model-dir=}" ;;
    -d?*) model_dir_given=1; model_dir="${args[i]#-d}" ;;
    --ffmpeg | --ffmpeg=*) ffmpeg_given=1 ;;
    --chunk-seconds | --chunk-seconds=*) chunk_given=1 ;;
    -h | --help) help=1 ;;
  esac
done

if ((help)); then
  :
elif [[ "${ORVELLA_SKIP_MODELS:-}" == 1 ]]; then
  say "ORVELLA_SKIP_MODELS=1: not fetching models"
elif ! "$ROOT/scripts/get-models.sh" --check "$model_dir" 2>/dev/null; then
  if ! "$ROOT/scripts/get-models.sh" "$model_dir"; then
    retry="$(printf '%q ' "$ROOT/scripts/get-models.sh" "$model_dir")"
    [[ -n "${ORVELLA_MODELS_MANIFEST:-}" ]] && retry="$(printf 'ORVELLA_MODELS_MANIFEST=%q ' "$ORVELLA_MODELS_MANIFEST")$retry"
    say "WARNING: the models could not all be fetched into $model_dir; starting anyway (GET /ready names what is missing)." >&2
    say "WARNING: to retry: ${retry% }" >&2
  fi
fi

extra=()
if ((!ffmpeg_given)); then
  # The setup installs Debian's ffmpeg (with ffprobe beside it).
  if [[ -x /usr/bin/ffmpeg ]]; then
    extra+=(--ffmpeg /usr/bin/ffmpeg)
  elif found="$(command -v ffmpeg)"; then
    extra+=(--ffmpeg "$found")
  else
    say "WARNING: no ffmpeg found; every upload will fail until one is given with --ffmpeg or FFMPEG" >&2
  fi
fi
((model_dir_given)) || extra+=(--model-dir "$model_dir")
# 60-second chunks are the fastest on CPU and keep the memory peak at one
# short chunk's (docs/speed.md, "How fast"); the server's own default stays 240 s.
((chunk_given)) || extra+=(--chunk-seconds 60)

exec "${ORVELLA_BUILD_DIR:-$ROOT/build}/orvella" "${extra[@]}" "$@"
