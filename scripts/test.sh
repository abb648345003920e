#!/usr/bin/env bash
# Builds everything and runs every test: the whole suite (unit and integration
# tests against real servers that the tests start themselves), then the unit
# tests again under AddressSanitizer and UndefinedBehaviorSanitizer, and the
# HTTP-level integration tests against the service built with them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test

jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/test -j "$jobs"
status=0
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 600 || status=$?
# Tests that could not run here say so; list them so the output shows what ran.
skipped=$(grep -h '^\[  SKIPPED \]' build/test/Testing/Temporary/LastTest.log 2>/dev/null | grep -v ' tests\?, listed below' | sort -u || true)
if [ -n "$skipped" ]; then
  echo "Skipped test cases:"
  echo "$skipped"
fi
[ "$status" -eq 0 ] || exit "$status"

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVRA_SANITIZE=ON -DKELVRA_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs" --target unit_tests kelvra
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" -L unit
# The HTTP-level tests (those that drive the binary) once more, against the
# service built with the sanitizers: a report ends the service, which fails them.
KELVRA_BINARY="$PWD/build/asan/src/server/kelvra" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/test --output-on-failure -j "$jobs" -L integration -E '^(db_|redis_workbench_)'
