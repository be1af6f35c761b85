#!/usr/bin/env bash
# Builds one libFuzzer target with clang (AddressSanitizer + UBSan) and runs it.
#
#   scripts/fuzz.sh <target> [seconds] [extra libFuzzer flags...]
#
# <target> is the name of a fuzz/<target>.cpp file (for example wav_reader,
# probe_json). Runs for `seconds` (default 600) on one core. The growing
# corpus lives in fuzz/corpus-<target>/ (not committed); committed seed inputs
# are read from fuzz/seeds/<target>/ and a dictionary from fuzz/<target>.dict
# when present. Crash reproducers go to <build dir>/fuzz-artifacts/<target>/;
# replay one with: <build dir>/fuzz/fuzz_<target> <file>.
#
# Environment: ORVELLA_FUZZ_BUILD_DIR (default ./build-fuzz).
# Fuzzing is slow by design and is not part of the default test run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ $# -lt 1 ]]; then
  sed -n '2,16p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
  exit 2
fi
TARGET="$1"
DURATION="${2:-600}"
shift $(( $# >= 2 ? 2 : 1 ))
BUILD_DIR="${ORVELLA_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"

[[ -f "$ROOT/fuzz/$TARGET.cpp" ]] || { echo "no fuzz target fuzz/$TARGET.cpp" >&2; exit 2; }

if [[ ! -f "$BUILD_DIR/CMakeCache.txt" ]]; then
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVELLA_FUZZ=ON -DORVELLA_TESTS=OFF -DORVELLA_BENCH=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" --target "fuzz_$TARGET" -j "${ORVELLA_BUILD_JOBS:-2}"

CORPUS="$ROOT/fuzz/corpus-$TARGET"
ARTIFACTS="$BUILD_DIR/fuzz-artifacts/$TARGET"
mkdir -p "$CORPUS" "$ARTIFACTS"
args=(-max_total_time="$DURATION" -print_final_stats=1 -artifact_prefix="$ARTIFACTS/")
[[ -f "$ROOT/fuzz/$TARGET.dict" ]] && args+=(-dict="$ROOT/fuzz/$TARGET.dict")
dirs=("$CORPUS")
[[ -d "$ROOT/fuzz/seeds/$TARGET" ]] && dirs+=("$ROOT/fuzz/seeds/$TARGET")

exec "$BUILD_DIR/fuzz/fuzz_$TARGET" "${args[@]}" "$@" "${dirs[@]}"
