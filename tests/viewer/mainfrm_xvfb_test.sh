#!/usr/bin/env bash
# Orvian in a real window: starts the viewer under Xvfb on the simulated
# network, waits for its window, checks that tags arrive and the display
# moves, clicks a second tag and "Sleep Viewed", closes the window as a
# window manager would and checks config.ini. Skips (77) without Xvfb or
# xdotool. With ORVIAN_SCREENSHOT=FILE it also saves a picture of the window.
# Usage: mainfrm_xvfb_test.sh BIN-FOLDER
set -euo pipefail

bin=$(cd "${1:?usage: $0 BIN-FOLDER}" && pwd)
for tool in Xvfb xdotool xauth mcookie; do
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
  [ -f "$work/orvian.log" ] && sed 's/^/  orvian: /' "$work/orvian.log"
  exit 1
}
# Polls a condition until it holds or $1 seconds of wall time have passed.
# The deadlines are generous: on a busy machine under the sanitizers the
# viewer takes many times longer to start than on an idle one.
within() {
  local deadline=$((SECONDS + $1))
  shift
  while :; do
    if "$@"; then return 0; fi
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

# Under the sanitizers: the keyboard library of X reads a reply with strndup
# past its end, which strict string checks report; leaks of system libraries
# are suppressed as in every test, with those Qt's D-Bus thread leaves behind
# on a real display (full stacks, so that the suppression sees the library).
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}strict_string_checks=0"
{ cat "$(cd "$(dirname "$0")/.." && pwd)/lsan.supp"; echo "leak:libQt6DBus"; } >"$work/lsan.supp"
export LSAN_OPTIONS="suppressions=$work/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0"

export COM_REGISTRY="$work/registry.ini" TMP="$work/tmp" XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/run"
unset SystemRoot ZEBDRV_USB_ABSENT
mkdir -p "$TMP" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
"$bin/regsvr" "$bin/libTelquin.so" >/dev/null

# Where the controls sit in the window, from the window's own layout code.
probe=$(QT_QPA_PLATFORM=offscreen "$bin/mainfrm_layout_probe" "$bin/Orvian.cjstyles")
at() { awk -v n="$1" '$1 == n { $1 = ""; print substr($0, 2) }' <<<"$probe"; }

# A server of our own: Xvfb picks a free display itself and names it on fd 3
# once it listens, and admits only clients holding this test's cookie, so
# neither another X server on the machine nor a display taken meanwhile can
# stand in for it. No reset when the last client goes: the probes below
# connect and leave before the viewer comes.
cookie=$(mcookie)
export XAUTHORITY="$work/xauthority"
: >"$XAUTHORITY"
: >"$work/server.auth"
xauth -q -f "$work/server.auth" add :0 . "$cookie"
Xvfb -displayfd 3 -auth "$work/server.auth" -noreset -nolisten tcp -screen 0 1024x768x24 -dpi 96 \
  3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
has_display() { grep -q '^[0-9][0-9]*$' "$work/display" || ! kill -0 "$xvfb" 2>/dev/null; }
within 60 has_display && kill -0 "$xvfb" 2>/dev/null || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }
export DISPLAY=":$(head -1 "$work/display")"
xauth -q add "$DISPLAY" . "$cookie"
answers() { xdpyinfo >/dev/null 2>&1; }
within 60 answers || { cat "$work/xvfb.log"; fail "Xvfb on $DISPLAY does not answer"; }

QT_QPA_PLATFORM=xcb "$bin/Orvian" >"$work/orvian.log" 2>&1 &
orvian=$!

window=""
find_window() {
  window=$(xdotool search --onlyvisible --name '^Zeb Data Provider Viewer' 2>/dev/null | head -1)
  [ -n "$window" ]
}
# A box titled with the program's name instead means start-up failed.
refused() { xdotool search --onlyvisible --name '^Orvian$' >/dev/null 2>&1; }
alive() { kill -0 "$orvian" 2>/dev/null; }
started() { find_window || refused || ! alive; }
within 120 started || fail "no viewer window appeared"
alive || fail "the viewer ended during start-up"
find_window || fail "the viewer showed a start-up failure box instead of its window"
title() { xdotool getwindowname "$window" 2>/dev/null; }
viewing() { [[ "$(title)" =~ \ -\ [0-9A-F]{4}$ ]]; }
within 60 viewing || fail "no tag was heard (title: $(title))"
first=$(title)
echo "window $window: $first"

# The first tag heard is viewed at once. Click the list's second row until
# a second tag is there to be viewed.
read -r x y <<<"$(at cbTagList.1)"
second_viewed() { viewing && [ "$(title)" != "$first" ]; }
click_second() {
  xdotool mousemove --window "$window" "$x" "$y" click 1
  within 3 second_viewed
}
within 60 click_second || fail "clicking the second tag did not view it (title: $(title))"
echo "clicked: $(title)"

# The value display moves with the viewed device: a later picture of it
# differs from the first.
if command -v import >/dev/null && command -v compare >/dev/null; then
  read -r dx dy dw dh <<<"$(at eLCD1.rect)"
  import -window "$window" -crop "${dw}x${dh}+${dx}+${dy}" "$work/a.png"
  moved() {
    import -window "$window" -crop "${dw}x${dh}+${dx}+${dy}" "$work/b.png"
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
  import -window "$window" "$ORVIAN_SCREENSHOT"
  echo "screenshot: $ORVIAN_SCREENSHOT"
fi

read -r x y <<<"$(at SleepByTag)"
xdotool mousemove --window "$window" "$x" "$y" click 1
if [ -n "${dw:-}" ]; then
  # The device goes to sleep with its next packet: its value stops moving
  # (the same picture 2.5 s apart), which the moving display above never did.
  still() {
    alive || return 0
    import -window "$window" -crop "${dw}x${dh}+${dx}+${dy}" "$work/c.png"
    sleep 2.5
    import -window "$window" -crop "${dw}x${dh}+${dx}+${dy}" "$work/d.png"
    changed=$(compare -metric AE "$work/c.png" "$work/d.png" null: 2>&1 || true)
    [ "${changed%% *}" = "0" ]
  }
  within 60 still || fail "the viewed device kept sending after Sleep Viewed ($changed pixels changed)"
  alive || fail "the viewer ended after Sleep Viewed"
  echo "the viewed device sleeps: its value stands still"
fi
alive || fail "the viewer ended after Sleep Viewed"

"$bin/x11_close_window" "$window" || fail "could not ask the window to close"
ended() { ! kill -0 "$orvian" 2>/dev/null; }
within 60 ended || fail "the viewer did not end after its window was closed"
status=0
wait "$orvian" || status=$?
orvian=""
[ "$status" -eq 0 ] || fail "the viewer ended with status $status"

[ -f "$XDG_DATA_HOME/Orvian/config.ini" ] || fail "no config.ini"
config="$work/config.txt"
tr -d '\r' <"$XDG_DATA_HOME/Orvian/config.ini" >"$config"  # lines end in CR LF
grep -q '^Left=[0-9]' "$config" || fail "config.ini holds no window position"
grep -q '^Top=[0-9]' "$config" || fail "config.ini holds no window position"
grep -qx '0000=7' "$config" || fail "config.ini holds no places for 0000"
ls "$TMP" | grep -q . && fail "driver copies left in TMP: $(ls "$TMP")"
echo "PASS: config.ini:"
sed 's/^/  /' "$config"
