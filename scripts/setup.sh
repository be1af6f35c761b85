#!/usr/bin/env bash
# Installs what Orvella needs on a Debian 12 machine (run as root), then
# configures and builds, for one of two purposes:
#
#   scripts/setup.sh server [CMAKE_ARGS...]   the server alone (scripts/run.sh):
#       compiler and build tools, the server's libraries, FFmpeg and ONNX
#       Runtime; builds only the orvella target
#   scripts/setup.sh all [CMAKE_ARGS...]      also the test tools (scripts/test.sh):
#       browsers, Node test clients, Python's onnx, load-test tools, clang...;
#       builds every target, tests and benchmarks included
#
# Safe to run again: each step is skipped when done, and the test set-up
# installs only what the server set-up does not. The install steps live in
# scripts/install-deps.sh, which the container image runs too.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${ORVELLA_BUILD_DIR:-$ROOT/build}"
BUILD_TYPE="${ORVELLA_BUILD_TYPE:-RelWithDebInfo}"

log() { printf '[setup] %s\n' "$*"; }

purpose="${1:-}"
case "$purpose" in
  server | all) shift ;;
  *) sed -n '2,14p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac

if [[ $EUID -ne 0 ]]; then
  echo "setup.sh installs system packages: run it as root" >&2
  exit 1
fi

"$ROOT/scripts/install-deps.sh" server-packages onnxruntime
if [[ "$purpose" == all ]]; then
  "$ROOT/scripts/install-deps.sh" test-packages test-clients
fi

options=()
if [[ "$purpose" == all ]]; then
  options=(-DORVELLA_TESTS=ON -DORVELLA_BENCH=ON)
elif [[ ! -f "$BUILD_DIR/CMakeCache.txt" ]]; then
  # A first server build leaves the tests out, so that configuring needs none
  # of the test packages; a build directory the tests were configured in
  # keeps them, and only the server is built either way.
  options=(-DORVELLA_TESTS=OFF -DORVELLA_BENCH=OFF)
fi
log "building in $BUILD_DIR ($BUILD_TYPE)"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" "${options[@]}" "$@" >/dev/null
if [[ "$purpose" == server ]]; then
  cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target orvella
else
  cmake --build "$BUILD_DIR" --parallel "$(nproc)"
fi
