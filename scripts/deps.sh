#!/usr/bin/env bash
# Installs the Debian packages that the build (deps.sh build) or the build and
# the test suite (deps.sh test) need, when they are missing. Uses sudo when not
# run as root.
set -euo pipefail

mode=${1:-build}

build_pkgs=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libsqlite3-dev libre2-dev libpq-dev libmariadb-dev libssh-dev
  libcurl4-openssl-dev libzip-dev libsecret-1-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev libkainjow-mustache-dev freetds-dev
  googletest libgtest-dev libgmock-dev
  openjdk-17-jdk-headless libgoogle-gson-java libzookeeper-java
)
test_pkgs=(
  sqlite3 python3 curl wrk procps util-linux openssl clang
  postgresql-15 postgresql-client-15
  mariadb-server mariadb-client
  redis-server redis-sentinel redis-tools
  openssh-server openssh-client
  zookeeper libslf4j-java libpostgresql-jdbc-java libxerial-sqlite-jdbc-java
  gnome-keyring dbus libsecret-tools
)

pkgs=("${build_pkgs[@]}")
if [ "$mode" = test ]; then
  pkgs+=("${test_pkgs[@]}")
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

# The browser tests: Chromium, a CJK font and Node.js with the packages locked
# in tests/browser. They skip when Chromium cannot be installed, so a failure
# to install it does not stop the suite.
browser_deps() {
  local want=()
  installed chromium || want+=(chromium)
  installed fonts-wqy-microhei || want+=(fonts-wqy-microhei)
  command -v node >/dev/null 2>&1 || want+=(nodejs)
  command -v npm >/dev/null 2>&1 || want+=(npm)
  if [ ${#want[@]} -gt 0 ]; then
    echo "installing for the browser tests: ${want[*]}"
    $SUDO apt-get update -qq || true
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${want[@]}" ||
      echo "could not install ${want[*]}: the browser tests will be skipped"
  fi
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
  if command -v npm >/dev/null 2>&1 && [ ! -d "$dir/node_modules/playwright-core" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error) ||
      echo "npm ci failed in tests/browser: the browser tests will fail"
  fi
}

# The MCP clients (the official inspector and TypeScript SDK) locked in
# tests/mcp. When npm cannot install them, the reason is left in
# tests/mcp/.npm-unavailable and the tests that drive them are skipped.
mcp_client_deps() {
  local dir
  dir="$(cd "$(dirname "$0")/.." && pwd)/tests/mcp"
  if [ -d "$dir/node_modules/@modelcontextprotocol/inspector" ] && [ -d "$dir/node_modules/@modelcontextprotocol/sdk" ]; then
    rm -f "$dir/.npm-unavailable"
    return 0
  fi
  if ! command -v npm >/dev/null 2>&1; then
    echo "npm is not installed" >"$dir/.npm-unavailable"
    echo "npm missing: the MCP client tests will be skipped"
    return 0
  fi
  local log
  if log=$(cd "$dir" && npm ci --no-audit --no-fund --loglevel=error 2>&1); then
    rm -f "$dir/.npm-unavailable"
  else
    printf 'npm ci failed in tests/mcp: %s\n' "$(printf '%s' "$log" | tail -n 3)" >"$dir/.npm-unavailable"
    echo "npm ci failed in tests/mcp: the MCP client tests will be skipped"
  fi
}

missing=()
for p in "${pkgs[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  if [ "$mode" = test ]; then browser_deps; mcp_client_deps; fi
  exit 0
fi

# Package scripts would otherwise start the packaged services (MariaDB on 3306,
# sshd on 22); the tests start their own servers on loopback ports.
made_policy=
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  made_policy=1
fi

echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"

if [ -n "$made_policy" ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi

if [ "$mode" = test ]; then browser_deps; mcp_client_deps; fi
