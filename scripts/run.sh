#!/usr/bin/env bash
# Sets up, builds and starts the server with its defaults (extra arguments are
# passed to orvella).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
exec "${ORVELLA_BUILD_DIR:-$ROOT/build}/orvella" "$@"
