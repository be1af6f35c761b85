#!/usr/bin/env bash
# Fetches the ONNX models the server reads into the model directory, each file
# checked against the size and SHA-256 value its manifest gives.
#
#   scripts/get-models.sh [--fp32] [--check] [MODEL_DIR]      (default ./models)
#
#   --fp32    the full-precision transcription model instead of the int8 one
#   --check   download nothing: exit 0 when every file of the set is present
#             with its size, 1 otherwise (a quick test, no checksums)
#
# The manifest is scripts/models.tsv, or the file ORVELLA_MODELS_MANIFEST
# names (a mirror). Its lines are tab-separated: set (int8, fp32 or all),
# destination path relative to the model directory, URL, size in bytes,
# SHA-256; blank lines and lines starting with # are skipped. It is read as
# data only: destinations must be plain relative paths (no "..", nothing
# absolute) and URLs http or https.
#
# A file already present with the right size and checksum is kept. Otherwise
# it is downloaded to "<file>.part" beside it (a partial file left by an
# earlier attempt is resumed), checked, and only then renamed into place, so
# the destination never holds a file that failed its check. A file that fails
# is named with the reason; the others are still fetched, and the exit status
# is 1. A manifest that cannot be used ends the script with status 2 before
# anything is fetched.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MANIFEST="${ORVELLA_MODELS_MANIFEST:-$ROOT/scripts/models.tsv}"

# An unreachable host fails within seconds; a broken transfer is retried (and
# resumed) a few times; a transfer that stalls is given up.
CONNECT_TIMEOUT=5
ATTEMPTS=3
RETRY_DELAY=1
STALL_BYTES_PER_SECOND=1024
STALL_SECONDS=30
MAX_REDIRECTS=10

log() { printf '[models] %s\n' "$*"; }
warn() { printf '[models] %s\n' "$*" >&2; }

usage() {
  echo "usage: $0 [--fp32] [--check] [MODEL_DIR]" >&2
  exit 2
}

print_licences() {
  cat <<'EOF'
[models] Licences of the models (read them before use):
[models]   Parakeet TDT 0.6B v3 (NVIDIA; ONNX export istupakov/parakeet-tdt-0.6b-v3-onnx): CC-BY-4.0
[models]   pyannote segmentation-3.0 (ONNX export onnx-community/pyannote-segmentation-3.0): MIT
[models]   WeSpeaker VoxCeleb ResNet34-LM (ONNX export onnx-community/wespeaker-voxceleb-resnet34-LM): CC-BY-4.0
EOF
}

# --- the manifest -------------------------------------------------------------

# One plain name: starts with a letter, digit or underscore (so neither "." nor
# ".." nor a hidden name), then letters, digits and . _ + -.
NAME_RE='[A-Za-z0-9_][A-Za-z0-9._+-]*'
PATH_RE="^${NAME_RE}(/${NAME_RE})*\$"
URL_RE='^https?://[^[:space:][:cntrl:]]+$'

ENTRY_PATHS=()
ENTRY_URLS=()
ENTRY_SIZES=()
ENTRY_SHAS=()

# Reads the manifest and keeps the entries of the chosen set. Every line is
# checked before anything is fetched.
read_manifest() {
  local want="$1" line fields number=0 errors=0 set path url size sha
  [[ -f "$MANIFEST" && -r "$MANIFEST" ]] || { warn "manifest not found: $MANIFEST"; exit 2; }
  while IFS= read -r line || [[ -n "$line" ]]; do
    number=$((number + 1))
    line="${line%$'\r'}"
    [[ "$line" =~ ^[[:space:]]*(#|$) ]] && continue
    # A separator that is not white space, so empty columns are kept as such.
    IFS=$'\x1f' read -r -a fields <<<"${line//$'\t'/$'\x1f'}"
    local problem=""
    if ((${#fields[@]} != 5)); then
      problem="expected 5 tab-separated columns, found ${#fields[@]}"
    else
      set="${fields[0]}" path="${fields[1]}" url="${fields[2]}" size="${fields[3]}" sha="${fields[4]}"
      if [[ "$set" != int8 && "$set" != fp32 && "$set" != all ]]; then
        problem="set must be int8, fp32 or all"
      elif [[ ! "$path" =~ $PATH_RE ]]; then
        problem="destination must be a relative path of plain names inside the model directory (no '..', not absolute)"
      elif [[ ! "$url" =~ $URL_RE ]]; then
        problem="URL must be http:// or https://"
      elif [[ ! "$size" =~ ^[0-9]{1,15}$ ]]; then
        problem="size must be a number of bytes"
      elif [[ ! "$sha" =~ ^[0-9A-Fa-f]{64}$ ]]; then
        problem="SHA-256 must be 64 hexadecimal digits"
      fi
    fi
    if [[ -n "$problem" ]]; then
      warn "$MANIFEST line $number: $problem"
      errors=$((errors + 1))
      continue
    fi
    [[ "$set" == all || "$set" == "$want" ]] || continue
    ENTRY_PATHS+=("$path")
    ENTRY_URLS+=("$url")
    ENTRY_SIZES+=("$((10#$size))")  # leading zeros would read as octal
    ENTRY_SHAS+=("${sha,,}")
  done <"$MANIFEST"
  ((errors == 0)) || { warn "the manifest cannot be used; nothing was fetched"; exit 2; }
}

# --- one file -------------------------------------------------------------------

file_size() { stat -L -c %s -- "$1"; }
file_sha256() { sha256sum <"$1" | cut -d' ' -f1; }

# What a curl exit status (and the last HTTP status) means, in words.
curl_reason() {
  local status="$1" http="$2"
  case "$status" in
    6) echo "cannot resolve the host" ;;
    7) echo "cannot connect to the host" ;;
    22) echo "the server answered HTTP $http" ;;
    28) echo "timed out" ;;
    18 | 56) echo "the transfer was cut short" ;;
    47) echo "too many redirects" ;;
    63) echo "the server's file is larger than expected" ;;
    1) echo "a redirect to a protocol other than http or https" ;;
    35 | 51 | 60) echo "TLS failure" ;;
    *) echo "curl failed with status $status" ;;
  esac
}

# Whether trying again can help: not for client errors or refused protocols.
worth_retrying() {
  local status="$1" http="$2"
  case "$status" in
    1 | 2 | 3 | 47 | 63) return 1 ;;
    # 416: the partial file was dropped (below), so a fresh start can work.
    22) [[ "$http" == 408 || "$http" == 416 || "$http" == 429 || "$http" == 5* ]] ;;
    *) return 0 ;;
  esac
}

# Downloads (or resumes) url into part. Sets REASON on failure.
download() {
  local url="$1" part="$2" size="$3" attempt status http have
  local progress=(--silent --show-error)
  [[ -t 2 ]] && progress=(--progress-bar)
  for ((attempt = 1; attempt <= ATTEMPTS; attempt++)); do
    have=0
    [[ -f "$part" ]] && have="$(file_size "$part")"
    if ((have > size)); then
      rm -f -- "$part"
      have=0
    fi
    ((have == size)) && return 0
    ((have > 0)) && log "  resuming at byte $have"
    status=0
    # --globoff: brackets and braces in a URL are characters, not patterns.
    http="$(curl "${progress[@]}" --globoff --fail --location --max-redirs "$MAX_REDIRECTS" \
      --proto =http,https --proto-redir =http,https \
      --connect-timeout "$CONNECT_TIMEOUT" \
      --speed-limit "$STALL_BYTES_PER_SECOND" --speed-time "$STALL_SECONDS" \
      --max-filesize "$size" --continue-at - --output "$part" --write-out '%{http_code}' --url "$url")" || status=$?
    ((status == 0)) && return 0
    REASON="$(curl_reason "$status" "$http")"
    case "$status" in
      33) # The server ignores ranges: start again from the first byte.
        rm -f -- "$part"
        REASON="the server cannot resume a download" ;;
      22) # A range past the end of the server's file: that partial file is not a prefix of it.
        [[ "$http" == 416 ]] && rm -f -- "$part" ;;
    esac
    worth_retrying "$status" "$http" || return 1
    if ((attempt < ATTEMPTS)); then
      warn "  $REASON; trying again ($((attempt + 1)) of $ATTEMPTS)"
      sleep "$RETRY_DELAY"
    fi
  done
  REASON="$REASON (after $ATTEMPTS attempts)"
  return 1
}

# Fetches one manifest entry. Sets REASON on failure.
fetch() {
  local path="$1" url="$2" size="$3" sha="$4"
  local dest="$MODEL_DIR/$path"
  local part="$dest.part"
  if [[ -f "$dest" ]]; then
    if [[ "$(file_size "$dest")" == "$size" && "$(file_sha256 "$dest")" == "$sha" ]]; then
      log "$path: present"
      return 0
    fi
    log "$path: present but not the expected file; it is replaced once a checked download is ready"
  fi
  mkdir -p -- "$(dirname -- "$dest")" || { REASON="cannot create its directory"; return 1; }
  log "$path: downloading $size bytes from $url"
  download "$url" "$part" "$size" || return 1
  local got_size got_sha
  got_size="$(file_size "$part")"
  if [[ "$got_size" != "$size" ]]; then
    rm -f -- "$part"
    REASON="wrong size: got $got_size bytes, expected $size; the download was removed"
    return 1
  fi
  got_sha="$(file_sha256 "$part")"
  if [[ "$got_sha" != "$sha" ]]; then
    rm -f -- "$part"
    REASON="SHA-256 mismatch: got $got_sha, expected $sha; the download was removed"
    return 1
  fi
  mv -f -T -- "$part" "$dest" || { rm -f -- "$part"; REASON="cannot move it into place"; return 1; }
  log "$path: done"
}

# --- main -------------------------------------------------------------------------

SET=int8
CHECK_ONLY=0
MODEL_DIR=""
while (($#)); do
  case "$1" in
    --fp32) SET=fp32 ;;
    --check) CHECK_ONLY=1 ;;
    -h | --help) usage ;;
    --) shift; break ;;
    -*) echo "unknown option: $1" >&2; usage ;;
    *) [[ -z "$MODEL_DIR" ]] || usage; MODEL_DIR="$1" ;;
  esac
  shift
done
if (($#)); then
  [[ -z "$MODEL_DIR" && $# -eq 1 ]] || usage
  MODEL_DIR="$1"
fi
MODEL_DIR="${MODEL_DIR:-./models}"

read_manifest "$SET"

if ((CHECK_ONLY)); then
  for i in "${!ENTRY_PATHS[@]}"; do
    f="$MODEL_DIR/${ENTRY_PATHS[$i]}"
    [[ -f "$f" && "$(file_size "$f")" == "${ENTRY_SIZES[$i]}" ]] || exit 1
  done
  exit 0
fi

command -v curl >/dev/null || { warn "curl is needed to fetch the models"; exit 2; }
mkdir -p -- "$MODEL_DIR"
log "fetching the $SET set into $MODEL_DIR (manifest $MANIFEST)"
failed=()
for i in "${!ENTRY_PATHS[@]}"; do
  REASON=""
  if ! fetch "${ENTRY_PATHS[$i]}" "${ENTRY_URLS[$i]}" "${ENTRY_SIZES[$i]}" "${ENTRY_SHAS[$i]}"; then
    warn "FAILED ${ENTRY_PATHS[$i]}: $REASON"
    failed+=("${ENTRY_PATHS[$i]}")
  fi
done
print_licences
if ((${#failed[@]})); then
  warn "${#failed[@]} of ${#ENTRY_PATHS[@]} files could not be fetched: ${failed[*]}"
  exit 1
fi
log "all ${#ENTRY_PATHS[@]} files are in place in $MODEL_DIR"
