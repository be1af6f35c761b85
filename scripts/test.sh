#!/usr/bin/env bash
# Sets up, builds and runs the whole default test suite.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
cd "${ORVELLA_BUILD_DIR:-$ROOT/build}"
ctest --output-on-failure --timeout 900 -j "$(nproc)"
