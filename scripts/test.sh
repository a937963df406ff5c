#!/usr/bin/env bash
# Fresh machine to passing tests: install the packages, build (Release), run
# every test. Extra arguments are passed to ctest. Warnings are errors unless
# TSC_WERROR=OFF.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTSC_WERROR="${TSC_WERROR:-ON}" ${CMAKE_EXTRA_ARGS:-}
cmake --build "$BUILD_DIR" -j"$(nproc)"
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" "$@"
