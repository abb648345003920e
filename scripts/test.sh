#!/usr/bin/env bash
# Builds everything and runs every test: the README's run command as a new
# user runs it, the whole suite (unit and integration tests against real
# servers that the tests start themselves) in the same release tree, then the
# unit tests again under AddressSanitizer and UndefinedBehaviorSanitizer and
# the HTTP-level integration tests against the service built with them, the
# tests of concurrent code under ThreadSanitizer, built with clang and its
# thread-safety analysis (-Wthread-safety -Werror), and the fuzz targets for a
# bounded time each. No benchmark is built. Each stage prints its time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test

stage_start=$(date +%s)
# Prints the time the stage that just ended took.
stage_done() {
  local now
  now=$(date +%s)
  echo "== stage: $1: $((now - stage_start)) s"
  stage_start=$now
}

# `bash scripts/run-server.sh` from the checkout, on a free loopback port and
# with a HOME of its own, until GET /health answers; then the server is
# stopped. Its release build is incremental, and compiles come from the
# compiler cache of the user running the tests when there is one.
smoke_run_server() {
  local home port log pid cache health="" want='{"ok":true,"service":"kelvra","version":"0.1.0"}'
  home=$(mktemp -d)
  log=$home/run-server.log
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cache=$(ccache -k cache_dir 2>/dev/null || true)
  echo "run-server.sh smoke: 127.0.0.1:$port"
  # Its own session, so that a build still running when this gives up is
  # stopped with it.
  env KELVRA_ADDR="127.0.0.1:$port" HOME="$home" ${cache:+CCACHE_DIR="$cache"} \
    setsid bash scripts/run-server.sh >"$log" 2>&1 </dev/null &
  pid=$!
  for _ in $(seq 1200); do
    health=$(curl -s --max-time 2 "http://127.0.0.1:$port/health" || true)
    [ -n "$health" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  kill -- -"$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ "$health" != "$want" ]; then
    echo "run-server.sh smoke failed: /health answered '$health'; its output:"
    cat "$log"
    rm -rf "$home"
    return 1
  fi
  echo "run-server.sh smoke: /health answered $health"
  rm -rf "$home"
}
smoke_run_server
stage_done "run-server.sh smoke (the release tree's service)"

jobs=$(nproc)
# The suite builds in the release tree the run command has just built: the
# service and its libraries compile once, only the tests are added.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_TESTS=ON -DKELVRA_BENCH=OFF >/dev/null
cmake --build build/release -j "$jobs"
stage_done "suite build"
status=0
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 600 || status=$?
# Tests that could not run here say so; list them so the output shows what ran.
skipped=$(grep -h '^\[  SKIPPED \]' build/release/Testing/Temporary/LastTest.log 2>/dev/null | grep -v ' tests\?, listed below' | sort -u || true)
if [ -n "$skipped" ]; then
  echo "Skipped test cases:"
  echo "$skipped"
fi
[ "$status" -eq 0 ] || exit "$status"
stage_done "suite run"

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVRA_SANITIZE=ON -DKELVRA_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs" --target unit_tests kelvra kelvra-mcp
stage_done "ASan+UBSan build (unit tests, the service and kelvra-mcp)"
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -L unit
# The HTTP-level tests (those that drive the binary) once more, against the
# service and kelvra-mcp built with the sanitizers: a report ends the
# process, which fails them.
# ASan keeps up to 256 MB of freed memory back to catch late uses; a quarter
# of a gigabyte that fills during a run would pass for growth in the tests that
# check the service's memory stays flat, so the HTTP tests keep 32 MB of it.
KELVRA_BINARY="$PWD/build/asan/src/server/kelvra" KELVRA_MCP_BINARY="$PWD/build/asan/src/server/kelvra-mcp" \
  ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=32 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/release --output-on-failure -j "$jobs" -L integration -E '^(db_|redis_workbench_|agent_java_|ai_keystore_|aitools_runtime_)'
stage_done "ASan+UBSan run"

# ThreadSanitizer with clang, whose thread-safety analysis (-Wthread-safety,
# errors like every warning) checks every lock annotation: the tests of
# concurrent code, and both executables so that every library is compiled.
CC=clang CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DKELVRA_TSAN=ON -DKELVRA_BENCH=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target concurrent_tests kelvra kelvra-mcp
stage_done "TSan build (clang, -Wthread-safety)"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L concurrent --timeout 600
stage_done "TSan run"

# The fuzz targets (clang, libFuzzer, ASan+UBSan), each for a bounded time from
# its seed corpus, where the inputs of faults found so far stay as regression
# cases.
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
stage_done "fuzz targets"
