#!/usr/bin/env bash
# Redis key-browser and key-view pages against redis-cli on 1,000,000 keys.
set -euo pipefail
build=${1:-build/bench}
if ! command -v redis-server >/dev/null || ! command -v redis-cli >/dev/null; then
  echo "redis bench: redis-server/redis-cli not installed, skipped"
  exit 0
fi
"$build/bench/bench_redis" "${REDIS_BENCH_KEYS:-1000000}"
