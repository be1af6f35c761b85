#!/usr/bin/env bash
# Measures what one recording costs the server: processor seconds (the server
# and the FFmpeg processes it ran), wall seconds and peak memory, for
# POST /transcribe, /diarize and /inference, each on a fresh server.
#
#   deploy/measure-compute.sh MODEL_DIR [RECORDING] [ROUNDS]
#
# Without RECORDING, one hour of two synthetic voices taking turns (espeak-ng)
# is made and encoded as 64 kbit/s MP3. ROUNDS (default 3) gives medians. The
# server listens on 127.0.0.1 only. Binary: $ORVELLA_BUILD_DIR/orvella
# (default build/orvella). Needs ffmpeg, espeak-ng, sox and curl.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MODEL_DIR="${1:?usage: deploy/measure-compute.sh MODEL_DIR [RECORDING] [ROUNDS]}"
RECORDING="${2:-}"
ROUNDS="${3:-3}"
BINARY="${ORVELLA_BUILD_DIR:-$ROOT/build}/orvella"
PORT=19292
TICK="$(getconf CLK_TCK)"

work="$(mktemp -d)"
server_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

if [[ -z "$RECORDING" ]]; then
  # One minute of turns (two voices, pauses between them), repeated 60 times.
  parts=()
  for i in $(seq 0 7); do
    voice=$([[ $((i % 2)) -eq 0 ]] && echo en-us+m3 || echo en-gb+f2)
    espeak-ng -v "$voice" -s 150 -w "$work/turn$i.wav" \
      "This is turn number $i of the meeting. We talk about the budget, the schedule and the next steps for the team."
    sox "$work/turn$i.wav" -r 16000 -c 1 "$work/turn$i.16k.wav" pad 0 0.8
    parts+=("$work/turn$i.16k.wav")
  done
  sox "${parts[@]}" "$work/minute.wav"
  minute="$(soxi -D "$work/minute.wav")"
  sox "$work/minute.wav" "$work/hour.wav" repeat "$(awk -v m="$minute" 'BEGIN { print int(3600 / m + 0.999) - 1 }')"
  sox "$work/hour.wav" "$work/hour.trim.wav" trim 0 3600
  ffmpeg -loglevel error -y -i "$work/hour.trim.wav" -ar 44100 -b:a 64k "$work/hour.mp3"
  RECORDING="$work/hour.mp3"
fi
duration="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$RECORDING")"
echo "recording: $RECORDING, $duration s"

# utime + stime of the server and of its waited-for children, in ticks.
cpu_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
peak_kib() { awk '/^VmHWM/ { print $2 }' "/proc/$1/status"; }

start_server() {
  TMPDIR="$work" NO_COLOR=1 "$BINARY" --ffmpeg /usr/bin/ffmpeg -d "$MODEL_DIR" \
    --host 127.0.0.1 --port "$PORT" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$PORT/health" >/dev/null && return
    sleep 0.1
  done
  echo "server did not start" >&2; cat "$work/server.log" >&2; exit 1
}

median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

printf '%-12s %10s %10s %14s %12s\n' endpoint cpu_s wall_s cpu_s_per_hour peak_rss_MiB
for endpoint in transcribe diarize inference; do
  : >"$work/cpu" ; : >"$work/wall" ; : >"$work/peak"
  for _ in $(seq "$ROUNDS"); do
    start_server
    before="$(cpu_ticks "$server_pid")"
    t0="$(date +%s.%N)"
    code="$(curl -sS -o "$work/answer.json" -w '%{http_code}' -F "file=@$RECORDING" "http://127.0.0.1:$PORT/$endpoint")"
    t1="$(date +%s.%N)"
    [[ "$code" == 200 ]] || { echo "$endpoint answered $code: $(head -c 300 "$work/answer.json")" >&2; exit 1; }
    after="$(cpu_ticks "$server_pid")"
    peak_kib "$server_pid" >>"$work/peak"
    awk -v a="$after" -v b="$before" -v t="$TICK" 'BEGIN { printf "%.2f\n", (a - b) / t }' >>"$work/cpu"
    awk -v a="$t1" -v b="$t0" 'BEGIN { printf "%.2f\n", a - b }' >>"$work/wall"
    kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""
  done
  cpu="$(median <"$work/cpu")"; wall="$(median <"$work/wall")"; peak="$(median <"$work/peak")"
  printf '%-12s %10s %10s %14.1f %12.0f\n' "$endpoint" "$cpu" "$wall" \
    "$(awk -v c="$cpu" -v d="$duration" 'BEGIN { print c * 3600 / d }')" "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')"
done
echo "(medians of $ROUNDS rounds; cpu_s counts the server and its FFmpeg children; peak_rss is the server's own)"
