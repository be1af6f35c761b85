#!/usr/bin/env bash
# What API keys and metrics cost a request: GET /health (and GET /v1/models,
# where the key is really checked) on two orvella servers run side by side
# on loopback:
#   off: no keys, no cross-origin origins, nobody scraping
#   on:  two API keys, a cross-origin origin, and /metrics scraped every
#        second throughout its runs
# Requests are counted for the metrics in both (that layer is always there;
# bench_metrics_record gives its own cost per request).
#
#   bench/health_access_wrk.sh [rounds]        (default 5 rounds)
#
# Each round runs wrk for DURATION (5s) with CONNECTIONS (64) connections on
# each server in turn, every request carrying the key. For every run the
# script prints the request rate (wall time) and the requests per second of
# the server's own CPU time (user + system, from /proc), which the machine's
# other work disturbs far less on a shared machine; then the medians and the
# medians of the on / off ratios. The orvella binary is taken from
# $ORVELLA_BUILD_DIR (default ./build); build it first.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BINARY="${ORVELLA_BUILD_DIR:-$ROOT/build}/orvella"
ROUNDS="${1:-5}"
DURATION="${DURATION:-5s}"
CONNECTIONS="${CONNECTIONS:-64}"
THREADS="${THREADS:-$(nproc)}"
KEY="bench-key-0123456789abcdef0123456789abcdef"

for tool in wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x "$BINARY" ]] || { echo "no orvella binary at $BINARY (set ORVELLA_BUILD_DIR)" >&2; exit 1; }

WORK="$(mktemp -d)"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_for() {
  for _ in $(seq 200); do
    if curl -sf "http://127.0.0.1:$1/health" >/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  exit 1
}

OFF_PORT="$(free_port)"
NO_COLOR=1 "$BINARY" --host 127.0.0.1 --port "$OFF_PORT" -d "$ROOT/tests/data/models" --data-dir "$WORK/off-data" \
  >"$WORK/off.log" 2>&1 &
OFF_PID=$!
PIDS+=($OFF_PID)
ON_PORT="$(free_port)"
NO_COLOR=1 "$BINARY" --host 127.0.0.1 --port "$ON_PORT" -d "$ROOT/tests/data/models" --data-dir "$WORK/on-data" \
  --api-key "other-key-fedcba9876543210" --api-key "$KEY" --cors-origin "http://127.0.0.1:1" >"$WORK/on.log" 2>&1 &
ON_PID=$!
PIDS+=($ON_PID)
wait_for "$OFF_PORT"
wait_for "$ON_PORT"
[[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$ON_PORT/v1/models")" == 401 ]] ||
  { echo "the keyed server lets requests without a key in" >&2; exit 1; }

TICKS="$(getconf CLK_TCK)"
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Prints "<requests per second> <requests per CPU second of the server>".
measure() {  # pid port path
  local before after out
  before="$(cpu_ticks "$1")"
  out="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" -H "Authorization: Bearer $KEY" "http://127.0.0.1:$2$3")"
  after="$(cpu_ticks "$1")"
  awk -v ticks="$TICKS" -v used="$((after - before))" '
    /requests in/ {requests = $1}
    /^Requests\/sec:/ {rate = $2}
    END {printf "%s %.0f\n", rate, requests / (used / ticks)}' <<<"$out"
}

# Scrapes the keyed server's metrics every second while it is measured.
scrape_while() {  # seconds
  local end=$((SECONDS + $1))
  while ((SECONDS < end)); do
    curl -sf -H "Authorization: Bearer $KEY" "http://127.0.0.1:$ON_PORT/metrics" >/dev/null || true
    sleep 1
  done
}

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

echo "wrk: $THREADS threads, $CONNECTIONS connections, $DURATION per run, $ROUNDS rounds"
seconds="${DURATION%s}"
for path in /health /v1/models; do
  OFF=(); ON=(); RATIOS=(); OFF_CPU=(); ON_CPU=(); CPU_RATIOS=()
  for round in $(seq "$ROUNDS"); do
    # Alternate which server goes first, so drift in the machine's load
    # falls on both alike.
    if ((round % 2)); then
      read -r off off_cpu < <(measure "$OFF_PID" "$OFF_PORT" "$path")
      scrape_while "$seconds" & scraper=$!
      read -r on on_cpu < <(measure "$ON_PID" "$ON_PORT" "$path")
      wait "$scraper" || true
    else
      scrape_while "$seconds" & scraper=$!
      read -r on on_cpu < <(measure "$ON_PID" "$ON_PORT" "$path")
      wait "$scraper" || true
      read -r off off_cpu < <(measure "$OFF_PID" "$OFF_PORT" "$path")
    fi
    ratio="$(python3 -c "print(f'{$on / $off:.3f}')")"
    cpu_ratio="$(python3 -c "print(f'{$on_cpu / $off_cpu:.3f}')")"
    OFF+=("$off"); ON+=("$on"); RATIOS+=("$ratio")
    OFF_CPU+=("$off_cpu"); ON_CPU+=("$on_cpu"); CPU_RATIOS+=("$cpu_ratio")
    printf '%s round %d: off %s req/s (%s per CPU s), on %s req/s (%s per CPU s), on/off %s (per CPU s %s)\n' \
      "$path" "$round" "$off" "$off_cpu" "$on" "$on_cpu" "$ratio" "$cpu_ratio"
  done
  echo "$path median: off $(median "${OFF[@]}") req/s, on $(median "${ON[@]}") req/s, on/off $(median "${RATIOS[@]}");" \
       "per CPU second: off $(median "${OFF_CPU[@]}"), on $(median "${ON_CPU[@]}"), on/off $(median "${CPU_RATIOS[@]}")" \
       "(target >= 0.95)"
done
grep -q "$KEY" "$WORK/on.log" && { echo "the key reached the log" >&2; exit 1; }
exit 0
