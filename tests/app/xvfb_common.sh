# Shared by the scripts that drive the window in a real X server (sourced).
# The caller sets `work` (a temporary folder); xvfb_pid and tsc_pid are killed
# and `work` removed on exit.

xvfb_pid=""
tsc_pid=""
xvfb_cleanup() {
  [ -n "$tsc_pid" ] && kill "$tsc_pid" 2>/dev/null && wait "$tsc_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap xvfb_cleanup EXIT

# xvfb_start WIDTHxHEIGHT: starts a server on a display number it picks itself
# (tests run in parallel) and sets `display`; returns 1 when it did not start.
xvfb_start() {
  exec 3>"$work/display"
  Xvfb -displayfd 3 -screen 0 "$1x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
  done
  [ -s "$work/display" ] || return 1
  display=":$(head -n1 "$work/display")"
}
