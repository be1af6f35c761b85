#!/usr/bin/env bash
# Runs the container image's runtime stage without a container engine: the
# stage's steps are replayed in a chroot of a fresh Debian 12 minimal system,
# then the server is started there as the image starts it and asked through
# the image's own HEALTHCHECK command, GET /ready and one POST /transcribe.
#
#   deploy/check-runtime-stage.sh ROOTFS [BINARY]
#
# ROOTFS is an empty or missing directory (made with `debootstrap --variant=minbase
# bookworm ROOTFS`, which needs the debootstrap package and a Debian mirror) or
# a fresh minimal system made before. BINARY defaults to build/orvella. The
# test models (tests/data/models) stand in for the real ones. Run as root;
# the server listens on 127.0.0.1 only. Not part of the test suite: it
# downloads packages.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ROOTFS="${1:?usage: deploy/check-runtime-stage.sh ROOTFS [BINARY]}"
BINARY="${2:-$ROOT/build/orvella}"
PORT=19090
log() { printf '[runtime-stage] %s\n' "$*"; }

[[ $EUID -eq 0 ]] || { echo "run as root (chroot, mounts)" >&2; exit 1; }
[[ -x "$BINARY" ]] || { echo "no server binary at $BINARY" >&2; exit 1; }
if [[ ! -x "$ROOTFS/bin/bash" ]]; then
  log "debootstrap of a minimal Debian 12 into $ROOTFS"
  debootstrap --variant=minbase bookworm "$ROOTFS" http://deb.debian.org/debian >/dev/null
fi

mounts=()
cleanup() {
  set +e
  [[ -n "${server_pid:-}" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[i]}"; done
}
trap cleanup EXIT
bind() { # bind SOURCE TARGET [ro]
  mkdir -p "$2"
  mount --bind "$1" "$2"
  mounts+=("$2")
  [[ "${3:-}" == ro ]] && mount -o remount,bind,ro "$2"
  return 0
}
mount -t proc proc "$ROOTFS/proc" && mounts+=("$ROOTFS/proc")
bind /dev/pts "$ROOTFS/dev/pts"
cp /etc/resolv.conf "$ROOTFS/etc/resolv.conf"
# As in Debian's container base images: packages start no services.
printf '#!/bin/sh\nexit 101\n' >"$ROOTFS/usr/sbin/policy-rc.d"
chmod 0755 "$ROOTFS/usr/sbin/policy-rc.d"

# RUN --mount=type=bind,source=scripts/install-deps.sh,... runtime-packages runtime-user
install -m 0755 "$ROOT/scripts/install-deps.sh" "$ROOTFS/tmp/install-deps.sh"
log "RUN install-deps.sh runtime-packages runtime-user"
chroot "$ROOTFS" /tmp/install-deps.sh runtime-packages runtime-user
rm "$ROOTFS/tmp/install-deps.sh"

# COPY --from=build /runtime/ / (the build stage's runtime-files step)
staging="$(mktemp -d)"
"$ROOT/scripts/install-deps.sh" runtime-files "$staging/runtime" "$BINARY"
log "COPY --from=build /runtime/ /"
cp -a "$staging/runtime/." "$ROOTFS/"
rm -rf "$staging"

# The models volume, mounted read-only as in deploy/kubernetes.
bind "$ROOT/tests/data/models" "$ROOTFS/models" ro

# ENV, USER, WORKDIR, ENTRYPOINT and HEALTHCHECK as the Dockerfile's runtime stage says.
mapfile -t image_env < <(python3 "$ROOT/deploy/dockerfile_runtime.py" env "$ROOT/Dockerfile")
user="$(python3 "$ROOT/deploy/dockerfile_runtime.py" user "$ROOT/Dockerfile")"
workdir="$(python3 "$ROOT/deploy/dockerfile_runtime.py" workdir "$ROOT/Dockerfile")"
mapfile -t entrypoint < <(python3 "$ROOT/deploy/dockerfile_runtime.py" entrypoint "$ROOT/Dockerfile")
mapfile -t healthcheck < <(python3 "$ROOT/deploy/dockerfile_runtime.py" healthcheck "$ROOT/Dockerfile")
# Loopback only, on a port of its own: this machine is not a container.
run_env=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "${image_env[@]}" HOST=127.0.0.1 PORT=$PORT)

log "in the chroot: $(chroot "$ROOTFS" ffmpeg -version | head -1)"
log "image size without models: $(du -sh --exclude=proc --exclude=models "$ROOTFS" | cut -f1)"
log "starting ${entrypoint[*]} as $user in $workdir, process 1 of its own PID namespace"
unshare --fork --pid chroot --userspec="$user" "$ROOTFS" "${run_env[@]}" bash -c "cd '$workdir' && exec \"\$@\"" - "${entrypoint[@]}" \
  >"$ROOTFS/tmp/server.log" 2>&1 &
server_pid=$!

healthy=""
for _ in $(seq 50); do
  if chroot --userspec="$user" "$ROOTFS" "${run_env[@]}" "${healthcheck[@]}" 2>/dev/null; then healthy=yes; break; fi
  sleep 0.2
done
[[ -n "$healthy" ]] || { cat "$ROOTFS/tmp/server.log"; echo "HEALTHCHECK never passed" >&2; exit 1; }
log "HEALTHCHECK passed"

ready="$(curl -sS -w ' %{http_code}' "http://127.0.0.1:$PORT/ready")"
log "GET /ready: $ready"
[[ "$ready" == *' 200' ]] || { cat "$ROOTFS/tmp/server.log"; exit 1; }

sound="$(mktemp --suffix=.wav)"
ffmpeg -loglevel error -y -f lavfi -i "sine=frequency=440:duration=3" -ar 44100 -ac 2 "$sound"
answer="$(curl -sS -w ' %{http_code}' -F "file=@$sound" "http://127.0.0.1:$PORT/transcribe")"
rm -f "$sound"
log "POST /transcribe (3 s stereo 44.1 kHz WAV, converted by the chroot's FFmpeg): $answer"
[[ "$answer" == *' 200' ]] || { cat "$ROOTFS/tmp/server.log"; exit 1; }
# A container engine stops the container by SIGTERM to its process 1.
init_pid="$(pgrep -P "$server_pid")"
kill -TERM "$init_pid"
for _ in $(seq 50); do kill -0 "$init_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$init_pid" 2>/dev/null; then echo "SIGTERM to process 1 did not stop the server" >&2; exit 1; fi
wait "$server_pid" 2>/dev/null || true  # tini exits 143: its child ended by SIGTERM
server_pid=""
log "SIGTERM to process 1 stopped the server"
log "server log:"
sed 's/^/    /' "$ROOTFS/tmp/server.log"
log "runtime stage works"
