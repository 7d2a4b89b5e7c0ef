#!/usr/bin/env bash
# The Devices window in a real window: starts Orvian under its own Xvfb on
# the simulated network with a tag catalogue naming two devices, clicks
# "Devices" in the main window, waits for the window "Devices" wholly on the
# screen, pairs the device that offers itself
# (00F1, ID 100F01) straight into configuration mode, reads its parameters,
# and finds them kept in the base station's file beside the catalogue's
# devices; closes the viewer as a
# window manager would and checks that config.ini remembers the window as
# open. Skips (77) without Xvfb, xdotool, xauth or ImageMagick's import. With
# ORVIAN_DEVICES_SCREENSHOT=FILE it also saves a picture of the window.
# Usage: devices_xvfb_test.sh BIN-FOLDER
set -euo pipefail

bin=$(cd "${1:?usage: $0 BIN-FOLDER}" && pwd)
source "$(dirname "$0")/session_support.sh"
require_tools Xvfb xdotool xauth mcookie import

sanitize_for_x
isolate_viewer
"$bin/regsvr" "$bin/libTelquin.so" >/dev/null
probe=$(QT_QPA_PLATFORM=offscreen "$bin/mainfrm_layout_probe" "$bin/Orvian.cjstyles")
at() { awk -v n="$1" '$1 == n { $1 = ""; print substr($0, 2) }' <<<"$probe"; }

# Two tags the catalogue ties to their devices' IDs.
cat >"$work/catalogue.ini" <<'INI'
[00A1]
Name=Supply temperature
Device=0x100A01
[00A3]
Name=Pump counter
Device=0x100A03
INI
export TELQUIN_CATALOGUE="$work/catalogue.ini"

start_xvfb 1366x768x24
QT_QPA_PLATFORM=xcb "$bin/Orvian" >"$work/orvian.log" 2>&1 &
orvian=$!
started() { find_main || ! alive; }
within 120 started || fail "no viewer window appeared"
alive || fail "the viewer ended during start-up"
within 60 viewing || fail "no tag was heard (title: $(title))"

devices=""
find_devices() {
  devices=$(xdotool search --onlyvisible --name '^Devices' 2>/dev/null | head -1)
  [ -n "$devices" ]
}
read -r x y <<<"$(at cbDevices)"
[ -n "$x" ] || fail "the layout probe does not place cbDevices: $probe"
opened() {
  xdotool mousemove --window "$main" "$x" "$y" click 1
  within 3 find_devices
}
within 30 opened || fail "clicking Devices did not open the Devices window"
echo "Devices window $devices opened by its button"

# Wholly on the screen.
eval "$(xdotool getwindowgeometry --shell "$devices")"
read -r sw sh < <(xdotool getdisplaygeometry)
[ "$X" -ge 0 ] && [ "$Y" -ge 0 ] && [ $((X + WIDTH)) -le "$sw" ] && [ $((Y + HEIGHT)) -le "$sh" ] ||
  fail "the Devices window is not wholly on the ${sw}x${sh} screen: ${WIDTH}x${HEIGHT} at $X,$Y"

# Its layout is the probe's when it has the probe's size.
read -r pw ph <<<"$(at devices.window)"
[ "$WIDTH" -eq "$pw" ] && [ "$HEIGHT" -eq "$ph" ] || fail "the Devices window is ${WIDTH}x${HEIGHT}, not ${pw}x${ph}"
click() {
  local cx cy
  read -r cx cy <<<"$(at "devices.$1")"
  xdotool mousemove --window "$devices" "$cx" "$cy" click 1
}

# Pairing, into configuration: kept in the base station's file at once.
store="$XDG_DATA_HOME/Orvian/devices-5A0001.ini"
paired() { grep -qs '^Tag=00F1' "$store"; }
click pairConfigure
click pairButton
within 30 paired || fail "pairing kept nothing in $store: $(cat "$store" 2>/dev/null)"
echo "paired: $(tr -d '\r' <"$store" | grep -m1 '^\[100F01\]')"
read_back() { grep -qs '^1=uint16:1000' "$store" && grep -qs '^6=binary:0AFF' "$store"; }
click_read() {
  click readAllButton
  within 5 read_back
}
within 30 click_read || fail "Read all kept no parameters in $store: $(cat "$store" 2>/dev/null)"
echo "parameters read: $(tr -d '\r' <"$store" | grep -c '^[0-9]=')"
tr -d '\r' <"$store" | grep -qx 'Devices=100A01,100A03,100F01' ||
  fail "the catalogue's devices are not kept beside the paired one: $(cat "$store")"
tr -d '\r' <"$store" | grep -qx 'Name=Supply temperature' || fail "the catalogue's name is not kept: $(cat "$store")"

if [ -n "${ORVIAN_DEVICES_SCREENSHOT:-}" ]; then
  sleep 2
  import -window "$devices" "$ORVIAN_DEVICES_SCREENSHOT"
  echo "screenshot: $ORVIAN_DEVICES_SCREENSHOT"
fi

"$bin/x11_close_window" "$main" || fail "could not ask the window to close"
await_exit 60 "after its window was closed"
config="$XDG_DATA_HOME/Orvian/config.ini"
tr -d '\r' <"$config" | grep -A6 '^\[Devices\]' | grep -qx 'Open=1' ||
  fail "config.ini does not keep the Devices window open: $(cat "$config")"
echo "PASS"
