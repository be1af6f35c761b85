#!/usr/bin/env bash
# Installs the test tools beside what the server needs (scripts/setup.sh all),
# builds every target and runs the whole default test suite.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh" all
cd "${ORVELLA_BUILD_DIR:-$ROOT/build}"
ctest --output-on-failure --timeout 900 -j "$(nproc)"
