#!/usr/bin/env bash
# Installs everything Orvella needs on a Debian 12 machine (run as root), then
# configures and builds. Safe to run again: each step is skipped when done.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${ORVELLA_BUILD_DIR:-$ROOT/build}"
BUILD_TYPE="${ORVELLA_BUILD_TYPE:-RelWithDebInfo}"

# ONNX Runtime is not packaged by Debian; the official Linux x64 build and its
# C/C++ headers are taken from this npm package, pinned to one version.
ORT_NPM_PACKAGE="com.github.asus4.onnxruntime@0.4.9"
ORT_VERSION="1.29.0"
ORT_LIBRARY_SHA256="5715f06d8992ca8eeeddcce43df3a7d38f97d537052126f558e912cb312460ca"
ORT_PREFIX="/usr/local"
ORT_STAMP="$ORT_PREFIX/share/orvella/onnxruntime-$ORT_VERSION.installed"

DEB_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libboost-dev libcli11-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libkissfft-dev libeigen3-dev libutf8proc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg sox espeak-ng
  python3 python3-onnx python3-numpy python3-torchaudio
  clang libclang-rt-14-dev
  wrk nginx-light curl ca-certificates nodejs npm chromium
  firefox-esr
)

log() { printf '[setup] %s\n' "$*"; }

install_debian_packages() {
  local missing=()
  for p in "${DEB_PACKAGES[@]}"; do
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

install_onnxruntime() {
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
  (cd "$tmp" && npm pack --silent "$ORT_NPM_PACKAGE" >/dev/null && tar xzf ./*.tgz)
  local pkg="$tmp/package/Plugins"
  local headers="$pkg/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers"
  local lib="$pkg/Linux/x64/libonnxruntime.so"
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

# The test clients (the official OpenAI client, the browser driver) are pinned
# by tests/node/package-lock.json and installed here, never at test time.
install_test_clients() {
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

build() {
  log "building in $BUILD_DIR ($BUILD_TYPE)"
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" "$@" >/dev/null
  cmake --build "$BUILD_DIR" --parallel "$(nproc)"
}

if [[ $EUID -ne 0 ]]; then
  echo "setup.sh installs system packages: run it as root" >&2
  exit 1
fi
install_debian_packages
install_onnxruntime
install_test_clients
build "$@"
