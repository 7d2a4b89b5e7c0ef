#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Skips what is already there; runs apt-get update at most once.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libglib2.0-dev                      # thread message queue (GLib main context)
  qt6-base-dev qt6-base-dev-tools     # viewer and LCD controls (Widgets, Test)
  qt6-qpa-plugins                     # offscreen platform for headless tests
  qt6-svg-dev                         # the trend plot exports what it shows as SVG (QSvgGenerator)
  libgl-dev                           # Qt6Gui's CMake config requires OpenGL headers
  fonts-dejavu-core                   # a real font so offscreen rendering has metrics
  libgtest-dev libgmock-dev           # tests for platform, library, driver
  libbenchmark-dev                    # bench/
  xdg-utils                           # "Open" of the last log file
  locales                             # a decimal-comma locale for the separator tests
  fonts-liberation                    # Arial's metrics for the viewer's Arial and MS Sans Serif
  xvfb xauth x11-utils xdotool        # the viewer's real-window test under a virtual display
  imagemagick                         # screenshots of the viewer (scripts/screenshot.sh)
  clang libclang-rt-14-dev            # fuzz/: libFuzzer and the sanitizer runtimes for clang
  python3 python3-pytest              # the Python automation client and its tests
  python3-setuptools python3-pip      # pip install --no-build-isolation of the Python client, offline
  python3-mypy                        # the Python client's type hints, checked in its tests
  python3-pandas                      # the monitor's CSV read back as users read it, pd.read_csv defaults
  python3-jinja2                      # Home Assistant's value templates rendered in the discovery tests
  nlohmann-json3-dev                  # the monitor reads MQTT command payloads (JSON) with a kept parser
  lintian                             # the package test checks the .deb with Debian's rules
  appstream                           # the install test validates the AppStream description
  libmosquitto-dev                    # mqtt/: stations on other machines through an MQTT broker
  zlib1g-dev                          # recordings: a CRC-32 per record shows damage
  mosquitto openssl                   # the station tests' own broker, its password file and TLS CA
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update
  $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Tests of the user's decimal separator need a locale that writes ",".
if ! locale -a 2>/dev/null | grep -i '^de_DE\.utf-\?8$' >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
