#!/usr/bin/env bash
# SSH tunnel throughput (100 MB) and round-trip latency (1 byte, SELECT 1 over
# TLS on PostgreSQL) against the OpenSSH client's own ssh -L through the same
# sshd in the same run. Needs root (sshd switches to a test user).
#
# Usage: bench/ssh_bench.sh [build-dir]   (default build/bench-ssh, RelWithDebInfo (-O2), tests on for the fixtures)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/bench-ssh}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVRA_TESTS=ON -DKELVRA_BENCH=ON >/dev/null
cmake --build "$BUILD" --target bench_ssh >/dev/null
"$BUILD/bench/bench_ssh"
