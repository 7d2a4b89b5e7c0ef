#!/usr/bin/env bash
# Installs what is missing, builds, registers Telquin and starts the viewer
# on the simulated base station.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install.sh
scripts/build.sh release
bin=build/bin
"$bin/regsvr" "$bin/libTelquin.so"
if [ -x "$bin/Orvian" ]; then
  exec "$bin/Orvian"
else
  exec "$bin/telquin-demo"
fi
