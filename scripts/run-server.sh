#!/usr/bin/env bash
# Builds the server (release) and runs it. Environment variables are passed on.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_TESTS=OFF -DKELVRA_BENCH=OFF >/dev/null
cmake --build build/release --target kelvra
exec build/release/src/server/kelvra
