#!/usr/bin/env bash
# Makes docs/orvian.png: a picture of the running viewer, taken by the
# real-window test under Xvfb on the simulated network (after it has clicked
# a tag and seen its value move); and docs/orvian-views.png, the trend and
# tags window, taken by its own real-window test; and docs/orvian-devices.png,
# the Devices window after pairing and reading a device, likewise.
#   scripts/screenshot.sh [BIN-FOLDER]   (default build/bin, built if missing)
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${1:-build/bin}
if [ ! -x "$bin/Orvian" ] || [ ! -x "$bin/mainfrm_layout_probe" ]; then
  scripts/build.sh release
  bin=build/bin
fi
mkdir -p docs
ORVIAN_SCREENSHOT="$PWD/docs/orvian.png" tests/viewer/mainfrm_xvfb_test.sh "$bin"
ORVIAN_VIEWS_SCREENSHOT="$PWD/docs/orvian-views.png" tests/viewer/views_xvfb_test.sh "$bin"
ORVIAN_DEVICES_SCREENSHOT="$PWD/docs/orvian-devices.png" tests/viewer/devices_xvfb_test.sh "$bin"
echo "screenshot.sh: docs/orvian.png, docs/orvian-views.png and docs/orvian-devices.png written"
