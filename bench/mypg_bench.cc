// The MySQL and PostgreSQL families through the running binary against their
// client libraries used directly, in the same run, on servers started here:
//   - `SELECT 1` on an open session over HTTP (keep-alive) vs one bare round
//     trip of the client library on an open connection;
//   - 10,000 rows x 10 columns through POST /api/db/exec (limit 10000) vs the
//     client library reading every value of the same rows.
// Prints the median of each and the ratio to the baseline. The runs of the two
// sides alternate (kelvra, baseline, kelvra, ...) and the ratio is the median
// of the ratios of each pair, so that a machine that speeds up or slows down
// during the run does not favour one side.
//
// Pinning: see pin.h.
//
// Usage: bench_mypg KELVRA_BINARY (BENCH_SERVER_LOG=FILE keeps the access log)

#include <libpq-fe.h>
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/pin.h"
#include "bench/service.h"
#include "bench/timing.h"
#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/mariadb_server.h"
#include "testing/postgres_server.h"

namespace {

using kelvra::testing::HttpClient;

// Ten columns of mixed types, 10,000 rows.
const char kMyTable[] =
    "CREATE DATABASE IF NOT EXISTS kbench; CREATE OR REPLACE TABLE kbench.rows10 (id INT PRIMARY KEY, "
    "big BIGINT, name VARCHAR(32), email VARCHAR(64), amount DECIMAL(12,2), ratio DOUBLE, created DATETIME, "
    "note TEXT, qty INT, city VARCHAR(24));"
    "USE kbench; INSERT INTO kbench.rows10 SELECT seq, seq * 1000003, CONCAT('name-', seq), CONCAT('user', seq, '@example.com'),"
    " seq * 1.25, seq / 7, '2024-01-02 03:04:05' + INTERVAL seq SECOND, REPEAT('x', 40), seq % 100,"
    " ELT(1 + seq % 3, 'Beijing', '上海', 'Shenzhen') FROM seq_1_to_10000;"
    "GRANT ALL ON kbench.* TO 'kuser'@'%'";
const char kPgTable[] =
    "DROP TABLE IF EXISTS rows10; CREATE TABLE rows10 (id int PRIMARY KEY, big bigint, name varchar(32), "
    "email varchar(64), amount numeric(12,2), ratio float8, created timestamp, note text, qty int, city varchar(24));"
    "INSERT INTO rows10 SELECT g, g::bigint * 1000003, 'name-' || g, 'user' || g || '@example.com', g * 1.25, "
    "g / 7.0, '2024-01-02 03:04:05'::timestamp + g * interval '1 second', repeat('x', 40), g % 100, "
    "(ARRAY['Beijing', '上海', 'Shenzhen'])[1 + g % 3] FROM generate_series(1, 10000) g;"
    "GRANT SELECT ON rows10 TO knossl";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_mypg KELVRA_BINARY\n");
    return 2;
  }
  bench::PinApart pin;
  kelvra::testing::Unavailable why;
  auto my = kelvra::testing::MariaDBServer::Start(&why);
  if (!my) std::printf("mypg bench: MariaDB skipped: %s\n", why.why.c_str());
  auto pg = kelvra::testing::PostgresServer::Start(&why);
  if (!pg) std::printf("mypg bench: PostgreSQL skipped: %s\n", why.why.c_str());
  if (!my && !pg) return 0;
  const std::string pinning = pin.End();

  kelvra::testing::KelvraServer srv;
  if (!bench::StartService(srv, argv[1])) return 1;
  HttpClient http(srv.port());
  const int kPingRuns = 500;
  const int kRowRuns = 21;
  std::printf("mypg bench: kelvra and baseline runs alternate; medians of each side, ratio = median of per-pair ratios\n");
  std::printf("mypg bench: %s\n", pinning.c_str());

  if (my) {
    std::string out;
    if (my->Sql(kMyTable, &out) != 0) {
      std::fprintf(stderr, "MariaDB setup failed: %s\n", out.c_str());
      return 1;
    }
    std::string open = "{\"driver\":\"mariadb\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(my->port()) +
                       ",\"user\":\"kuser\",\"password\":\"kpass\",\"database\":\"kbench\"}";
    std::string sid = bench::SessionIdOf(http.Post("/api/db/open", open).body);
    MYSQL* m = mysql_init(nullptr);
    if (sid.empty() || !mysql_real_connect(m, "127.0.0.1", "kuser", "kpass", "kbench", my->port(), nullptr, 0)) {
      std::fprintf(stderr, "MariaDB connect failed\n");
      return 1;
    }
    const std::string one = "{\"sessionId\":\"" + sid + "\",\"sql\":\"SELECT 1\"}";
    auto ping = bench::pairedEach(kPingRuns, [&] { http.Post("/api/db/exec", one); },
                       {[&] {
                         mysql_query(m, "SELECT 1");
                         mysql_free_result(mysql_store_result(m));
                       }});
    bench::report("MariaDB SELECT 1 (session over HTTP vs Connector/C)", "baseline", ping[0], 0);

    const std::string rows = "{\"sessionId\":\"" + sid + "\",\"sql\":\"SELECT * FROM rows10\",\"limit\":10000}";
    size_t body = 0;
    size_t bytes = 0;
    auto many = bench::pairedEach(kRowRuns, [&] { body = http.Post("/api/db/exec", rows).body.size(); }, {[&] {
      mysql_query(m, "SELECT * FROM rows10");
      MYSQL_RES* r = mysql_use_result(m);
      unsigned n = mysql_num_fields(r);
      bytes = 0;
      while (MYSQL_ROW row = mysql_fetch_row(r)) {
        unsigned long* len = mysql_fetch_lengths(r);
        for (unsigned i = 0; i < n; ++i) bytes += row[i] ? len[i] : 0;
      }
      mysql_free_result(r);
    }});
    bench::report("MariaDB 10,000 x 10 (exec over HTTP vs Connector/C)", "baseline", many[0], 1.5);
    std::printf("%-52s answer %zu bytes, values %zu bytes\n", "", body, bytes);
    mysql_close(m);
  }

  if (pg) {
    std::string out;
    if (pg->Sql(kPgTable, &out, "kdb") != 0) {
      std::fprintf(stderr, "PostgreSQL setup failed: %s\n", out.c_str());
      return 1;
    }
    std::string open = "{\"driver\":\"postgresql\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(pg->port()) +
                       ",\"user\":\"knossl\",\"password\":\"nosslpw\",\"database\":\"kdb\"}";
    std::string sid = bench::SessionIdOf(http.Post("/api/db/open", open).body);
    std::string conninfo = "host=127.0.0.1 port=" + std::to_string(pg->port()) +
                           " user=knossl password=nosslpw dbname=kdb sslmode=disable";
    PGconn* c = PQconnectdb(conninfo.c_str());
    if (sid.empty() || PQstatus(c) != CONNECTION_OK) {
      std::fprintf(stderr, "PostgreSQL connect failed\n");
      return 1;
    }
    const std::string one = "{\"sessionId\":\"" + sid + "\",\"sql\":\"SELECT 1\"}";
    auto ping = bench::pairedEach(kPingRuns, [&] { http.Post("/api/db/exec", one); }, {[&] { PQclear(PQexec(c, "SELECT 1")); }});
    bench::report("PostgreSQL SELECT 1 (session over HTTP vs libpq)", "baseline", ping[0], 0);

    const std::string rows = "{\"sessionId\":\"" + sid + "\",\"sql\":\"SELECT * FROM rows10\",\"limit\":10000}";
    size_t body = 0;
    size_t bytes = 0;
    // The same read in single-row mode, which the driver uses so that memory
    // does not grow with the result (libpq 15 has no chunked mode), is the
    // second baseline.
    auto many = bench::pairedEach(kRowRuns, [&] { body = http.Post("/api/db/exec", rows).body.size(); }, {[&] {
      PGresult* r = PQexec(c, "SELECT * FROM rows10");
      int n = PQnfields(r), rowsN = PQntuples(r);
      bytes = 0;
      for (int i = 0; i < rowsN; ++i) {
        for (int j = 0; j < n; ++j) bytes += PQgetisnull(r, i, j) ? 0 : static_cast<size_t>(PQgetlength(r, i, j));
      }
      PQclear(r);
    }, [&] {
      PQsendQuery(c, "SELECT * FROM rows10");
      PQsetSingleRowMode(c);
      bytes = 0;
      while (PGresult* r = PQgetResult(c)) {
        int n = PQnfields(r);
        for (int i = 0; i < PQntuples(r); ++i) {
          for (int j = 0; j < n; ++j) bytes += PQgetisnull(r, i, j) ? 0 : static_cast<size_t>(PQgetlength(r, i, j));
        }
        PQclear(r);
      }
    }});
    bench::report("PostgreSQL 10,000 x 10 (exec over HTTP vs libpq)", "baseline", many[0], 1.5);
    std::printf("%-52s answer %zu bytes, values %zu bytes\n", "", body, bytes);
    bench::report("PostgreSQL 10,000 x 10 (exec vs libpq single-row mode)", "baseline", many[1], 0);
    PQfinish(c);
  }
  bench::SaveServerLog(srv);
  return 0;
}
