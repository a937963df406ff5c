#!/usr/bin/env bash
# Peak resident size of `tsc --analyze` for inputs of 60 s, 10 min and 30 min
# (44.1 kHz stereo), each analysed in a fresh folder where "notePatz" and
# "hrmDet.bin" are present. The goal: flat, under 100 MiB.
# usage: bench/bench_memory.sh [path/to/tsc]   (default build/bin/tsc;
#        LENGTHS="60 600 1800" seconds, THREADS passed as --threads when set)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tsc=$(realpath "${1:-$root/build/bin/tsc}")
lengths=${LENGTHS:-60 600 1800}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# Engine tables go to a per-user folder when the job folder has none; keep
# them in this run's folder and bring a copy here for the folders below.
export XDG_CACHE_HOME="$work/xdg"

python3 - <<'PY'
import array, math, struct
rate = 44100
tiny = array.array('h', [0] * 512).tobytes()
open('warm.wav', 'wb').write(b'RIFF' + struct.pack('<I', 36 + len(tiny)) + b'WAVEfmt ' + struct.pack('<IHHIIHH', 16, 1, 1, rate, rate * 2, 2, 16) + b'data' + struct.pack('<I', len(tiny)) + tiny)
PY
"$tsc" --analyze warm.wav > /dev/null 2>&1
[ -f notePatz ] || cp "$XDG_CACHE_HOME/tonescope/notePatz" "$XDG_CACHE_HOME/tonescope/hrmDet.bin" .

for secs in $lengths; do
  mkdir "run$secs"
  cp notePatz hrmDet.bin "run$secs/"
  # A 10 s stereo phrase repeated to the length (written in pieces, so the
  # script itself stays small).
  python3 - "$secs" "run$secs/in.wav" <<'PY'
import array, math, struct, sys
secs, path = int(sys.argv[1]), sys.argv[2]
rate = 44100
a = array.array('h')
for i in range(10 * rate):
    t = i / rate
    f = 110.0 * 2 ** (int(t * 2) % 12 / 12.0)
    a.append(int(9000 * math.sin(2 * math.pi * f * t))); a.append(int(7000 * math.sin(2 * math.pi * 1.5 * f * t)))
block = a.tobytes()
n = secs * rate * 4
with open(path, 'wb') as out:
    out.write(b'RIFF' + struct.pack('<I', 36 + n) + b'WAVEfmt ' + struct.pack('<IHHIIHH', 16, 1, 2, rate, rate * 4, 4, 16) + b'data' + struct.pack('<I', n))
    left = n
    while left > 0:
        out.write(block[:left])
        left -= min(left, len(block))
PY
  (cd "run$secs" && python3 - "$tsc" ${THREADS:+--threads "$THREADS"} <<'PY'
import resource, subprocess, sys, time
t = time.time()
r = subprocess.run([sys.argv[1], "--analyze", "in.wav"] + sys.argv[2:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
wall = time.time() - t
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
if r.returncode != 0:
    sys.stderr.write(r.stderr.decode(errors="replace"))
    sys.exit(1)
print(f"{int(open('in.wav', 'rb').seek(0, 2) / 176400):6d} s of audio: peak resident {peak:6.1f} MiB, {wall:6.1f} s wall")
PY
  )
  rm -rf "run$secs"
done
