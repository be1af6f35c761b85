#!/usr/bin/env bash
# The container image and scripts/setup.sh install through one script,
# scripts/install-deps.sh, so they cannot drift apart: neither installs
# anything itself, every step either names exists, the image is built from
# the server's packages without the tests', which no package is in both lists
# of, and the image's runtime packages hold every shared library the server
# binary links.
#
#   tests/deploy/install_steps_test.sh ORVELLA_BINARY
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BINARY="${1:?usage: install_steps_test.sh ORVELLA_BINARY}"
failures=0
passes=0
check() { # check DESCRIPTION COMMAND...
  local what="$1"
  shift
  if "$@"; then
    passes=$((passes + 1))
  else
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}

# shellcheck source=../../scripts/install-deps.sh
source "$ROOT/scripts/install-deps.sh"
set +e

# The Dockerfile's RUN instructions, continuation lines joined.
mapfile -t runs < <(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$ROOT/Dockerfile" | grep -E '^RUN ')
# setup.sh without its comments.
setup_code="$(grep -v '^\s*#' "$ROOT/scripts/setup.sh")"

installs_nothing() { ! grep -Eq '(apt-get|apt |dpkg|npm (ci|install|pack)|useradd|groupadd|curl |wget )' <<<"$1"; }
steps_called() { grep -Eo 'install-deps\.sh"?( [a-z][a-z-]*| /[^ ]+)+' <<<"$1" | tr ' ' '\n' | grep -E '^[a-z][a-z-]*$'; }
step_exists() { declare -F "step_${1//-/_}" >/dev/null; }
in_list() { [[ " ${*:2} " == *" $1 "* ]]; }

check "the Dockerfile has RUN instructions" test "${#runs[@]}" -gt 0
for run in "${runs[@]}"; do
  check "Dockerfile installs nothing itself: $run" installs_nothing "$run"
done
check "setup.sh installs nothing itself" installs_nothing "$setup_code"

image_steps="$(for run in "${runs[@]}"; do steps_called "$run"; done | sort -u)"
setup_steps="$(steps_called "$setup_code" | sort -u)"
for step in $image_steps $setup_steps; do
  check "install-deps.sh has the step $step" step_exists "$step"
done
# The image is built with what setup.sh installs on a machine set up by hand
# for the server, and without what only the tests need.
for step in server-packages onnxruntime; do
  check "setup.sh runs $step" grep -qx "$step" <<<"$setup_steps"
  check "the image's build stage runs $step" grep -qx "$step" <<<"$image_steps"
done
for step in test-packages test-clients; do
  check "setup.sh runs $step" grep -qx "$step" <<<"$setup_steps"
  check "the image does not run $step" bash -c '! grep -qx "$1" <<<"$2"' - "$step" "$image_steps"
done
# The server's and the tests' set-ups never install the same package twice.
for package in "${TEST_DEB_PACKAGES[@]}"; do
  check "$package is in one list only (the server's or the tests')" \
    bash -c '! [[ " ${*:2} " == *" $1 "* ]]' - "$package" "${SERVER_DEB_PACKAGES[@]}"
done
for step in runtime-files runtime-packages runtime-user; do
  check "the image runs $step" grep -qx "$step" <<<"$image_steps"
done
check "install-deps.sh refuses an unknown step" bash -c '"$1" no-such-step 2>/dev/null; test $? -eq 2' - "$ROOT/scripts/install-deps.sh"

# Every library the server and ONNX Runtime load comes from a runtime package,
# a package apt installs with one (libpq5 brings its TLS and Kerberos
# libraries), or from what every Debian system has.
base_packages=(libc6 libstdc++6 libgcc-s1)
mapfile -t dependency_packages < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
  --no-breaks --no-replaces --no-enhances "${RUNTIME_DEB_PACKAGES[@]}" 2>/dev/null | grep -v '^ ' | sed 's/:.*//' | sort -u)
ort_library="$(readlink -f "$ORT_PREFIX/lib/libonnxruntime.so")"
mapfile -t libraries < <(ldd "$BINARY" "$ort_library" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | sort -u)
check "ldd lists the server's libraries" test "${#libraries[@]}" -gt 0
# dpkg knows a file by the path its package ships (/usr/lib/... on a merged
# /usr), so each library is looked up under both names, in one call.
declare -A owner
while read -r line; do # "libfmt9:amd64: /usr/lib/x86_64-linux-gnu/libfmt.so.9"
  package="${line%%: /*}"
  owner["/${line#*: /}"]="${package%%:*}"
done < <(dpkg -S "${libraries[@]}" $(for l in "${libraries[@]}"; do readlink -f "$l"; done) 2>/dev/null)
for library in "${libraries[@]}"; do
  package="${owner[$library]:-${owner[$(readlink -f "$library")]:-none}}"
  check "$library is installed by the runtime stage (package '$package')" \
    in_list "$package" "${base_packages[@]}" "${RUNTIME_DEB_PACKAGES[@]}" "${dependency_packages[@]}"
done

echo "$passes passed, $failures failed"
((failures == 0))
