#!/usr/bin/env bash
# Runs the real program on the demo input in a temporary folder: the first
# run analyses (exit 0, cache.wav and tiles written), the second loads.
# usage: end_to_end.sh TSC TESTGEN_WAV
set -euo pipefail
tsc=$1
input=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$input" testGen.wav

"$tsc" --analyze testGen.wav > out.txt 2> err.txt || { cat err.txt; echo "first run failed"; exit 1; }
cache=$(ls -d Cache/testGen.wav.*)
test -s "$cache/cache.wav" || { echo "no cache.wav"; exit 1; }
test -s "$cache/ntz00000.gfx" || { echo "no tile"; exit 1; }
grep -q "finished with testGen.wav !" err.txt || { cat err.txt; echo "no final status"; exit 1; }

"$tsc" --analyze testGen.wav > out2.txt 2> err2.txt || { cat err2.txt; echo "second run failed"; exit 1; }
grep -q "^loaded testGen.wav" err2.txt || { cat err2.txt; echo "second run was not a hit"; exit 1; }

set +e
"$tsc" --analyze no-such.wav > /dev/null 2> err3.txt
rc=$?
set -e
[ "$rc" -eq 1 ] || { echo "missing input gave $rc"; exit 1; }
grep -q "Couldn'r open no-such.wav" err3.txt || { cat err3.txt; exit 1; }

set +e
"$tsc" --analyze > /dev/null 2>&1
rc=$?
set -e
[ "$rc" -eq 2 ] || { echo "bad usage gave $rc"; exit 1; }
echo "end to end OK"
