// The generic JDBC agent (kelv-agent-jdbc.jar on the JDK, pgjdbc) against the
// native PostgreSQL family (libpq through the SQL driver path), in the same
// run, on a PostgreSQL server started here, both through the operations layer
// on an open session:
//   - the agent's start-up (process start to completed handshake), once;
//   - `SELECT 1`: the agent's line round trip must add at most 1 ms;
//   - 10,000 rows x 10 columns (limit 10000): at most 3 x the native time,
//     with the process's memory flat across repeated calls.
// Runs alternate (agent, native, agent, ...); medians of each side and of the
// per-pair ratios (or differences).
//
// Usage: bench_agent   (BENCH_CPUS: see pin.h)

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/agents.h"
#include "agent/ops.h"
#include "agent/provision.h"
#include "bench/pin.h"
#include "bench/timing.h"
#include "core/json.h"
#include "db/ops.h"
#include "db/postgres.h"
#include "db/service.h"
#include "testing/postgres_server.h"

namespace {

using bench::timeMs;

using bench::Paired;
using bench::paired;

long rssKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

const char kTable[] =
    "DROP TABLE IF EXISTS rows10; CREATE TABLE rows10 (id int PRIMARY KEY, big bigint, name varchar(32), "
    "email varchar(64), amount numeric(12,2), ratio float8, created timestamptz, note text, qty int, city varchar(24));"
    "INSERT INTO rows10 SELECT g, g::bigint * 1000003, 'name-' || g, 'user' || g || '@example.com', g * 1.25, "
    "g / 7.0, '2024-01-02 03:04:05+00'::timestamptz + g * interval '1 second', repeat('x', 40), g % 100, "
    "(ARRAY['Beijing', '上海', 'Shenzhen'])[1 + g % 3] FROM generate_series(1, 10000) g;"
    "GRANT SELECT ON rows10 TO knossl";

}  // namespace

int main() {
  using namespace kelvra;  // NOLINT
  if (::access(KELVRA_AGENT_JAR_BUILT, R_OK) != 0 || ::access("/usr/share/java/postgresql.jar", R_OK) != 0) {
    std::printf("agent bench: skipped (agent jar not built or libpostgresql-jdbc-java missing)\n");
    return 0;
  }
  mallopt(M_ARENA_MAX, 2);  // as the service runs
  bench::PinApart pin;
  testing::Unavailable why;
  auto pg = testing::PostgresServer::Start(&why);
  if (!pg) {
    std::printf("agent bench: PostgreSQL skipped: %s\n", why.why.c_str());
    return 0;
  }
  const std::string pinning = pin.End();
  std::string out;
  if (pg->Sql(kTable, &out, "kdb") != 0) {
    std::fprintf(stderr, "PostgreSQL setup failed: %s\n", out.c_str());
    return 1;
  }
  const std::string jars = testing::MakeTempDir("kelvra-agentbench");
  std::filesystem::create_symlink("/usr/share/java/postgresql.jar", jars + "/postgresql.jar");

  db::Service svc;
  svc.drivers.Add(std::make_unique<db::PostgresDriver>());
  agent::AgentSpec spec;
  spec.DriverKey = "pgjdbc";
  spec.URLTemplate = "jdbc:postgresql://{{.Host}}:{{.Port}}/kdb?sslmode=disable";
  agent::Agents agents(
      {spec},
      [&](Context&, const agent::AgentSpec& s) -> Result<std::vector<std::string>> {
        return agent::buildAgentCommand(KELVRA_JAVA_PATH, s, KELVRA_AGENT_JAR_BUILT, KELVRA_GSON_JAR_PATH, jars);
      },
      &svc.sessions);
  svc.stores.Add(std::make_unique<agent::AgentStore>(&agents));
  auto ctx = Context::Background();

  db::ConnReq base;
  base.Host = "127.0.0.1";
  base.Port = pg->port();
  base.User = "knossl";
  base.Password = "nosslpw";

  double startup = timeMs([&] { (void)agents.getAgentClient(*ctx, "pgjdbc"); });
  db::ConnReq areq = base;
  areq.Driver = "pgjdbc";
  areq.Database = "public";
  auto asid = db::OpenSession(*ctx, svc, areq);
  db::ConnReq nreq = base;
  nreq.Driver = "postgresql";
  nreq.Database = "kdb";
  auto nsid = db::OpenSession(*ctx, svc, nreq);
  if (!asid.ok() || !nsid.ok()) {
    std::fprintf(stderr, "open failed: %s %s\n", asid.status().message().c_str(), nsid.status().message().c_str());
    return 1;
  }
  auto onSession = [&](const std::string& sid, const std::string& sql, int64_t limit) {
    db::ConnReq r;
    r.SessionID = sid;
    r.SQL = sql;
    r.Limit = limit;
    return svc.sessions.ResolveConn(r).value();
  };
  const db::ConnReq a1 = onSession(asid.value(), "SELECT 1", 0), n1 = onSession(nsid.value(), "SELECT 1", 0);
  const db::ConnReq aRows = onSession(asid.value(), "SELECT * FROM rows10", 10000);
  const db::ConnReq nRows = onSession(nsid.value(), "SELECT * FROM rows10", 10000);

  std::printf("agent bench: agent and native runs alternate; medians of each side and of the per-pair ratios\n");
  std::printf("agent bench: %s\n", pinning.c_str());
  std::printf("%-52s %8.1f ms (java start to handshake)\n", "JDBC agent start-up", startup);

  // Warm the JIT before measuring, as a session in use would be.
  for (int i = 0; i < 2000; ++i) (void)db::ExecSQL(*ctx, svc, a1);
  Paired ping = paired(1000, [&] { (void)db::ExecSQL(*ctx, svc, a1); }, [&] { (void)db::ExecSQL(*ctx, svc, n1); });
  std::printf("%-52s agent %8.3f ms   native %8.3f ms   +%.3f ms  %s\n", "PostgreSQL SELECT 1 (agent vs native family)",
              ping.ours, ping.base, ping.diff, ping.diff <= 1.0 ? "(within target)" : "(OUT OF TARGET)");

  size_t rows = 0;
  for (int i = 0; i < 10; ++i) (void)db::ExecSQL(*ctx, svc, aRows);
  malloc_trim(0);
  long rss_before = rssKiB();
  // Both sides end with the answer's JSON, as the exec endpoint writes it.
  size_t bytes = 0;
  Paired many = paired(
      21,
      [&] {
        db::ExecResult r = db::ExecSQL(*ctx, svc, aRows);
        rows = static_cast<size_t>(r.RowCount);
        bytes = json::Encode(r).size();
      },
      [&] { (void)json::Encode(db::ExecSQL(*ctx, svc, nRows)); });
  for (int i = 0; i < 20; ++i) (void)json::Encode(db::ExecSQL(*ctx, svc, aRows));
  malloc_trim(0);
  long rss_after = rssKiB();
  std::printf("%-52s agent %8.3f ms   native %8.3f ms   ratio %5.2f  %s\n", "PostgreSQL 10,000 x 10 (agent vs native family)",
              many.ours, many.base, many.ratio, many.ratio <= 3.0 ? "(within target)" : "(OUT OF TARGET)");
  std::printf("%-52s %zu rows, %zu bytes of JSON; back end RSS %ld KiB before, %ld KiB after 41 more calls (%+ld KiB)\n", "", rows, bytes,
              rss_before, rss_after, rss_after - rss_before);
  svc.sessions.closeAll();
  testing::RemoveTree(jars);
  return 0;
}
