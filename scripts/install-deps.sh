#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and benchmarks with.
# Idempotent: packages already present are skipped, and the package lists are
# refreshed only when something is missing.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config python3
  qt6-base-dev qt6-qpa-plugins libgl-dev
  portaudio19-dev libasound2-dev librubberband-dev
  libflac-dev libmad0-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libfftw3-dev
  lame flac sox xvfb xauth x11-apps x11-utils xdotool python3-mido
  parallel
  libclang-rt-14-dev clang
  clang-format-14
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if ! $SUDO apt-get install -y --no-install-recommends "${missing[@]}"; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
