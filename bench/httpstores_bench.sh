#!/usr/bin/env bash
# Elasticsearch and InfluxDB stores against curl on the same loopback answers.
set -euo pipefail
build=${1:-build/bench}
if ! command -v curl >/dev/null; then
  echo "httpstores bench: curl not installed, skipped"
  exit 0
fi
"$build/bench/bench_httpstores"
