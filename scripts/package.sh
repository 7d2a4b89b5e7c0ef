#!/usr/bin/env bash
# Builds the Debian package from the release tree: build/telquin_<version>_<arch>.deb.
# Install it with `sudo apt-get install ./build/telquin_*.deb`.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/build.sh release
rm -f build/telquin_*.deb
(cd build && cpack -G DEB)
ls build/telquin_*.deb
