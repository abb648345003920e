#!/usr/bin/env bash
# MySQL and PostgreSQL families: SELECT 1 on a session and 10,000 x 10 rows
# through POST /api/db/exec, against the client libraries in the same run.
# Usage: mypg_bench.sh BUILD_DIR
set -euo pipefail
build=${1:-build/bench}
"$build/bench/bench_mypg" "$build/src/server/kelvra"
