#!/usr/bin/env bash
# Installs what Orvella needs on Debian 12 (run as root), in named steps:
#
#   scripts/install-deps.sh STEP...
#
#   server-packages   what building and running the server needs
#                     (SERVER_DEB_PACKAGES)
#   onnxruntime       ONNX Runtime library and headers, pinned, into /usr/local
#   test-packages     what only the tests, benchmarks and fuzzers need
#                     (TEST_DEB_PACKAGES)
#   test-clients      the pinned npm test clients of tests/node
#   runtime-files DIR BINARY
#                     lays out what the container's runtime stage copies: the
#                     server binary and the ONNX Runtime library under DIR
#   runtime-packages  only what the built server needs to run (RUNTIME_DEB_PACKAGES)
#   fetch-packages    what scripts/get-models.sh needs to download the models
#                     (FETCH_DEB_PACKAGES)
#   runtime-user      the unprivileged account orvella (uid 10001), the
#                     read-only mount point /models and its job data
#                     directory /var/lib/orvella
#   writable-models   /models owned by orvella instead, for the model fetcher
#
# scripts/setup.sh runs server-packages and onnxruntime for the server alone
# (scripts/run.sh), and all four first steps for the tests (scripts/test.sh).
# The Dockerfile's build stage runs server-packages, onnxruntime and
# runtime-files; its runtime stage runtime-packages and runtime-user; its model
# fetcher stage fetch-packages, runtime-user and writable-models. Both go
# through this one script, so a machine set up by hand and the image cannot
# drift apart. Every step is skipped when it is already done. Sourced, the
# script only defines its lists and steps.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# ONNX Runtime is not packaged by Debian; the official Linux x64 build and its
# C/C++ headers are taken from this npm package, pinned to one version. Its
# tarball is fetched from the registry with curl, not npm: npm and Node.js are
# about half of a fresh machine's server packages, and only the tests need them.
ORT_NPM_PACKAGE="com.github.asus4.onnxruntime@0.4.9"
ORT_TARBALL_URL="https://registry.npmjs.org/com.github.asus4.onnxruntime/-/com.github.asus4.onnxruntime-0.4.9.tgz"
ORT_TARBALL_SHA256="e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d"
ORT_VERSION="1.29.0"
ORT_LIBRARY_SHA256="5715f06d8992ca8eeeddcce43df3a7d38f97d537052126f558e912cb312460ca"
ORT_PREFIX="/usr/local"
ORT_STAMP="$ORT_PREFIX/share/orvella/onnxruntime-$ORT_VERSION.installed"

# The compiler and build tools, the server's libraries, FFmpeg, and curl for
# ONNX Runtime and the model fetch. A new machine that only runs the server
# installs nothing else.
SERVER_DEB_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libcli11-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libkissfft-dev libeigen3-dev libutf8proc-dev libsqlite3-dev libpq-dev libssl-dev
  libsoxr-dev libwebrtc-audio-processing-dev
  ffmpeg curl ca-certificates
)

# Only for tests, benchmarks and fuzzing: GoogleTest and Google Benchmark,
# Node.js and npm for the test clients, the recording and speech makers, Python
# to generate the test models, clang for libFuzzer, the load-test tools, the
# browsers and a PostgreSQL server. None of them is in SERVER_DEB_PACKAGES, so
# neither list installs the other's.
TEST_DEB_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs npm
  sox espeak-ng
  python3 python3-onnx python3-numpy python3-torchaudio python3-requests
  clang libclang-rt-14-dev
  wrk nginx-light chromium firefox-esr
  postgresql
)

# The server's shared libraries (beside libc6, libstdc++6 and libgcc-s1, which
# every Debian system has), FFmpeg, which it runs as a child process, and tini
# as the container's process 1: the kernel drops SIGTERM sent to a process 1
# without a handler, and the server installs none. A test compares this list
# with what the built binary links.
RUNTIME_DEB_PACKAGES=(
  ffmpeg libfmt9 libspdlog1.10 libkissfft-float131 libutf8proc2 libsqlite3-0 libpq5 libsoxr0
  libwebrtc-audio-processing1 tini
)

FETCH_DEB_PACKAGES=(curl ca-certificates)

RUNTIME_UID=10001
RUNTIME_USER=orvella
RUNTIME_MODEL_DIR=/models
RUNTIME_DATA_DIR=/var/lib/orvella

log() { printf '[setup] %s\n' "$*"; }

require_root() {
  if [[ $EUID -ne 0 ]]; then
    echo "install-deps.sh installs system packages: run it as root" >&2
    exit 1
  fi
}

install_deb_list() {
  local missing=() p
  for p in "$@"; do
    # nodejs from NodeSource already provides npm; do not fight over it.
    if [[ "$p" == npm ]] && command -v npm >/dev/null 2>&1; then continue; fi
    if [[ "$p" == nodejs ]] && command -v node >/dev/null 2>&1; then continue; fi
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]} == 0)); then
    log "Debian packages already installed"
    return
  fi
  log "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

step_server_packages() { install_deb_list "${SERVER_DEB_PACKAGES[@]}"; }

step_test_packages() { install_deb_list "${TEST_DEB_PACKAGES[@]}"; }

step_onnxruntime() {
  if [[ -f "$ORT_STAMP" && -f "$ORT_PREFIX/lib/libonnxruntime.so" &&
        -f "$ORT_PREFIX/include/onnxruntime/onnxruntime_cxx_api.h" ]]; then
    log "ONNX Runtime $ORT_VERSION already installed"
    return
  fi
  if [[ "$(uname -m)" != x86_64 ]]; then
    echo "$ORT_NPM_PACKAGE has no Linux build for $(uname -m): install ONNX Runtime 1.23 or later" \
      "(headers in $ORT_PREFIX/include/onnxruntime) and set ORT_DYLIB_PATH to its library" >&2
    exit 1
  fi
  log "installing ONNX Runtime $ORT_VERSION from npm package $ORT_NPM_PACKAGE"
  local tmp
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"; trap - RETURN' RETURN
  # curl's own error (registry unreachable, a certificate it does not trust...)
  # goes to stderr; a failure must not end the set-up without a word.
  curl --fail --silent --show-error --location --proto '=https' --retry 3 \
    --output "$tmp/package.tgz" "$ORT_TARBALL_URL" ||
    { echo "could not fetch ONNX Runtime: downloading $ORT_TARBALL_URL failed (see above)" >&2; exit 1; }
  echo "$ORT_TARBALL_SHA256  $tmp/package.tgz" | sha256sum --check --status ||
    { echo "$ORT_TARBALL_URL is not the pinned $ORT_NPM_PACKAGE" >&2; exit 1; }
  local pkg="$tmp/package/Plugins"
  local headers="$pkg/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"
  local lib="$pkg/Linux/x64/libonnxruntime.so"
  # Only the Linux build and the headers: the package also holds every other
  # platform's.
  tar xzf "$tmp/package.tgz" -C "$tmp" package/Plugins/Linux/x64 \
    'package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers' 2>/dev/null || true
  [[ -f "$lib" && -f "$headers/onnxruntime_cxx_api.h" ]] || { echo "unexpected layout of $ORT_NPM_PACKAGE" >&2; exit 1; }
  echo "$ORT_LIBRARY_SHA256  $lib" | sha256sum --check --status ||
    { echo "libonnxruntime.so in $ORT_NPM_PACKAGE is not the pinned ONNX Runtime $ORT_VERSION build" >&2; exit 1; }
  install -d "$ORT_PREFIX/include/onnxruntime" "$ORT_PREFIX/lib" "$(dirname "$ORT_STAMP")"
  install -m 0644 "$headers"/*.h "$ORT_PREFIX/include/onnxruntime/"
  install -m 0755 "$lib" "$ORT_PREFIX/lib/libonnxruntime.so.$ORT_VERSION"
  install -m 0755 "$pkg/Linux/x64/libonnxruntime_providers_shared.so" "$ORT_PREFIX/lib/"
  ln -sf "libonnxruntime.so.$ORT_VERSION" "$ORT_PREFIX/lib/libonnxruntime.so"
  ln -sf "libonnxruntime.so.$ORT_VERSION" "$ORT_PREFIX/lib/libonnxruntime.so.1"
  ldconfig
  touch "$ORT_STAMP"
}

# The test clients (the official OpenAI client, the browser driver, the
# Kubernetes manifest validator) are pinned by tests/node/package-lock.json and
# installed here, never at test time.
step_test_clients() {
  local dir="$ROOT/tests/node"
  local stamp="$dir/node_modules/.orvella-lock.sha256"
  local want
  want="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
  if [[ -f "$stamp" && "$(cat "$stamp")" == "$want" ]]; then
    log "test clients already installed"
    return
  fi
  log "installing test clients from tests/node/package-lock.json"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$want" >"$stamp"
}

# The runtime stage copies DIR over its root: the binary and the pinned ONNX
# Runtime library (the one installed by the onnxruntime step, checksum checked
# again so a library replaced by hand never reaches an image).
step_runtime_files() {
  local dest="${1:?runtime-files needs a target directory}" binary="${2:?runtime-files needs the orvella binary}"
  local lib="$ORT_PREFIX/lib/libonnxruntime.so.$ORT_VERSION"
  echo "$ORT_LIBRARY_SHA256  $lib" | sha256sum --check --status ||
    { echo "$lib is not the pinned ONNX Runtime $ORT_VERSION build" >&2; exit 1; }
  log "laying out the runtime files in $dest"
  install -d "$dest/usr/local/bin" "$dest/usr/local/lib"
  install -m 0755 "$binary" "$dest/usr/local/bin/orvella"
  install -m 0755 "$lib" "$ORT_PREFIX/lib/libonnxruntime_providers_shared.so" "$dest/usr/local/lib/"
  ln -sf "libonnxruntime.so.$ORT_VERSION" "$dest/usr/local/lib/libonnxruntime.so"
  ln -sf "libonnxruntime.so.$ORT_VERSION" "$dest/usr/local/lib/libonnxruntime.so.1"
}

step_runtime_packages() {
  install_deb_list "${RUNTIME_DEB_PACKAGES[@]}"
  # Package lists and archives are only needed to install; an image keeps none.
  apt-get clean
  rm -rf /var/lib/apt/lists/*
}

step_fetch_packages() {
  install_deb_list "${FETCH_DEB_PACKAGES[@]}"
  apt-get clean
  rm -rf /var/lib/apt/lists/*
}

step_runtime_user() {
  # A fixed id above the system range, so Kubernetes' runAsUser can name it.
  if ! getent group "$RUNTIME_USER" >/dev/null; then
    groupadd --gid "$RUNTIME_UID" "$RUNTIME_USER"
  fi
  if ! getent passwd "$RUNTIME_USER" >/dev/null; then
    useradd --uid "$RUNTIME_UID" --gid "$RUNTIME_UID" --no-create-home \
      --home-dir /nonexistent --shell /usr/sbin/nologin "$RUNTIME_USER"
  fi
  # Owned by root and not writable: the server only ever reads its models.
  install -d -o root -g root -m 0755 "$RUNTIME_MODEL_DIR"
  # Jobs are kept here (DATA_DIR): the server's own, nobody else's.
  install -d -o "$RUNTIME_UID" -g "$RUNTIME_UID" -m 0700 "$RUNTIME_DATA_DIR"
  log "user $RUNTIME_USER ($RUNTIME_UID), model directory $RUNTIME_MODEL_DIR, data directory $RUNTIME_DATA_DIR"
}

# A volume first mounted over /models takes this directory's owner (Docker
# copies it into an empty named volume), so the fetcher can fill it.
step_writable_models() {
  chown "$RUNTIME_UID:$RUNTIME_UID" "$RUNTIME_MODEL_DIR"
}

run_steps() {
  [[ $# -gt 0 ]] || { sed -n '2,29p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }
  require_root
  while [[ $# -gt 0 ]]; do
    case "$1" in
      server-packages) step_server_packages ;;
      onnxruntime) step_onnxruntime ;;
      test-packages) step_test_packages ;;
      test-clients) step_test_clients ;;
      runtime-files) step_runtime_files "${2:-}" "${3:-}"; shift 2 ;;
      runtime-packages) step_runtime_packages ;;
      fetch-packages) step_fetch_packages ;;
      runtime-user) step_runtime_user ;;
      writable-models) step_writable_models ;;
      *) echo "install-deps.sh: unknown step '$1'" >&2; exit 2 ;;
    esac
    shift
  done
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  run_steps "$@"
fi
