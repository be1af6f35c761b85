#!/usr/bin/env bash
# Installs everything Orvella needs on a Debian 12 machine (run as root), then
# configures and builds. Safe to run again: each step is skipped when done.
# The install steps live in scripts/install-deps.sh, which the container image
# runs too.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${ORVELLA_BUILD_DIR:-$ROOT/build}"
BUILD_TYPE="${ORVELLA_BUILD_TYPE:-RelWithDebInfo}"

log() { printf '[setup] %s\n' "$*"; }

build() {
  log "building in $BUILD_DIR ($BUILD_TYPE)"
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" "$@" >/dev/null
  cmake --build "$BUILD_DIR" --parallel "$(nproc)"
}

if [[ $EUID -ne 0 ]]; then
  echo "setup.sh installs system packages: run it as root" >&2
  exit 1
fi
"$ROOT/scripts/install-deps.sh" debian-packages onnxruntime test-clients
build "$@"
