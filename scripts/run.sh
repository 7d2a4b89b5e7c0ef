#!/usr/bin/env bash
# Installs what is missing, builds, registers Telquin and starts the viewer
# on the simulated base station. Without a display it runs the headless
# monitor instead.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install.sh
scripts/build.sh app
bin=build/bin
"$bin/regsvr" "$bin/libTelquin.so"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); running the headless monitor instead of Orvian"
  if [ -x "$bin/telquin-monitor" ]; then
    exec "$bin/telquin-monitor" --seconds 10
  fi
  exec "$bin/telquin-demo"
fi
if [ -x "$bin/Orvian" ]; then
  exec "$bin/Orvian"
else
  exec "$bin/telquin-demo"
fi
