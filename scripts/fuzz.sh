#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz/ and
# runs each for a while on its seed corpus.
#   scripts/fuzz.sh               every target, 20 s each
#   scripts/fuzz.sh 600 NAME...   the named targets, 600 s each
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTELEMETRY_SANITIZE=ON -DTELEMETRY_FUZZ=ON -DTELEMETRY_VIEWER=OFF \
  -DTELEMETRY_TESTS=OFF -DTELEMETRY_BENCH=OFF ${TELEMETRY_CMAKE_ARGS:-}
cmake --build build-fuzz --parallel "$(nproc)"

targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(find build-fuzz/bin -maxdepth 1 -name 'fuzz_*' -type f -executable -printf '%f\n' | sort)
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for t in "${targets[@]}"; do
  corpus=fuzz/corpus/${t#fuzz_}
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "== $t: ${seconds}s"
  build-fuzz/bin/"$t" -max_total_time="$seconds" -print_final_stats=1 "$work" 2>&1 | tail -n 12
  rm -rf "$work"
done
