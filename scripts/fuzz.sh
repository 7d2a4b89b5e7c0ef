#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) in build-fuzz/ and
# runs each for a while on its seed corpus. Exits non-zero when a target
# finds a crash, a leak or a broken promise (its input is kept in
# build-fuzz/findings/<target>/ and the log's tail is shown).
#   scripts/fuzz.sh               every target, 20 s each
#   scripts/fuzz.sh 600 NAME...   the named targets, 600 s each
# Inputs that find new paths are added to a working copy of the corpus, not
# to fuzz/corpus/; merge good ones by hand when they are worth keeping.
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
  mapfile -t targets < <(grep -v '^$' build-fuzz/fuzz-targets.txt | sort)
fi
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets were built" >&2
  exit 1
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for t in "${targets[@]}"; do
  if [ ! -x "build-fuzz/bin/$t" ]; then
    echo "== $t: no such target" >&2
    failed+=("$t")
    continue
  fi
  corpus=fuzz/corpus/${t#fuzz_}
  work=$(mktemp -d)
  findings=build-fuzz/findings/$t
  mkdir -p "$findings"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "== $t: ${seconds}s"
  # The status is the fuzzer's own: no pipe in between.
  status=0
  build-fuzz/bin/"$t" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" >"$work.log" 2>&1 || status=$?
  tail -n 30 "$work.log"
  if ((status != 0)); then
    echo "== $t FAILED (exit $status); inputs kept in $findings/" >&2
    failed+=("$t")
  fi
  rm -rf "$work" "$work.log"
done

if ((${#failed[@]})); then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi
