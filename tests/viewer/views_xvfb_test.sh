#!/usr/bin/env bash
# The trend and tags window in a real window: starts Orvian under its own
# Xvfb on the simulated network, presses Ctrl+T in the main window, waits for
# the window "Trend and tags" and for its plot to draw the viewed tag's line,
# closes the viewer as a window manager would and checks that config.ini
# remembers the window as open; a second start opens it by itself. Skips (77)
# without Xvfb, xdotool or ImageMagick's import. With
# ORVIAN_VIEWS_SCREENSHOT=FILE it also saves a picture of the window.
# Usage: views_xvfb_test.sh BIN-FOLDER
set -euo pipefail

bin=$(cd "${1:?usage: $0 BIN-FOLDER}" && pwd)
for tool in Xvfb xdotool import python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install.sh installs it)"
    exit 77
  fi
done

work=$(mktemp -d)
xvfb=""
orvian=""
cleanup() {
  [ -n "$orvian" ] && kill "$orvian" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for log in "$work"/orvian*.log; do
    [ -f "$log" ] && sed "s/^/  $(basename "$log" .log): /" "$log"
  done
  exit 1
}
# Polls a condition for up to $1 seconds.
within() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 10))); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Sanitizer settings for a real display, as in the main window's real-window test.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0"
{ cat "$(cd "$(dirname "$0")/.." && pwd)/lsan.supp"; echo "leak:libQt6DBus"; } >"$work/lsan.supp"
export LSAN_OPTIONS="suppressions=$work/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0"

export COM_REGISTRY="$work/registry.ini" TMP="$work/tmp" XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/run"
unset SystemRoot ZEBDRV_USB_ABSENT ZEBDRV_NETWORK
mkdir -p "$TMP" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
"$bin/regsvr" "$bin/libTelquin.so" >/dev/null

# A screen wide enough for both windows side by side.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -dpi 96 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
within 10 test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$work/display")"
answers() { xdotool getdisplaygeometry >/dev/null 2>&1; }
within 10 answers || fail "Xvfb on $DISPLAY does not answer"

main=""
views=""
find_main() {
  main=$(xdotool search --onlyvisible --name '^Zeb Data Provider Viewer' 2>/dev/null | head -1)
  [ -n "$main" ]
}
find_views() {
  views=$(xdotool search --onlyvisible --name '^Trend and tags$' 2>/dev/null | head -1)
  [ -n "$views" ]
}
alive() { kill -0 "$orvian" 2>/dev/null; }
start() {
  QT_QPA_PLATFORM=xcb "$bin/Orvian" >"$work/orvian$1.log" 2>&1 &
  orvian=$!
  started() { find_main || ! alive; }
  within 30 started || fail "no viewer window appeared"
  alive || fail "the viewer ended during start-up"
}
stop() {
  "$bin/x11_close_window" "$main" || fail "could not ask the window to close"
  ended() { ! alive; }
  within 20 ended || fail "the viewer did not end after its window was closed"
  local status=0
  wait "$orvian" || status=$?
  orvian=""
  [ "$status" -eq 0 ] || fail "the viewer ended with status $status"
}
# Pixels of the first trace's colour (the LCD panel's lit green, #008000) in the window.
green() {
  import -window "$views" -depth 8 rgb:"$work/views.rgb" 2>/dev/null || return 1
  python3 -c '
import sys
data = open(sys.argv[1], "rb").read()
print(sum(1 for i in range(0, len(data) - 2, 3) if data[i:i + 3] == b"\x00\x80\x00"))' "$work/views.rgb"
}

# For the picture, a second tag is on the plot beside the viewed one (as if
# its box had been checked in an earlier run).
if [ -n "${ORVIAN_VIEWS_SCREENSHOT:-}" ]; then
  mkdir -p "$XDG_DATA_HOME/Orvian"
  printf '[Views]\r\nPlotted=00A3\r\n' >"$XDG_DATA_HOME/Orvian/config.ini"
fi

start 1
title() { xdotool getwindowname "$main" 2>/dev/null; }
viewing() { [[ "$(title)" =~ \ -\ [0-9A-F]{4}$ ]]; }
within 20 viewing || fail "no tag was heard (title: $(title))"
echo "main window $main: $(title)"
find_views && fail "the views window was open before it was asked for"

# Ctrl+T in the main window opens the views beside it.
xdotool windowfocus --sync "$main" 2>/dev/null || true
pressed() {
  xdotool windowfocus "$main" 2>/dev/null || true
  xdotool key --clearmodifiers ctrl+t
  within 3 find_views
}
within 10 pressed || fail "Ctrl+T did not open the trend and tags window"
echo "views window $views opened by Ctrl+T"

# The plot draws the viewed tag's line as its packets arrive: more and more
# of the panel's green.
first=$(green) || fail "could not read the views window's picture"
grew() {
  local now
  now=$(green) || return 1
  [ "$now" -gt $((first + 200)) ]
}
within 20 grew || fail "the plot did not draw the viewed tag (green pixels: $first, then $(green))"
echo "the plot draws: $first green pixels, then $(green)"
if [ -n "${ORVIAN_VIEWS_SCREENSHOT:-}" ]; then
  sleep 20  # a longer line
  import -window "$views" "$ORVIAN_VIEWS_SCREENSHOT"
  echo "screenshot: $ORVIAN_VIEWS_SCREENSHOT"
fi

stop
config="$work/config.txt"
[ -f "$XDG_DATA_HOME/Orvian/config.ini" ] || fail "no config.ini"
tr -d '\r' <"$XDG_DATA_HOME/Orvian/config.ini" >"$config"  # lines end in CR LF
awk '/^\[/{s=$0} s=="[Views]"' "$config" >"$work/views.txt"
grep -qx 'Open=1' "$work/views.txt" || fail "config.ini does not remember the views window as open"
for key in Left Top Width Height; do
  grep -q "^$key=[0-9]" "$work/views.txt" || fail "config.ini holds no $key of the views window"
done
echo "config.ini [Views]:"
sed 's/^/  /' "$work/views.txt"

# The next start opens it again by itself.
start 2
within 20 find_views || fail "the views window did not open again at the next start"
echo "views window reopened at the next start"
stop
ls "$TMP" | grep -q . && fail "driver copies left in TMP: $(ls "$TMP")"
echo "PASS"
