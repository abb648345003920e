#!/usr/bin/env bash
# Builds the server (release) and runs it. Environment variables are passed on.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_TESTS=OFF -DKELVRA_BENCH=OFF >/dev/null
# kelvra-mcp beside it, where the settings screen's install probe finds it.
cmake --build build/release --target kelvra kelvra-mcp
# The driver agents' jar, into the agent directory under ~/.kelvra (or KELVRA_HOME).
if cmake --build build/release --target kelv_agent_jdbc 2>/dev/null; then
  home=${KELVRA_HOME:-$HOME/.kelvra}
  [ -d "$home" ] || mkdir -p -m 0700 "$home"
  cmake --install build/release --component agent >/dev/null
fi
exec build/release/src/server/kelvra
