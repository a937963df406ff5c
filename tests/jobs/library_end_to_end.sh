#!/usr/bin/env bash
# A library at a time, with the real program in a temporary folder:
#  - the same input analysed with --threads 1, 2 and 4 gives the same tiles
#    and cache.wav, byte for byte, and leaves no work record behind;
#  - several inputs with --jobs 2, --png and --midi: one line per input, the
#    worst exit status, every picture and note file beside its input;
#  - the README's GNU parallel recipe, run locally with `parallel -j 2`
#    (skipped when parallel is not installed).
# usage: library_end_to_end.sh TSC
set -euo pipefail
tsc=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Engine tables go to a per-user folder when the job folder has none; keep
# them in this run's folder and bring a copy here for the folders below.
export XDG_CACHE_HOME="$work/xdg"

python3 - <<'PY'
import math, struct, array
rate = 44100
def wav(name, secs, f0):
    a = array.array('h')
    seed = 7
    for i in range(int(secs * rate)):
        t = i / rate
        f = f0 * 2 ** (int(t * 4) % 5 / 12.0)
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        v = 0.3 * math.sin(2 * math.pi * f * t) + 0.1 * math.sin(2 * math.pi * 3 * f * t) + 0.01 * (seed / 0x3FFFFFFF - 1)
        a.append(int(v * 32767)); a.append(int(0.8 * v * 32767))
    d = a.tobytes()
    open(name, 'wb').write(b'RIFF' + struct.pack('<I', 36 + len(d)) + b'WAVEfmt ' +
        struct.pack('<IHHIIHH', 16, 1, 2, rate, rate * 4, 4, 16) + b'data' + struct.pack('<I', len(d)) + d)
wav('a.wav', 3.0, 220.0)
wav('b.wav', 2.0, 330.0)
wav('c d.wav', 2.5, 110.0)
PY

fail() { echo "FAIL: $*" >&2; exit 1; }

# The engine files once (in the per-user folder), then shared by every folder below.
"$tsc" --analyze b.wav > /dev/null 2> first.txt || { cat first.txt; fail "first analysis"; }
[ -f notePatz ] || cp "$XDG_CACHE_HOME/tonescope/notePatz" "$XDG_CACHE_HOME/tonescope/hrmDet.bin" .
rm -rf Cache

# 1. Same bytes for any thread count.
for n in 1 2 4; do
  mkdir "t$n"
  cp a.wav "t$n/"
  (cd "t$n" && "$tsc" --analyze a.wav --threads "$n" > /dev/null 2> err.txt) || { cat "t$n/err.txt"; fail "--threads $n"; }
done
for n in 2 4; do
  for f in t1/Cache/*/ntz*.gfx t1/Cache/*/cache.wav; do
    g="t$n/${f#t1/}"
    cmp -s "$f" "$g" || fail "$g differs from the one-thread result"
  done
done
if find . -name 'wfrm*' | grep -q .; then fail "a work record was left: $(find . -name 'wfrm*')"; fi

# 2. Several inputs, two at a time.
set +e
"$tsc" --analyze a.wav "c d.wav" missing.wav b.wav --jobs 2 --png --midi > out.txt 2> err.txt
rc=$?
set -e
[ "$rc" -eq 1 ] || { cat err.txt; fail "several inputs with one missing gave exit $rc"; }
[ "$(grep -c '^\[[1-4]/4\] ' err.txt)" -eq 4 ] || { cat err.txt; fail "not one line per input"; }
grep -q '^\[[1-4]/4\] missing.wav: FAILED: ' err.txt || { cat err.txt; fail "no failure line"; }
grep '^\[[1-4]/4\] c d.wav: ' err.txt | grep -vq FAILED || { cat err.txt; fail "no success line for c d.wav"; }
for f in a.wav "c d.wav" b.wav; do
  test -s "$f.png" || fail "no $f.png"
  test -s "$f.mid" || fail "no $f.mid"
done
[ "$(ls Cache/*/cache.wav | wc -l)" -eq 3 ] || fail "not three cache folders"
"$tsc" --analyze a.wav b.wav > /dev/null 2> err2.txt || { cat err2.txt; fail "all-good run"; }
[ "$(grep -c ': loaded ' err2.txt)" -eq 2 ] || { cat err2.txt; fail "second run did not load both"; }

# 3. The README's recipe, on this machine only.
if command -v parallel > /dev/null; then
  mkdir lib
  cp a.wav b.wav "c d.wav" lib/
  (cd lib && ls *.wav | parallel -j 2 "$tsc" --analyze {} --threads 1 > /dev/null 2> par.txt) || { cat lib/par.txt; fail "parallel"; }
  [ "$(ls lib/Cache/*/cache.wav | wc -l)" -eq 3 ] || fail "parallel did not analyse all three"
  for f in a.wav b.wav; do
    cmp -s lib/Cache/$f.*/cache.wav Cache/$f.*/cache.wav || fail "parallel's $f differs"
  done
else
  echo "parallel is not installed: recipe not tried"
fi
echo "library end to end: ok"
