#!/usr/bin/env bash
# End-to-end speed of `tsc --analyze`: a 60 s 44.1 kHz stereo WAV analysed in
# a fresh folder where "notePatz" and "hrmDet.bin" are already present, then
# re-opened (the look-up with the column summary). Then, interleaved over
# ROUNDS rounds (the machine may be shared, so ratios are taken within one
# run): `--threads 2` against `--threads 1` of the same binary, and, when a
# second binary is given, the default run of this binary against it (for
# example a build of the commit before a change).
# usage: bench/bench_analyze.sh [path/to/tsc [path/to/other/tsc]]
#        (default build/bin/tsc; BENCH_SECONDS=60, ROUNDS=5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tsc=$(realpath "${1:-$root/build/bin/tsc}")
other=${2:+$(realpath "$2")}
seconds=${BENCH_SECONDS:-60}
rounds=${ROUNDS:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Engine tables go to a per-user folder when the job folder has none; keep
# them in this run's folder and bring a copy here for the folders below.
export XDG_CACHE_HOME="$work/xdg"

# A 60 s stereo piece: two detuned sawtooth-like tone rows and a little noise.
python3 - "$seconds" <<'PY'
import math, struct, sys, array
secs = int(sys.argv[1]); rate = 44100; n = secs * rate
a = array.array('h')
seed = 1
for i in range(n):
    t = i / rate
    f = 110.0 * 2 ** (int(t * 2) % 24 / 12.0)
    l = 0.3 * math.sin(2 * math.pi * f * t) + 0.1 * math.sin(2 * math.pi * 2.01 * f * t)
    seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
    r = 0.3 * math.sin(2 * math.pi * 1.5 * f * t) + 0.02 * (seed / 0x3FFFFFFF - 1)
    a.append(int(l * 32767)); a.append(int(r * 32767))
data = a.tobytes()
hdr = b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVEfmt ' + struct.pack('<IHHIIHH', 16, 1, 2, rate, rate * 4, 4, 16) + b'data' + struct.pack('<I', len(data))
open('bench.wav', 'wb').write(hdr + data)
# A tiny input whose analysis leaves notePatz and hrmDet.bin in this folder.
tiny = array.array('h', [0] * 512).tobytes()
open('warm.wav', 'wb').write(b'RIFF' + struct.pack('<I', 36 + len(tiny)) + b'WAVEfmt ' + struct.pack('<IHHIIHH', 16, 1, 1, rate, rate * 2, 2, 16) + b'data' + struct.pack('<I', len(tiny)) + tiny)
PY
"$tsc" --analyze warm.wav > /dev/null 2>&1
[ -f notePatz ] || cp "$XDG_CACHE_HOME/tonescope/notePatz" "$XDG_CACHE_HOME/tonescope/hrmDet.bin" .
test -f notePatz && test -f hrmDet.bin

# Wall and CPU (user + system) seconds of each run.
TIMEFORMAT="%R %U %S"
{ time "$tsc" --analyze bench.wav > /dev/null 2> analyze.log; } 2> analyze.time
{ time "$tsc" --analyze bench.wav > /dev/null 2> reopen.log; } 2> reopen.time
grep -q '^loaded bench.wav' reopen.log || { cat reopen.log; echo "re-open was not a hit" >&2; exit 1; }
python3 - "$seconds" analyze.time reopen.time <<'PY'
import sys
secs = float(sys.argv[1])
aw, au, as_ = map(float, open(sys.argv[2]).read().split())
rw, ru, rs = map(float, open(sys.argv[3]).read().split())
print(f"analyse {secs:.0f} s of 44.1 kHz stereo: {aw:.2f} s wall = {secs / aw:.1f} x real time; "
      f"{au + as_:.2f} s CPU = {secs / (au + as_):.1f} x real time (target >= 15 x)")
print(f"re-open (whole process, look-up with summary): {rw:.3f} s wall, {ru + rs:.3f} s CPU (target < 0.2 s)")
PY

# Interleaved rounds; every run re-analyses (--recount) in this folder.
run() {  # label binary args...
  local label=$1 bin=$2
  shift 2
  { time "$bin" --analyze bench.wav --recount "$@" > /dev/null 2> run.log; } 2>> "$label.time" ||
    { cat run.log; echo "$label failed" >&2; exit 1; }
}
for ((r = 0; r < rounds; ++r)); do
  run t1 "$tsc" --threads 1
  run t2 "$tsc" --threads 2
  if [ -n "$other" ]; then
    run new "$tsc"
    run old "$other"
  fi
done
echo "load average during the rounds: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
python3 - "$seconds" "$rounds" "${other:+yes}" <<'PY'
import statistics, sys
secs, rounds, other = float(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "yes"
def load(label):
    rows = [list(map(float, l.split())) for l in open(label + ".time") if l.strip()]
    wall = statistics.median(r[0] for r in rows)
    cpu = statistics.median(r[1] + r[2] for r in rows)
    return wall, cpu
t1, t2 = load("t1"), load("t2")
print(f"--threads 1: median {t1[0]:.2f} s wall ({secs / t1[0]:.1f} x real time), {t1[1]:.2f} s CPU")
print(f"--threads 2: median {t2[0]:.2f} s wall ({secs / t2[0]:.1f} x real time), {t2[1]:.2f} s CPU")
print(f"--threads 2 against --threads 1: {t1[0] / t2[0]:.2f} x faster (wall, medians of {rounds}; goal >= 1.8)")
if other:
    new, old = load("new"), load("old")
    print(f"this binary (default threads): median {new[0]:.2f} s wall, {new[1]:.2f} s CPU")
    print(f"other binary:                  median {old[0]:.2f} s wall, {old[1]:.2f} s CPU")
    print(f"this binary against the other: {old[0] / new[0]:.2f} x faster (wall; goal >= 2.5), "
          f"{old[1] / new[1]:.2f} x in CPU time")
PY
