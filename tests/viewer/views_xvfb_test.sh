#!/usr/bin/env bash
# The trend and tags window in a real window: starts Orvian under its own
# Xvfb on the simulated network, presses Ctrl+T in the main window, waits for
# the window "Trend and tags" and for its plot to draw the viewed tag's line,
# with a tag catalogue, for the battery alarm of a device to be logged to
# alarms.csv and its row coloured; closes the viewer as a window manager
# would and checks that config.ini remembers the window as open; a second start opens it by itself; a third,
# behind a flood it cannot keep up with, shows the losses. Skips (77)
# without Xvfb, xdotool, xauth or ImageMagick's import. With
# ORVIAN_VIEWS_SCREENSHOT=FILE it also saves a picture of the window.
# Usage: views_xvfb_test.sh BIN-FOLDER
set -euo pipefail

bin=$(cd "${1:?usage: $0 BIN-FOLDER}" && pwd)
source "$(dirname "$0")/session_support.sh"
require_tools Xvfb xdotool xauth mcookie import python3

sanitize_for_x
isolate_viewer
"$bin/regsvr" "$bin/libTelquin.so" >/dev/null

# A screen wide enough for both windows side by side.
start_xvfb 1920x1080x24

views=""
find_views() {
  views=$(xdotool search --onlyvisible --name '^Trend and tags$' 2>/dev/null | head -1)
  [ -n "$views" ]
}
start() {
  QT_QPA_PLATFORM=xcb "$bin/Orvian" >"$work/orvian$1.log" 2>&1 &
  orvian=$!
  started() { find_main || ! alive; }
  within 120 started || fail "no viewer window appeared"
  alive || fail "the viewer ended during start-up"
}
stop() {
  "$bin/x11_close_window" "$main" || fail "could not ask the window to close"
  await_exit 60 "after its window was closed"
}
# Pixels of a colour (hex RGB; default the first trace's, the LCD panel's
# lit green, 008000) in the window.
green() {
  import -window "$views" -depth 8 rgb:"$work/views.rgb" 2>/dev/null || return 1
  python3 -c '
import sys
data, colour = open(sys.argv[1], "rb").read(), bytes.fromhex(sys.argv[2])
print(sum(1 for i in range(0, len(data) - 2, 3) if data[i:i + 3] == colour))' "$work/views.rgb" "${1:-008000}"
}

# A tag catalogue: names, units, places and limits of the simulated
# network's tags (the sine of 00A1 swings from 15 to 25, the battery of 00D1
# is low). Logs, the alarm log among them, go to the test's folder.
cat >"$work/catalogue.ini" <<'INI'
[00A1]
Name=Supply temperature
Unit=°C
Places=1
Low=16
High=24
Hysteresis=0.5
[00A3]
Name=Counter
Unit=count
Places=0
[00D1]
Name=Battery probe
Unit=%
Scale=0.5
Places=0
INI
export TELQUIN_CATALOGUE="$work/catalogue.ini"
mkdir -p "$XDG_DATA_HOME/Orvian"
printf '[Files]\r\nLogInitDir=%s\r\n' "$work" >"$XDG_DATA_HOME/Orvian/config.ini"
# For the picture, a second tag is on the plot beside the viewed one (as if
# its box had been checked in an earlier run).
if [ -n "${ORVIAN_VIEWS_SCREENSHOT:-}" ]; then
  printf '[Views]\r\nPlotted=00A3\r\n' >>"$XDG_DATA_HOME/Orvian/config.ini"
fi

start 1
within 60 viewing || fail "no tag was heard (title: $(title))"
echo "main window $main: $(title)"
find_views && fail "the views window was open before it was asked for"

# Ctrl+T in the main window opens the views beside it.
xdotool windowfocus --sync "$main" 2>/dev/null || true
pressed() {
  xdotool windowfocus "$main" 2>/dev/null || true
  xdotool key --clearmodifiers ctrl+t
  within 3 find_views
}
within 30 pressed || fail "Ctrl+T did not open the trend and tags window"
echo "views window $views opened by Ctrl+T"

# The plot draws the viewed tag's line as its packets arrive: more and more
# of the panel's green.
first=$(green) || fail "could not read the views window's picture"
grew() {
  local now
  now=$(green) || return 1
  [ "$now" -gt $((first + 200)) ]
}
within 60 grew || fail "the plot did not draw the viewed tag (green pixels: $first, then $(green))"
echo "the plot draws: $first green pixels, then $(green)"
# The battery alarm of 00D1 is logged by name and its row coloured
# (#FBE3A6).
logged() { grep -q '^[^,]*,00D1,Battery probe,battery,raised,' "$work/alarms.csv" 2>/dev/null; }
within 30 logged || fail "no battery alarm in $work/alarms.csv: $(cat "$work/alarms.csv" 2>/dev/null)"
head -1 "$work/alarms.csv" | grep -qx 'time,tag,name,kind,event,value,unit' || fail "alarms.csv has no header"
coloured() { [ "$(green FBE3A6)" -gt 200 ]; }
within 30 coloured || fail "no row coloured for the battery alarm (pixels: $(green FBE3A6))"
echo "alarm logged and its row coloured: $(grep -c . "$work/alarms.csv") lines in alarms.csv"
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
within 60 find_views || fail "the views window did not open again at the next start"
echo "views window reopened at the next start"
stop

# A viewer that falls behind a flood loses packets: the window tells it, and
# the plot marks the losses along its top edge (#C02020).
printf '[Flood]\nEnabled=1\nRate=20000\n' >"$work/flood.ini"
ZEBDRV_NETWORK="$work/flood.ini" ZEBDRV_QUEUE_PACKETS=4 start 3
within 60 find_views || fail "the views window did not open under the flood"
marked() { [ "$(green C02020)" -gt 20 ]; }
within 60 marked || fail "no loss marked in the views window (red pixels: $(green C02020))"
echo "losses marked: $(green C02020) red pixels"
stop
ls "$TMP" | grep -q . && fail "driver copies left in TMP: $(ls "$TMP")"
echo "PASS"
