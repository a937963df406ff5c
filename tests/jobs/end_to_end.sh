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

# Notes of the analysed map, from the cache, as MIDI and CSV; the MIDI file
# must open in an independent reader (mido) when one is installed.
"$tsc" --analyze testGen.wav --midi notes.mid --csv notes.csv --tempo 100 > /dev/null 2> err4.txt \
  || { cat err4.txt; echo "note export failed"; exit 1; }
head -1 notes.csv | grep -qx "onset_s,offset_s,midi_note,strength" || { echo "bad CSV header"; exit 1; }
for py in python3 /usr/bin/python3; do
  if "$py" -c "import mido" 2> /dev/null; then
    "$py" - notes.mid notes.csv <<'PY' || { echo "mido refused the MIDI file"; exit 1; }
import sys, mido
m = mido.MidiFile(sys.argv[1])
assert m.type == 1 and len(m.tracks) == 2, (m.type, len(m.tracks))
assert any(x.type == "set_tempo" and x.tempo == 600000 for x in m.tracks[0])
ons = [x for x in m.tracks[1] if x.type == "note_on"]
assert all(21 <= x.note <= 92 and x.velocity > 0 for x in ons)
rows = open(sys.argv[2]).read().splitlines()[1:]
assert len(rows) == len(ons), (len(rows), len(ons))
PY
    break
  fi
done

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
