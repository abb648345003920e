#!/usr/bin/env bash
# Export throughput and memory: 500,000 rows x 6 columns (int8, text, numeric,
# timestamptz, boolean, nullable text) through POST /api/db/export, against
# the native command-line client reading the same query in the same run:
#   PostgreSQL: psql \copy (SELECT ...) TO STDOUT WITH CSV
#   MariaDB:    mariadb --batch -e "SELECT ..."
#   SQLite:     sqlite3 -csv
# Prints the seconds of each (best of RUNS), the ratio client_time/kelvra_time
# (1.0 = as fast as the native client) and the growth of the server's peak
# resident memory during the exports.
#
# Usage: bench/export_bench.sh [build-dir]
#   With a build dir (as bench/run.sh passes it), kelvra is built there as
#   configured; without one, a Release tree build/bench-export is configured.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-}
RUNS=${RUNS:-3}
ONLY=${ONLY:-postgres,mariadb,sqlite}  # which stores to measure
ROWS=${ROWS:-500000}

if [ -z "$BUILD" ]; then
  BUILD=build/bench-export
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_TESTS=OFF -DCMAKE_CXX_FLAGS=-Wno-restrict >/dev/null
fi
cmake --build "$BUILD" --target kelvra >/dev/null
KELVRA="$ROOT/$BUILD/src/server/kelvra"

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }
now() { date +%s.%N; }
T=$(mktemp -d /tmp/kexpb.XXXXXX)
chmod 755 "$T"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$T"
}
trap cleanup EXIT

# ---- kelvra ----------------------------------------------------------------
KPORT=$(free_port)
mkdir -p "$T/home"
HOME="$T/home" TZ=UTC KELVRA_ADDR="127.0.0.1:$KPORT" "$KELVRA" >"$T/kelvra.out" 2>"$T/kelvra.err" &
KPID=$!
PIDS+=("$KPID")
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$KPORT/health" >/dev/null && break; sleep 0.05; done

hwm() { awk '/VmHWM/ {print $2}' "/proc/$KPID/status"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$KPID/status"; }

# best_time CMD...: the best wall time of RUNS runs, in seconds
best_time() {
  local best=
  for _ in $(seq "$RUNS"); do
    local s e d
    s=$(now); "$@" >/dev/null || return 1; e=$(now)
    d=$(awk -v a="$e" -v b="$s" 'BEGIN { printf "%.6f", a - b }')
    if [ -z "$best" ] || awk -v d="$d" -v b="$best" 'BEGIN { exit !(d < b) }'; then best=$d; fi
  done
  printf '%.3f' "$best"
}

export_via_kelvra() {  # body
  local code
  code=$(curl -s -o "$T/out" -w '%{http_code}' -X POST --data-binary "$1" "http://127.0.0.1:$KPORT/api/db/export")
  if [ "$code" != 200 ]; then
    echo "export failed with $code: $(head -c 300 "$T/out")" >&2
    return 1
  fi
}

report() {  # name baseline_s
  local name=$1 base=$2 fmt body t ratio before after
  shift 2
  printf '%-10s native client: %ss\n' "$name" "$base"
  for fmt in csv json insert; do
    body=$(printf "$BODY" "$fmt")
    before=$(rss)
    if ! t=$(best_time export_via_kelvra "$body"); then
      printf '%-10s kelvra %-6s: FAILED\n' "$name" "$fmt"
      continue
    fi
    after=$(hwm)
    lines=$(wc -l <"$T/out")
    ratio=$(awk -v a="$base" -v b="$t" 'BEGIN { printf "%.2f", a / b }')
    printf '%-10s kelvra %-6s: %ss  ratio %s  peak RSS growth %d KiB  (%d lines, %d bytes)\n' "$name" "$fmt" \
      "$t" "$ratio" $((after - before)) "$lines" "$(stat -c %s "$T/out")"
  done
}

SELECT_PG="SELECT id, name, amount, created, active, note FROM bench ORDER BY id"

# ---- PostgreSQL --------------------------------------------------------------
PGBIN=/usr/lib/postgresql/15/bin
if [[ ",$ONLY," != *,postgres,* ]]; then
  :
elif [ -x "$PGBIN/initdb" ]; then
  AS=()
  if [ "$(id -u)" = 0 ]; then AS=(setpriv --reuid=postgres --regid=postgres --init-groups --); fi
  mkdir -p "$T/pg"
  [ "$(id -u)" = 0 ] && chown postgres: "$T/pg"
  "${AS[@]}" "$PGBIN/initdb" -D "$T/pg/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null
  PGPORT=$(free_port)
  printf "listen_addresses='127.0.0.1'\nport=%s\nunix_socket_directories='%s'\nfsync=off\n" "$PGPORT" "$T/pg" \
    >>"$T/pg/data/postgresql.conf"
  "${AS[@]}" "$PGBIN/postgres" -D "$T/pg/data" >"$T/pg/log" 2>&1 &
  PIDS+=("$!")
  for _ in $(seq 200); do psql -h 127.0.0.1 -p "$PGPORT" -U postgres -Atc 'select 1' >/dev/null 2>&1 && break; sleep 0.05; done
  psql -q -h 127.0.0.1 -p "$PGPORT" -U postgres -v ON_ERROR_STOP=1 <<SQL
CREATE TABLE bench (id int8 PRIMARY KEY, name text, amount numeric(12,2), created timestamptz, active boolean, note text);
INSERT INTO bench SELECT g, 'name-' || g, (g % 100000) / 100.0, timestamptz '2024-01-01 00:00:00+00' + g * interval '1 second',
  g % 2 = 0, CASE WHEN g % 3 = 0 THEN NULL ELSE 'note, "quoted" ' || g END FROM generate_series(1, $ROWS) g;
VACUUM ANALYZE bench;
SQL
  base=$(best_time psql -h 127.0.0.1 -p "$PGPORT" -U postgres -c "\\copy ($SELECT_PG) TO STDOUT WITH CSV")
  BODY="{\"driver\":\"postgres\",\"host\":\"127.0.0.1\",\"port\":$PGPORT,\"user\":\"postgres\",\"database\":\"postgres\",\"format\":\"%s\",\"limit\":$ROWS,\"sql\":\"$SELECT_PG\"}"
  report PostgreSQL "$base"
else
  echo "PostgreSQL: skipped (no $PGBIN/initdb)"
fi

# ---- MariaDB -----------------------------------------------------------------
if [[ ",$ONLY," != *,mariadb,* ]]; then
  :
elif command -v mariadbd >/dev/null; then
  mariadb-install-db --no-defaults --user=root --datadir="$T/my/data" --auth-root-authentication-method=normal \
    --skip-test-db >/dev/null 2>&1
  MYPORT=$(free_port)
  mariadbd --no-defaults --user=root --datadir="$T/my/data" --port="$MYPORT" --bind-address=127.0.0.1 \
    --socket="$T/my/sock" --pid-file="$T/my/pid" --log-error="$T/my/err.log" --skip-name-resolve &
  PIDS+=("$!")
  for _ in $(seq 200); do mariadb-admin --no-defaults -S "$T/my/sock" -uroot ping >/dev/null 2>&1 && break; sleep 0.05; done
  mariadb --no-defaults -S "$T/my/sock" -uroot <<SQL
CREATE USER 'kb'@'%' IDENTIFIED BY 'kbpw'; CREATE DATABASE kb; GRANT ALL ON kb.* TO 'kb'@'%';
USE kb;
CREATE TABLE bench (id bigint PRIMARY KEY, name text, amount decimal(12,2), created datetime(6), active boolean, note text);
INSERT INTO bench SELECT seq, CONCAT('name-', seq), (seq % 100000) / 100.0,
  TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq SECOND, seq % 2 = 0,
  IF(seq % 3 = 0, NULL, CONCAT('note, "quoted" ', seq)) FROM seq_1_to_$ROWS;
SQL
  base=$(best_time mariadb --no-defaults -h 127.0.0.1 -P "$MYPORT" -ukb -pkbpw kb --batch -e "$SELECT_PG")
  BODY="{\"driver\":\"mariadb\",\"host\":\"127.0.0.1\",\"port\":$MYPORT,\"user\":\"kb\",\"password\":\"kbpw\",\"database\":\"kb\",\"format\":\"%s\",\"limit\":$ROWS,\"sql\":\"$SELECT_PG\"}"
  report MariaDB "$base"
else
  echo "MariaDB: skipped (no mariadbd)"
fi

# ---- SQLite ------------------------------------------------------------------
if [[ ",$ONLY," != *,sqlite,* ]]; then
  :
elif command -v sqlite3 >/dev/null; then
  sqlite3 "$T/bench.db" <<SQL
CREATE TABLE bench (id INTEGER PRIMARY KEY, name TEXT, amount REAL, created TEXT, active INTEGER, note TEXT);
WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < $ROWS)
INSERT INTO bench SELECT n, 'name-' || n, (n % 100000) / 100.0, strftime('%Y-%m-%dT%H:%M:%SZ', 1704067200 + n, 'unixepoch'),
  n % 2 = 0, CASE WHEN n % 3 = 0 THEN NULL ELSE 'note, "quoted" ' || n END FROM g;
SQL
  base=$(best_time sqlite3 -csv "$T/bench.db" "$SELECT_PG")
  BODY="{\"driver\":\"sqlite\",\"database\":\"$T/bench.db\",\"format\":\"%s\",\"limit\":$ROWS,\"sql\":\"$SELECT_PG\"}"
  report SQLite "$base"
else
  echo "SQLite: skipped (no sqlite3)"
fi
