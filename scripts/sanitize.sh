#!/usr/bin/env bash
# Builds and runs the tests once more under AddressSanitizer and
# UndefinedBehaviorSanitizer, in a build directory of its own. Warnings are
# errors unless TSC_WERROR=OFF.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-asan}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTSC_SANITIZE=ON -DTSC_BUILD_BENCH=OFF \
  -DTSC_WERROR="${TSC_WERROR:-ON}"
cmake --build "$BUILD_DIR" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" "$@"
