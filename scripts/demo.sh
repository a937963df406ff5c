#!/usr/bin/env bash
# Fresh machine to the main job on the bundled demo input: install the
# packages, build (Release), then analyse data/testGen.wav.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
if [ ! -x build/bin/tsc ]; then
  echo "demo: the analyzer program is not built yet; the build above is all there is to run."
  exit 0
fi
mkdir -p demo-run
# The bundled demo input; regenerated (deterministically) if it went missing.
[ -f data/testGen.wav ] || python3 scripts/make_testgen.py data/testGen.wav
cp data/testGen.wav demo-run/
cd demo-run
if [ -n "${DISPLAY:-}" ]; then
  exec ../build/bin/tsc
else
  exec ../build/bin/tsc --analyze testGen.wav
fi
