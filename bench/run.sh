#!/usr/bin/env bash
# Runs every benchmark: builds a Release tree, then each bench script, each
# printing its figures beside a baseline measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_TESTS=OFF -DKELVRA_BENCH=ON >/dev/null
cmake --build "$build" --target kelvra bench_http_baseline bench_startup_probe
bash bench/http_bench.sh "$build"
cmake --build "$build" --target bench_guard
"$build/bench/bench_guard"
cmake --build "$build" --target bench_redis
bash bench/redis_bench.sh "$build"
bash bench/ssh_bench.sh
cmake --build "$build" --target kelvra bench_sqlite
"$build/bench/bench_sqlite" "$build/src/server/kelvra"
cmake --build "$build" --target kelvra bench_mypg
bash bench/mypg_bench.sh "$build"
cmake --build "$build" --target kelvra bench_paging
"$build/bench/bench_paging" "$build/src/server/kelvra"
bash bench/export_bench.sh "$build"
cmake --build "$build" --target bench_httpstores
bash bench/httpstores_bench.sh "$build"
if cmake --build "$build" --target bench_agent 2>/dev/null; then
  "$build/bench/bench_agent"
else
  echo "agent bench: skipped (no JDK: the agent jar is not built)"
fi
cmake --build "$build" --target bench_ai
"$build/bench/bench_ai"
