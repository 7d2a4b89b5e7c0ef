#!/usr/bin/env bash
# Installs what is missing, builds the Release tree (warnings as errors at
# -O3) and the sanitizer tree, runs every test, then each fuzz target briefly.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install.sh
scripts/build.sh release
scripts/build.sh asan

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A hang fails: every test has a time limit (its own TIMEOUT, else 300 s).
ctest --test-dir build-asan --output-on-failure --parallel "$(nproc)" --timeout 300 "$@"

# Every fuzz target for a short while on its seed corpus; a crash fails CI.
scripts/fuzz.sh 15

# Installed like a user has it: a temporary prefix, then the Debian package in
# this machine (installed, run, removed), all from the release tree.
tests/install/install_test.sh build
TELEMETRY_BIN=build/bin PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python
scripts/package.sh
tests/install/deb_test.sh build/telquin_*.deb
