#!/usr/bin/env bash
# A new user's first steps in a real X server: tsc starts on testGen.wav, the
# user opens a second recording from another folder through the window's own
# file dialog, and the window must then show that file's map (the same picture
# as `tsc --analyze second.wav --png`) and play that file on a right press.
# Exits 77 (skipped) when Xvfb, xdotool or the demo input is missing.
#
# Usage: xvfb_open_file.sh TSC_BINARY TESTGEN_WAV OUTPUT_DIR
set -u
tsc_bin=$1
wav=$2
out=$3
here=$(cd "$(dirname "$0")" && pwd)

for tool in Xvfb xwd xdotool xwininfo python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "xvfb open file: $tool is missing, skipped"
    exit 77
  fi
done
if [ ! -f "$wav" ]; then
  echo "xvfb open file: $wav is missing, skipped"
  exit 77
fi

work=$(mktemp -d)
. "$here/xvfb_common.sh"
fail() {
  echo "xvfb open file: $*"
  grep -v '^ALSA\|^Cannot connect\|^jack\|^Jack' "$work/tsc.log" 2>/dev/null | tail -20
  exit 1
}

if ! xvfb_start 1600x900; then
  echo "xvfb open file: Xvfb did not start, skipped"
  exit 77
fi
export DISPLAY=$display
export QT_QPA_PLATFORM=xcb
# A sound output that discards what it gets, so a right press really starts
# the stream on a machine without a sound card.
export HOME="$work/home"
mkdir -p "$HOME"
printf 'pcm.!default { type null }\n' >"$HOME/.asoundrc"

mkdir -p "$work/run" "$work/other" "$work/ref"
cp "$wav" "$work/run/testGen.wav"
# The second recording: six seconds of chords, nothing like testGen.wav.
python3 - "$work/other/second.wav" <<'PY'
import math, struct, sys, wave
rate, frames = 44100, 6 * 44100
chords = [(130.81, 164.81, 196.0), (110.0, 138.59, 164.81), (146.83, 185.0, 220.0)]
out = bytearray()
for i in range(frames):
    chord = chords[(i * 3) // frames]
    v = sum(math.sin(2 * math.pi * f * i / rate) for f in chord) / 3
    out += struct.pack("<h", int(9000 * v))
w = wave.open(sys.argv[1], "wb")
w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate); w.writeframes(bytes(out))
PY
cp "$work/other/second.wav" "$work/ref/second.wav"

cd "$work/run"
"$tsc_bin" >"$work/tsc.log" 2>&1 &
tsc_pid=$!

wait_for() {  # wait_for SECONDS COMMAND...: polls until COMMAND succeeds
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    kill -0 "$tsc_pid" 2>/dev/null || fail "tsc ended early"
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
has_cache() { compgen -G "$1/Cache/*/cache.wav" >/dev/null; }
wait_for 300 has_cache "$work/run" || fail "no analysis of testGen.wav after 300 s"
wid=$(xdotool search --sync --name "Music reverse-engineering tool" | head -n1)
[ -n "$wid" ] || fail "the analyzer window is not on the screen"
sleep 2

# The client area's place on the screen.
geometry() {
  xwininfo -id "$wid" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} END {print x, y}'
}
read -r wx wy < <(geometry)

# Pointer on the picture's origin (the export draws its cursor cross at
# (0, 0)), then "Open" (7,7 37x14 dialog units: about 11..67, 11..34).
xdotool mousemove --sync $((wx + 0)) $((wy + 32))
sleep 0.3
xdotool mousemove --sync $((wx + 39)) $((wy + 22)) click 1
dlg=""
for _ in $(seq 100); do
  for w in $(xdotool search --onlyvisible --name "." 2>/dev/null); do
    [ "$w" = "$wid" ] && continue
    if xwininfo -id "$w" 2>/dev/null | grep -q "Map State: IsViewable" &&
       xdotool getwindowname "$w" 2>/dev/null | grep -qi "open\|file"; then
      dlg=$w
      break 2
    fi
  done
  sleep 0.1
done
[ -n "$dlg" ] || fail "no file dialog after pressing Open"
sleep 0.5
read -r dx dy < <(xwininfo -id "$dlg" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} END {print x, y}')
xdotool mousemove --sync $((dx + 40)) $((dy + 10))
xdotool windowfocus --sync "$dlg" 2>/dev/null || true
sleep 0.3
xdotool type --delay 15 "$work/other/second.wav"
sleep 0.3
xdotool key Return

wait_for 300 has_cache "$work/other" || fail "second.wav was not analysed after 300 s"
# The end of its job loads it and draws its map.
sleep 3

mkdir -p "$out"
xwd -root -silent >"$work/shot.xwd" || fail "xwd failed"
python3 "$here/xwd_to_png.py" "$work/shot.xwd" "$out/second_file.png" || exit 1

(cd "$work/ref" && "$tsc_bin" --analyze second.wav --png "$work/ref/map.png" >"$work/ref.log" 2>&1) ||
  fail "tsc --analyze second.wav --png failed"
cp "$work/ref/map.png" "$out/second_file_export.png"
diff=$(python3 "$here/compare_map.py" "$work/shot.xwd" "$wx" $((wy + 32)) "$work/ref/map.png" 0)
status=$?
echo "xvfb open file: $diff pixels of the window's map differ from the export"
[ "$status" = 0 ] || fail "the window does not show the map of second.wav"

# A right press on the map plays the second file.
xdotool mousemove --sync $((wx + 300)) $((wy + 32 + 100)) mousedown 3
sleep 0.5
xdotool mouseup 3
sleep 0.3
line=$(grep -ao "playing source [^)]*)" "$work/tsc.log" | tail -n1)
[ -n "$line" ] || fail "a right press started no playback (no sound output?)"
echo "xvfb open file: $line"
case "$line" in
  "playing source second.wav ("*) ;;
  *) fail "the right press did not play second.wav" ;;
esac
samples=$(echo "$line" | sed -n 's/.*(\([0-9]*\) samples).*/\1/p')
# cache.wav of six seconds, less its edges; testGen.wav has 3.8 s.
if [ -z "$samples" ] || [ "$samples" -lt 240000 ] || [ "$samples" -gt 270000 ]; then
  fail "the played source has $samples samples, not those of second.wav"
fi
echo "xvfb open file: second.wav opened through the file dialog, drawn as its export, played"
exit 0
