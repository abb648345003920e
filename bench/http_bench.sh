#!/usr/bin/env bash
# HTTP service benchmark: GET /api/health with keep-alive from wrk on loopback
# (requests per second and p99 latency, on all cores and with the server
# pinned to two cores), start-up time to the first answered request (median
# of many runs) and idle resident memory. Each figure is printed beside the
# same measurement of a minimal epoll HTTP server (bench_http_baseline).
# Usage: http_bench.sh BUILD_DIR
set -euo pipefail
build=${1:?build dir}
kelvra=$build/src/server/kelvra
baseline=$build/bench/bench_http_baseline
probe=$build/bench/bench_startup_probe
duration=${BENCH_DURATION:-10}
conns=${BENCH_CONNECTIONS:-64}
runs=${BENCH_STARTUP_RUNS:-30}

command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)"; exit 1; }

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

ncpu=$(nproc)
# Pinning: the server on cores 0,1; wrk on the next two when there are any.
if [ "$ncpu" -ge 4 ]; then server_pin="taskset -c 0,1"; wrk_pin="taskset -c 2,3"; else server_pin=""; wrk_pin=""; fi

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

wait_up() { for _ in $(seq 1 200); do curl -fs "http://127.0.0.1:$1/health" >/dev/null 2>&1 && return 0; sleep 0.05; done; return 1; }

# start NAME PIN -> sets port and pid
start() {
  local name=$1 pin=$2
  port=$(free_port)
  home=$(mktemp -d)
  if [ "$name" = kelvra ]; then
    HOME=$home KELVRA_ADDR=127.0.0.1:$port $pin "$kelvra" >/dev/null 2>&1 &
  else
    $pin "$baseline" "$port" 2 >/dev/null 2>&1 &
  fi
  pid=$!
  pids+=("$pid")
  wait_up "$port"
}

stop() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

# run_wrk PORT PIN -> "rps p99_ms"
run_wrk() {
  local out
  out=$($2 wrk -t2 -c"$conns" -d"${duration}s" --latency "http://127.0.0.1:$1/api/health")
  local rps p99
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub("us","",v); v=v/1000} else if (v ~ /ms$/) {sub("ms","",v)} else if (v ~ /s$/) {sub("s","",v); v=v*1000}; print v}')
  echo "$rps $p99"
}

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}' if b else 'n/a')" "$1" "$2"; }

echo "== HTTP: GET /api/health, keep-alive, wrk -t2 -c$conns -d${duration}s (cpus: $ncpu)"
for mode in all pinned; do
  if [ $mode = all ]; then spin=""; wpin=""; else spin=$server_pin; wpin=$wrk_pin; fi
  [ $mode = pinned ] && [ -z "$server_pin" ] && { echo "  (pinned run skipped: fewer than 4 cpus)"; continue; }
  start kelvra "$spin"; kpid=$pid; read -r k_rps k_p99 < <(run_wrk "$port" "$wpin"); stop "$kpid"
  start baseline "$spin"; bpid=$pid; read -r b_rps b_p99 < <(run_wrk "$port" "$wpin"); stop "$bpid"
  label=$([ $mode = all ] && echo "all cores" || echo "server on 2 cores")
  printf "  %-18s kelvra %10.0f req/s  p99 %7.2f ms | baseline %10.0f req/s  p99 %7.2f ms | ratio rps %s, p99 %s\n" \
    "$label" "$k_rps" "$k_p99" "$b_rps" "$b_p99" "$(ratio "$k_rps" "$b_rps")" "$(ratio "$k_p99" "$b_p99")"
done

echo "== Start-up to first answer (median of $runs runs) and idle RSS"
read -r k_start k_rss < <("$probe" "$runs" "$(free_port)" "$kelvra" | sed 's/[a-z_]*=//g')
read -r b_start b_rss < <("$probe" "$runs" "$(free_port)" "$baseline" "{port}" 2 | sed 's/[a-z_]*=//g')
printf "  start-up  kelvra %7.2f ms | baseline %7.2f ms | ratio %s\n" "$k_start" "$b_start" "$(ratio "$k_start" "$b_start")"
printf "  idle RSS  kelvra %7d kB | baseline %7d kB | ratio %s\n" "$k_rss" "$b_rss" "$(ratio "$k_rss" "$b_rss")"
