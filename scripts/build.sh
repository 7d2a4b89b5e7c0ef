#!/usr/bin/env bash
# Configures and builds one tree.
#   scripts/build.sh app        the programs only (library, driver, viewer, tools) in build/, as a
#                               user builds them: no tests, no benchmarks, warnings not errors
#   scripts/build.sh            release tree in build/ with every test and benchmark, warnings as errors
#   scripts/build.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer tree in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-release}
case "$kind" in
  app)     dir=build;      flags=(-DCMAKE_BUILD_TYPE=Release -DTELEMETRY_SANITIZE=OFF -DTELEMETRY_WERROR=OFF
                                  -DTELEMETRY_TESTS=OFF -DTELEMETRY_BENCH=OFF) ;;
  release) dir=build;      flags=(-DCMAKE_BUILD_TYPE=Release -DTELEMETRY_SANITIZE=OFF -DTELEMETRY_WERROR=ON
                                  -DTELEMETRY_TESTS=ON -DTELEMETRY_BENCH=ON) ;;
  asan)    dir=build-asan; flags=(-DCMAKE_BUILD_TYPE=Debug -DTELEMETRY_SANITIZE=ON -DTELEMETRY_WERROR=ON
                                  -DTELEMETRY_TESTS=ON -DTELEMETRY_BENCH=ON) ;;
  *) echo "usage: $0 [app|release|asan]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja "${flags[@]}" ${TELEMETRY_CMAKE_ARGS:-}
cmake --build "$dir" --parallel "$(nproc)"
