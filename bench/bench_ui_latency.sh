#!/usr/bin/env bash
# Responsiveness of the analyzer window while an analysis runs, under Xvfb:
# 20 keys typed into the "Go to Pos:" field while the start-up analysis of a
# 10-minute input runs, each timed from the key to the changed pixels of the
# field on screen (median and worst); then the process's idle CPU use once
# the analysis has ended.
#
# Usage: bench/bench_ui_latency.sh [TSC_BINARY] [KEYS]
# FIELD_SHIFT (default 72) is the go-to field's offset in pixels from its
# dialog-unit place; 0 for builds whose window has no scroll bar column.
# Needs Xvfb, xdotool, xwininfo and python3 (scripts/install-deps.sh).
set -u
here=$(cd "$(dirname "$0")" && pwd)
tsc_bin=${1:-$here/../build/bin/tsc}
keys=${2:-20}
tsc_bin=$(cd "$(dirname "$tsc_bin")" && pwd)/$(basename "$tsc_bin")
for tool in Xvfb xdotool xwininfo python3; do
  command -v "$tool" >/dev/null || { echo "bench_ui_latency: $tool is missing"; exit 1; }
done

work=$(mktemp -d)
. "$here/../tests/app/xvfb_common.sh"

xvfb_start 1600x900 || { echo "bench_ui_latency: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=$display QT_QPA_PLATFORM=xcb
export HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache"
mkdir -p "$HOME"
printf 'pcm.!default { type null }\n' >"$HOME/.asoundrc"

# Ten minutes of chords as testGen.wav: the window analyses it at start.
mkdir -p "$work/run"
python3 - "$work/run/testGen.wav" <<'PY'
import math, struct, sys, wave
rate = 44100
second = bytearray()
for i in range(rate):
    v = sum(math.sin(2 * math.pi * f * i / rate) for f in (220.0, 277.18, 329.63)) / 3
    second += struct.pack("<h", int(9000 * v))
w = wave.open(sys.argv[1], "wb")
w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
for _ in range(600):
    w.writeframes(bytes(second))
PY

cd "$work/run"
"$tsc_bin" >"$work/tsc.log" 2>&1 &
tsc_pid=$!
wid=$(xdotool search --sync --name "Music reverse-engineering tool" | head -n1)
read -r wx wy < <(xwininfo -id "$wid" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} END {print x, y}')
# Field 1018 ("Go to Pos:"): 668,7 71x14 dialog units, 72 pixels right of
# its dialog-unit place; its inside.
fx=$((wx + 1002 + ${FIELD_SHIFT:-72} + 3)) fy=$((wy + 11 + 3)) fw=100 fh=17
xdotool mousemove --sync $((fx + 50)) $((fy + 8)) click 1
sleep 0.3
export RUN_DIR="$work/run"
echo "bench_ui_latency: $keys keys into a field while the analysis of a 10-minute input runs"
python3 "$here/ui_key_latency.py" "$fx" "$fy" "$fw" "$fh" "$keys" \
  '! ls "$RUN_DIR"/Cache/*/cache.wav >/dev/null 2>&1'

# Idle: after the analysis, CPU time used over ten seconds.
for _ in $(seq 3000); do compgen -G "Cache/*/cache.wav" >/dev/null && break; sleep 0.1; done
sleep 3
ticks() { awk '{print $14 + $15}' "/proc/$tsc_pid/stat"; }
hz=$(getconf CLK_TCK)
a=$(ticks); sleep 10; b=$(ticks)
python3 -c "print('idle: %.2f %% of a core' % (($b - $a) * 100.0 / $hz / 10.0))"
