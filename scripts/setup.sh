#!/usr/bin/env bash
# Installs what Orvella needs on a Debian 12 machine (run as root), then
# configures and builds, for one of two purposes:
#
#   scripts/setup.sh server [CMAKE_ARGS...]   the server alone (scripts/run.sh):
#       compiler and build tools, the server's libraries, FFmpeg and ONNX
#       Runtime; builds only the orvella target, without debug info (Release)
#   scripts/setup.sh all [CMAKE_ARGS...]      also the test tools (scripts/test.sh):
#       browsers, Node test clients, Python's onnx, load-test tools, clang...;
#       builds every target, tests and benchmarks included (RelWithDebInfo)
#
# Safe to run again: each step is skipped when done, and the test set-up
# installs only what the server set-up does not. A build directory keeps the
# build type it was first configured with (ORVELLA_BUILD_TYPE sets another),
# so the test set-up after the server's reuses what that one compiled. The
# install steps live in scripts/install-deps.sh, which the container image
# runs too.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${ORVELLA_BUILD_DIR:-$ROOT/build}"

log() { printf '[setup] %s\n' "$*"; }

purpose="${1:-}"
case "$purpose" in
  server | all) shift ;;
  *) sed -n '2,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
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
configured=0
[[ -f "$BUILD_DIR/CMakeCache.txt" ]] && configured=1
build_type="${ORVELLA_BUILD_TYPE:-}"
if [[ -z "$build_type" ]] && ((configured)); then
  build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")"
fi
if [[ -z "$build_type" ]]; then
  # Debug info is most of a cold build's time, and the server alone has no
  # use for it; the tests keep it for the failures they show.
  build_type=Release
  [[ "$purpose" == all ]] && build_type=RelWithDebInfo
fi
if [[ "$purpose" == all ]]; then
  options=(-DORVELLA_TESTS=ON -DORVELLA_BENCH=ON)
elif ((!configured)); then
  # A first server build leaves the tests out, so that configuring needs none
  # of the test packages; a build directory the tests were configured in
  # keeps them, and only the server is built either way.
  options=(-DORVELLA_TESTS=OFF -DORVELLA_BENCH=OFF)
fi
log "building in $BUILD_DIR ($build_type)"
cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "${options[@]}" "$@" >/dev/null
if [[ "$purpose" == server ]]; then
  cmake --build "$BUILD_DIR" --parallel "$(nproc)" --target orvella
else
  cmake --build "$BUILD_DIR" --parallel "$(nproc)"
fi
