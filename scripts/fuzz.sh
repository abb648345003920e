#!/usr/bin/env bash
# Builds the fuzz targets (clang, ASan+UBSan, libFuzzer) and runs each one for
# a bounded time from its seed corpus under fuzz/corpus/<target>/, which it
# leaves as it is (new inputs go to a scratch directory). A crash, a leak, a
# hang past FUZZ_TIMEOUT seconds, or memory past FUZZ_RSS_MB fails the run;
# libFuzzer keeps the input as crash-*, leak-*, timeout-* or oom-* in the
# scratch directory, and this script copies it to build/fuzz/findings/.
#
#   bash scripts/fuzz.sh [seconds per target, default 20] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
timeout_s=${FUZZ_TIMEOUT:-10}
rss_mb=${FUZZ_RSS_MB:-2048}
jobs=${FUZZ_BUILD_JOBS:-$(nproc)}

CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKELVRA_FUZZ=ON -DKELVRA_TESTS=OFF -DKELVRA_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzzers

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p build/fuzz/findings
failed=()
for t in "${targets[@]}"; do
  bin=build/fuzz/fuzz/${t}_fuzz
  [ -x "$bin" ] || { echo "no fuzz target $t"; exit 2; }
  work=$scratch/$t
  mkdir -p "$work/corpus" "$work/artifacts"
  dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=(-dict="fuzz/dict/$t.dict")
  echo "== $t: ${seconds}s"
  # The regression cases first, each on its own, so that a fault once found
  # fails here even when the fuzzing below does not reach it again.
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$bin" -timeout="$timeout_s" -rss_limit_mb="$rss_mb" "fuzz/corpus/$t"/* >"$work/replay.log" 2>&1; then
    tail -40 "$work/replay.log"
    failed+=("$t (corpus)")
    continue
  fi
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$bin" -max_total_time="$seconds" -timeout="$timeout_s" -rss_limit_mb="$rss_mb" -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" "${dict[@]}" "$work/corpus" "fuzz/corpus/$t" >"$work/fuzz.log" 2>&1; then
    tail -60 "$work/fuzz.log"
    cp "$work"/artifacts/* build/fuzz/findings/ 2>/dev/null || true
    failed+=("$t")
    continue
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$work/fuzz.log" | tr '\n' ' '
  echo
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]} (inputs in build/fuzz/findings/)"
  exit 1
fi
