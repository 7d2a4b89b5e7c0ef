#!/usr/bin/env bash
# Makes the trend plot's pictures for the README from the real program under
# its own Xvfb: docs/orvian-plot-readout.png (the simulated network, two
# units on two axes, the mouse over the plot showing its readout) and
# docs/orvian-plot-replay.png (a recording of that network replayed, then
# zoomed and panned back by the mouse). Needs Xvfb, xdotool and ImageMagick.
#   scripts/plot_screenshots.sh [BIN-FOLDER]   (default build/bin)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(cd "${1:-build/bin}" && pwd)
docs=$PWD/docs
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
export COM_REGISTRY="$work/registry.ini" TMP="$work/tmp" XDG_DATA_HOME="$work/data" HOME="$work/home"
export XDG_RUNTIME_DIR="$work/run" QT_QPA_PLATFORM=xcb
mkdir -p "$TMP" "$HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME/Orvian" && chmod 700 "$XDG_RUNTIME_DIR"
"$bin/regsvr" "$bin/libTelquin.so" >/dev/null

# Units for two of the simulated tags, so the plot has an axis for each.
cat >"$work/catalogue.ini" <<'INI'
[00A1]
Name=Supply temperature
Unit=°C
Places=2
Low=16
High=24
[00A3]
Name=Pulses
Unit=counts
Places=0
INI
export TELQUIN_CATALOGUE="$work/catalogue.ini"

display=:77
Xvfb $display -screen 0 1366x768x24 -nolisten tcp >/dev/null 2>&1 &
sleep 2
export DISPLAY=$display

# The window opens with the main window, 00A3 checked beside the viewed 00A1.
views_settings() {
  cat >"$XDG_DATA_HOME/Orvian/config.ini" <<INI
[Views]
Open=1
Plotted=00A3
Span=$1
INI
}
views_window() { xdotool search --onlyvisible --name '^Trend and tags$' | head -1; }
plot_point() {  # x y of a share of the window's plot width, in screen coordinates
  eval "$(xdotool getwindowgeometry --shell "$1")"
  echo $((X + WIDTH * $2 / 100)) $((Y + HEIGHT * $3 / 100))
}

views_settings 60
"$bin/Orvian" >"$work/orvian.log" 2>&1 &
viewer=$!
for _ in $(seq 60); do [ -n "$(views_window)" ] && break; sleep 1; done
sleep 70  # a minute of the network
win=$(views_window)
read -r x y < <(plot_point "$win" 62 30)
xdotool mousemove "$x" "$y"
sleep 1.5
import -window "$win" "$docs/orvian-plot-readout.png"
kill "$viewer"; wait "$viewer" 2>/dev/null || true

# A recording of the same network, replayed as fast as it goes, then taken
# back by the mouse: two notches of the wheel in, a drag to the right.
ZEBDRV_RECORD="$work/plant.tqrec" "$bin/telquin-monitor" --seconds 90 >/dev/null 2>&1 || true
views_settings 60
ZEBDRV_REPLAY="$work/plant.tqrec" ZEBDRV_REPLAY_SPEED=0 "$bin/Orvian" >"$work/replay.log" 2>&1 &
viewer=$!
for _ in $(seq 60); do [ -n "$(views_window)" ] && break; sleep 1; done
sleep 8
win=$(views_window)
read -r x y < <(plot_point "$win" 50 30)
xdotool mousemove "$x" "$y" click 4 click 4
sleep 0.5
xdotool mousedown 1 mousemove $((x + 150)) "$y" sleep 0.3 mousemove $((x + 300)) "$y" mouseup 1
sleep 0.5
read -r x y < <(plot_point "$win" 40 32)
xdotool mousemove "$x" "$y"
sleep 1.5
import -window "$win" "$docs/orvian-plot-replay.png"
kill "$viewer"; wait "$viewer" 2>/dev/null || true
echo "plot_screenshots.sh: docs/orvian-plot-readout.png and docs/orvian-plot-replay.png written"
