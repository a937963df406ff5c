#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang in their own build
# directory and runs each for a bounded time on a copy of its seed corpus.
# FUZZ_SECONDS (default 15) bounds each target; BUILD_DIR defaults to build-fuzz.
# Warnings are errors unless TSC_WERROR=OFF.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-15}
CXX_FUZZ=$(command -v clang++-14 || command -v clang++ || true)
CC_FUZZ=$(command -v clang-14 || command -v clang || true)
if [ -z "$CXX_FUZZ" ] || [ -z "$CC_FUZZ" ]; then
  echo "fuzz: clang is not installed; run scripts/install-deps.sh" >&2
  exit 1
fi
cmake -S tests/fuzz -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$CXX_FUZZ" -DCMAKE_C_COMPILER="$CC_FUZZ" -DTSC_WERROR="${TSC_WERROR:-ON}" > /dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for target in "$BUILD_DIR"/fuzz_*; do
  [ -x "$target" ] && [ -f "$target" ] || continue
  name=$(basename "$target")
  work="$BUILD_DIR/corpus-run/$name"
  mkdir -p "$work"
  if [ -d "tests/fuzz/corpus/$name" ]; then cp -n tests/fuzz/corpus/"$name"/* "$work"/ 2>/dev/null || true; fi
  echo "== $name (${FUZZ_SECONDS}s)"
  # Crash reproducers land in the build directory, not in the source tree.
  if ! (cd "$BUILD_DIR" && "./$name" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=0 -artifact_prefix="$PWD/crash-$name-" "corpus-run/$name" 2>&1 | tail -n 3); then
    echo "fuzz: $name failed" >&2
    status=1
  fi
done
exit $status
