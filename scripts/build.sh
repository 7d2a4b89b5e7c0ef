#!/usr/bin/env bash
# Configures and builds one tree.
#   scripts/build.sh            release tree in build/
#   scripts/build.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer tree in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-release}
case "$kind" in
  release) dir=build;      flags=(-DCMAKE_BUILD_TYPE=Release -DTELEMETRY_SANITIZE=OFF) ;;
  asan)    dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DTELEMETRY_SANITIZE=ON) ;;
  *) echo "usage: $0 [release|asan]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja -DTELEMETRY_WERROR=ON "${flags[@]}" ${TELEMETRY_CMAKE_ARGS:-}
cmake --build "$dir" --parallel "$(nproc)"
