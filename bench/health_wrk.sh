#!/usr/bin/env bash
# Throughput of GET /health against nginx serving the same JSON on loopback.
#
#   bench/health_wrk.sh [rounds]        (default 3 rounds)
#
# Each round runs wrk for DURATION (10s) with CONNECTIONS (64) connections
# against orvella, then against nginx; the script prints every round and the
# medians of the request rates and of their ratio (orvella / nginx). Both
# servers get one worker per core. The orvella binary is taken from
# $ORVELLA_BUILD_DIR (default ./build); build it first.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BINARY="${ORVELLA_BUILD_DIR:-$ROOT/build}/orvella"
ROUNDS="${1:-3}"
DURATION="${DURATION:-10s}"
CONNECTIONS="${CONNECTIONS:-64}"
THREADS="${THREADS:-$(nproc)}"
BODY='{"status":"healthy","service":"Orvella API by Brindlewick","version":"0.0.3"}'

for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || [[ -x "/usr/sbin/$tool" ]] || { echo "missing: $tool" >&2; exit 1; }
done
[[ -x "$BINARY" ]] || { echo "no orvella binary at $BINARY (set ORVELLA_BUILD_DIR)" >&2; exit 1; }
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

WORK="$(mktemp -d)"
ORVELLA_PID=""
NGINX_PID=""
cleanup() {
  [[ -n "$ORVELLA_PID" ]] && kill "$ORVELLA_PID" 2>/dev/null || true
  [[ -n "$NGINX_PID" ]] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_for() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

ORVELLA_PORT="$(free_port)"
NGINX_PORT="$(free_port)"

NO_COLOR=1 "$BINARY" --host 127.0.0.1 --port "$ORVELLA_PORT" >"$WORK/orvella.log" 2>&1 &
ORVELLA_PID=$!

mkdir -p "$WORK/nginx"
cat >"$WORK/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      default_type application/json;
      return 200 '$BODY';
    }
  }
}
CONF
"$NGINX" -c "$WORK/nginx.conf" -p "$WORK/nginx" &
NGINX_PID=$!

wait_for "$ORVELLA_PORT"
wait_for "$NGINX_PORT"
[[ "$(curl -s "http://127.0.0.1:$ORVELLA_PORT/health")" == "$BODY" ]] || { echo "orvella answers differently" >&2; exit 1; }
[[ "$(curl -s "http://127.0.0.1:$NGINX_PORT/health")" == "$BODY" ]] || { echo "nginx answers differently" >&2; exit 1; }

rate() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" "http://127.0.0.1:$1/health" | awk '/^Requests\/sec:/ {print $2}'
}

ORVELLA_RATES=()
NGINX_RATES=()
RATIOS=()
echo "wrk: $THREADS threads, $CONNECTIONS connections, $DURATION per run, $ROUNDS rounds"
for round in $(seq "$ROUNDS"); do
  o="$(rate "$ORVELLA_PORT")"
  n="$(rate "$NGINX_PORT")"
  r="$(python3 -c "print(f'{$o / $n:.3f}')")"
  ORVELLA_RATES+=("$o")
  NGINX_RATES+=("$n")
  RATIOS+=("$r")
  printf 'round %d: orvella %s req/s, nginx %s req/s, ratio %s\n' "$round" "$o" "$n" "$r"
done

median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
echo "median: orvella $(median "${ORVELLA_RATES[@]}") req/s, nginx $(median "${NGINX_RATES[@]}") req/s, ratio $(median "${RATIOS[@]}") (target >= 0.5)"
