#!/usr/bin/env bash
# Orvian in a real window: starts the viewer under Xvfb on the simulated
# network, waits for its window, checks that tags arrive and the display
# moves, clicks a second tag and "Sleep Viewed", closes the window as a
# window manager would and checks config.ini. Skips (77) without Xvfb,
# xdotool or xauth. With ORVIAN_SCREENSHOT=FILE it also saves a picture of the
# window.
# Usage: mainfrm_xvfb_test.sh BIN-FOLDER
set -euo pipefail

bin=$(cd "${1:?usage: $0 BIN-FOLDER}" && pwd)
source "$(dirname "$0")/session_support.sh"
require_tools Xvfb xdotool xauth mcookie

sanitize_for_x
isolate_viewer
"$bin/regsvr" "$bin/libTelquin.so" >/dev/null

# Where the controls sit in the window, from the window's own layout code.
probe=$(QT_QPA_PLATFORM=offscreen "$bin/mainfrm_layout_probe" "$bin/Orvian.cjstyles")
at() { awk -v n="$1" '$1 == n { $1 = ""; print substr($0, 2) }' <<<"$probe"; }

start_xvfb 1024x768x24

QT_QPA_PLATFORM=xcb "$bin/Orvian" >"$work/orvian.log" 2>&1 &
orvian=$!

# A box titled with the program's name instead means start-up failed.
refused() { xdotool search --onlyvisible --name '^Orvian$' >/dev/null 2>&1; }
started() { find_main || refused || ! alive; }
within 120 started || fail "no viewer window appeared"
alive || fail "the viewer ended during start-up"
find_main || fail "the viewer showed a start-up failure box instead of its window"
within 60 viewing || fail "no tag was heard (title: $(title))"
first=$(title)
echo "window $main: $first"

# The first tag heard is viewed at once. Click the list's second row until
# a second tag is there to be viewed.
read -r x y <<<"$(at cbTagList.1)"
second_viewed() { viewing && [ "$(title)" != "$first" ]; }
click_second() {
  xdotool mousemove --window "$main" "$x" "$y" click 1
  within 3 second_viewed
}
within 60 click_second || fail "clicking the second tag did not view it (title: $(title))"
echo "clicked: $(title)"

# The value display moves with the viewed device: a later picture of it
# differs from the first.
if command -v import >/dev/null && command -v compare >/dev/null; then
  read -r dx dy dw dh <<<"$(at eLCD1.rect)"
  import -window "$main" -crop "${dw}x${dh}+${dx}+${dy}" "$work/a.png"
  moved() {
    import -window "$main" -crop "${dw}x${dh}+${dx}+${dy}" "$work/b.png"
    differing=$(compare -metric AE "$work/a.png" "$work/b.png" null: 2>&1 || true)
    [ "${differing%% *}" != "0" ]
  }
  within 60 moved || fail "the value display did not change in 60 s"
  echo "display moved: $differing pixels changed"
else
  echo "note: imagemagick missing, the display change is not checked"
fi

# The picture for the README: live values, before the device is put to sleep.
if [ -n "${ORVIAN_SCREENSHOT:-}" ]; then
  import -window "$main" "$ORVIAN_SCREENSHOT"
  echo "screenshot: $ORVIAN_SCREENSHOT"
fi

read -r x y <<<"$(at SleepByTag)"
xdotool mousemove --window "$main" "$x" "$y" click 1
if [ -n "${dw:-}" ]; then
  # The device goes to sleep with its next packet: its value stops moving
  # (the same picture 2.5 s apart), which the moving display above never did.
  still() {
    alive || return 0
    import -window "$main" -crop "${dw}x${dh}+${dx}+${dy}" "$work/c.png"
    sleep 2.5
    import -window "$main" -crop "${dw}x${dh}+${dx}+${dy}" "$work/d.png"
    changed=$(compare -metric AE "$work/c.png" "$work/d.png" null: 2>&1 || true)
    [ "${changed%% *}" = "0" ]
  }
  within 60 still || fail "the viewed device kept sending after Sleep Viewed ($changed pixels changed)"
  alive || fail "the viewer ended after Sleep Viewed"
  echo "the viewed device sleeps: its value stands still"
fi
alive || fail "the viewer ended after Sleep Viewed"

"$bin/x11_close_window" "$main" || fail "could not ask the window to close"
await_exit 60 "after its window was closed"

[ -f "$XDG_DATA_HOME/Orvian/config.ini" ] || fail "no config.ini"
config="$work/config.txt"
tr -d '\r' <"$XDG_DATA_HOME/Orvian/config.ini" >"$config"  # lines end in CR LF
grep -q '^Left=[0-9]' "$config" || fail "config.ini holds no window position"
grep -q '^Top=[0-9]' "$config" || fail "config.ini holds no window position"
grep -qx '0000=7' "$config" || fail "config.ini holds no places for 0000"
ls "$TMP" | grep -q . && fail "driver copies left in TMP: $(ls "$TMP")"
echo "PASS: config.ini:"
sed 's/^/  /' "$config"
