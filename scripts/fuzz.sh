#!/usr/bin/env bash
# Builds the fuzz targets (clang, ASan+UBSan, libFuzzer) and runs each one for
# a bounded time, starting from its seed corpus under fuzz/corpus/<target>/
# (which it only reads: new inputs go to a scratch directory). The seeds run
# first, so a fault once found and kept there fails at once. A crash, a
# failed check, a leak, an input running past FUZZ_TIMEOUT seconds or memory
# past FUZZ_RSS_MB fails the run; the input that did it is copied to
# build/fuzz/findings/.
#
#   bash scripts/fuzz.sh [seconds per target, default 20] [target ...]
#
# Targets run, and the build runs, FUZZ_JOBS at a time (default: the number
# of processors).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
jobs=${FUZZ_JOBS:-$(nproc)}

if ! command -v clang++-14 >/dev/null 2>&1; then
  echo "clang++-14 is missing: bash scripts/deps.sh test installs it" >&2
  exit 2
fi
# -O1 with line tables only: the usual trade for fuzzing (fast enough to run,
# quick to build on two cores, stack traces with lines); assertions stay on.
flags="-O1 -gline-tables-only"
CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Fuzz \
  -DCMAKE_C_FLAGS_FUZZ="$flags" -DCMAKE_CXX_FLAGS_FUZZ="$flags" \
  -DKELVRA_FUZZ=ON -DKELVRA_TESTS=OFF -DKELVRA_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzzers

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi
for t in "${targets[@]}"; do
  [ -x "build/fuzz/fuzz/${t}_fuzz" ] || { echo "no fuzz target $t" >&2; exit 2; }
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export scratch seconds
export FUZZ_TIMEOUT=${FUZZ_TIMEOUT:-10} FUZZ_RSS_MB=${FUZZ_RSS_MB:-2048}
# One target: its log and outcome go to the scratch directory.
run_one() {
  local t=$1 work=$scratch/$1 dict=()
  mkdir -p "$work/corpus" "$work/artifacts"
  case $t in
    sqlsplit | sqllex | danger | readonly) dict=(-dict=fuzz/dict/sql.dict) ;;
    resp) dict=(-dict=fuzz/dict/resp.dict) ;;
    http_head) dict=(-dict=fuzz/dict/http.dict) ;;
    mcp) dict=(-dict=fuzz/dict/mcp.dict) ;;
  esac
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "build/fuzz/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout="$FUZZ_TIMEOUT" -rss_limit_mb="$FUZZ_RSS_MB" \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" "${dict[@]}" "$work/corpus" "fuzz/corpus/$t" \
      >"$work/log" 2>&1; then
    echo ok >"$work/outcome"
  else
    echo failed >"$work/outcome"
  fi
}
export -f run_one
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'

mkdir -p build/fuzz/findings
failed=()
for t in "${targets[@]}"; do
  work=$scratch/$t
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  if [ "$(cat "$work/outcome")" = ok ]; then
    echo "fuzz $t: ${runs:-?} inputs in ${seconds}s"
  else
    echo "fuzz $t: FAILED"
    grep -v '^#[0-9]' "$work/log" | tail -40
    cp "$work"/artifacts/* build/fuzz/findings/ 2>/dev/null || true
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets that failed: ${failed[*]} (their inputs are in build/fuzz/findings/)"
  exit 1
fi
