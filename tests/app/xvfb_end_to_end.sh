#!/usr/bin/env bash
# End-to-end check in a real X server: tsc starts in a folder holding
# testGen.wav, analyses it at start, shows its window, and the screen is
# grabbed. Exits 77 (skipped) when Xvfb or the demo input is missing.
#
# With DIALOG_TEST (the dialog's test program) the snapshot test also runs
# on this server, so "snap" grabs the real screen.
#
# Usage: xvfb_end_to_end.sh TSC_BINARY TESTGEN_WAV OUTPUT_DIR [DIALOG_TEST]
set -u
tsc_bin=$1
wav=$2
out=$3
dialog_test=${4:-}
here=$(cd "$(dirname "$0")" && pwd)

for tool in Xvfb xwd python3; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "xvfb end-to-end: $tool is missing, skipped"
    exit 77
  fi
done
if [ ! -f "$wav" ]; then
  echo "xvfb end-to-end: $wav is missing, skipped"
  exit 77
fi

work=$(mktemp -d)
. "$here/xvfb_common.sh"

if ! xvfb_start 1280x800; then
  echo "xvfb end-to-end: Xvfb did not start, skipped"
  cat "$work/xvfb.log"
  exit 77
fi

mkdir -p "$work/run"
cp "$wav" "$work/run/testGen.wav"
cd "$work/run"
DISPLAY=$display QT_QPA_PLATFORM=xcb "$tsc_bin" >"$work/tsc.log" 2>&1 &
tsc_pid=$!

# The start-up "Recount!" analyses testGen.wav into its cache folder.
ok=0
for _ in $(seq 3000); do
  if ! kill -0 "$tsc_pid" 2>/dev/null; then
    echo "xvfb end-to-end: tsc ended early"
    cat "$work/tsc.log"
    exit 1
  fi
  if compgen -G "Cache/*/cache.wav" >/dev/null; then ok=1; break; fi
  sleep 0.1
done
if [ "$ok" != 1 ]; then
  echo "xvfb end-to-end: no cache.wav after 300 s"
  cat "$work/tsc.log"
  exit 1
fi
sleep 2  # the reload after the analysis draws the map

mkdir -p "$out"
if ! xwd -root -silent -display "$display" >"$work/shot.xwd"; then
  echo "xvfb end-to-end: xwd failed"
  exit 1
fi
if command -v xwininfo >/dev/null 2>&1 &&
   ! xwininfo -root -tree -display "$display" | grep -q "Music reverse-engineering tool"; then
  echo "xvfb end-to-end: the analyzer window is not on the screen"
  exit 1
fi
python3 "$here/xwd_to_png.py" "$work/shot.xwd" "$out/screen.png" || exit 1
if ! kill -0 "$tsc_pid" 2>/dev/null; then
  echo "xvfb end-to-end: tsc did not keep running"
  exit 1
fi
# The loop keys and the note outlines on the real screen: "[" with the
# pointer on picture row 120, "]" on row 370, then "N".
if command -v xdotool >/dev/null 2>&1 && command -v xwininfo >/dev/null 2>&1; then
  wid=$(DISPLAY=$display xdotool search --name "Music reverse-engineering tool" | head -n1)
  read -r wx wy < <(xwininfo -display "$display" -id "$wid" |
                    awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} END {print x, y}')
  export DISPLAY=$display
  xdotool mousemove --sync $((wx + 300)) $((wy + 32 + 120)) click 1
  sleep 0.3
  xdotool key bracketleft
  xdotool mousemove --sync $((wx + 300)) $((wy + 32 + 370))
  sleep 0.3
  xdotool key bracketright n
  xdotool mousemove --sync $((wx + 1200)) $((wy + 700))
  sleep 1.5
  xwd -root -silent -display "$display" >"$work/loop.xwd" || { echo "xvfb end-to-end: xwd failed"; exit 1; }
  python3 "$here/xwd_to_png.py" "$work/loop.xwd" "$out/loop.png" || exit 1
  if ! (cd "$here" && python3 check_loop_marks.py "$work/loop.xwd" "$wx" "$wy" 120 370); then
    echo "xvfb end-to-end: loop region or note outlines missing (see $out/loop.png)"
    exit 1
  fi
  unset DISPLAY
fi
if [ -n "$dialog_test" ]; then
  if ! (cd "$work" && DISPLAY=$display QT_QPA_PLATFORM=xcb "$dialog_test" \
          --gtest_filter='DialogTest.TwoSnapPresses*' >"$work/snap.log" 2>&1); then
    echo "xvfb end-to-end: the snapshot test failed on the X server"
    grep -v '^ALSA' "$work/snap.log" | tail -30
    exit 1
  fi
fi
echo "xvfb end-to-end: analysis written, screen grabbed into $out/screen.png"
exit 0
