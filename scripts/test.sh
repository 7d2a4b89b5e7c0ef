#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer tree and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install.sh
scripts/build.sh asan

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build-asan --output-on-failure --parallel "$(nproc)" "$@"

# Installed like a user has it: a temporary prefix, then the Debian package in
# this machine (installed, run, removed), all from the release tree.
scripts/build.sh release
tests/install/install_test.sh build
TELEMETRY_BIN=build/bin PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
scripts/package.sh
tests/install/deb_test.sh build/telquin_*.deb
