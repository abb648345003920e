// Export, DDL, dump and search against a real PostgreSQL server, through the
// running binary: the dump of a table of every common column type loads into
// an empty database with psql and gives back the same rows; CSV parses back
// with Python's csv module; a client that goes away stops the query.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/postgres_server.h"
#include "testing/process.h"

namespace kelvra::testing {
namespace {

// The suite uses two databases on one shared server: kdata_src holds the tables, and kdata_dst
// starts empty and receives the dumps through psql. Each dump test loads a different table there,
// so their CREATE TABLE statements do not collide. A setup failure is kept in down_ and reported
// by SetUp for each test, before srv_ is used.
class DataPostgres : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Unavailable why;
    pg_ = PostgresServer::Shared(&why);
    if (!pg_) {
      down_ = {"PostgreSQL: " + why.why, why.missing};
      return;
    }
    // A PostgreSQL connection belongs to one database, so the databases are created first and the
    // tables follow in a second script run against kdata_src.
    const char* setup = R"SQL(
CREATE DATABASE kdata_src;
CREATE DATABASE kdata_dst;
)SQL";
    std::string out;
    if (pg_->Sql(setup, &out) != 0) {
      down_ = {"setup failed: " + out};
      return;
    }
    // Only the E'' literals interpret backslashes; in the plain ones '\x00ff10' stays as typed and
    // is read as bytea hex. SET TIME ZONE fixes the meaning of time literals without an offset.
    // The `awkward` table collects values that are hard for CSV: commas, quotes, a newline, a
    // leading blank, a lone `\.`, and integers just beyond 2^53 on either side of zero.
    const char* tables = R"SQL(
SET TIME ZONE 'UTC';
CREATE TABLE alltypes (
  id integer PRIMARY KEY,
  i2 smallint, i8 bigint NOT NULL, n numeric(12,3), nn numeric, r real, d double precision,
  b boolean, t text, vc varchar(20), ch char(5), dt date, ts timestamp(3), tstz timestamptz,
  tm time, j jsonb, u uuid, by bytea, iv interval, arr integer[]);
INSERT INTO alltypes VALUES
 (1, 7, 9007199254740993, 12345.678, 0.000001, 0.1, 1234567.25, true, E'O''Brien, "C:\\new"\nline', 'ümlaut', 'ab',
  '2024-02-29', '2024-01-02 03:04:05.123', '2024-01-02 03:04:05.123456+00', '23:59:59', '{"k": [1, "<&>"]}',
  'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', '\x00ff10', '1 day 02:03:04', '{1,2,3}'),
 (2, -32768, -9223372036854775808, -0.001, 1e20, -3.5, 1e-5, false, '', '', '', '1999-12-31',
  '1999-12-31 23:59:59', '1999-12-31 23:59:59-08', '00:00:00', '[]', '00000000-0000-0000-0000-000000000000',
  'abc', '-1 mons', '{}'),
 (3, NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
CREATE TABLE awkward (id integer PRIMARY KEY, v text, raw bytea, big bigint, at timestamptz);
INSERT INTO awkward VALUES
 (1, 'a,b', '\x00ff', 9007199254740993, '2026-12-20 19:34:34.027996+00'),
 (2, 'say "hi"', 'plain', -9007199254740993, '2026-12-20 19:34:34+00'),
 (3, E'two\nlines', NULL, 9007199254740991, NULL),
 (4, ' lead', NULL, NULL, NULL),
 (5, E'\\.', NULL, NULL, NULL),
 (6, NULL, NULL, NULL, NULL),
 (7, '', NULL, NULL, NULL);
CREATE VIEW awkward_view AS SELECT id FROM awkward;
CREATE TABLE users (id integer PRIMARY KEY, name varchar(50) NOT NULL, note text);
CREATE TABLE orders (id integer PRIMARY KEY);
CREATE SCHEMA sales;
CREATE TABLE sales.orders (id integer PRIMARY KEY, region text);
INSERT INTO sales.orders VALUES (1, 'north'), (2, 'south');
CREATE TABLE crbin (id integer PRIMARY KEY, t text, b bytea);
INSERT INTO crbin VALUES
 (1, E'dos\r\nline\rend', '\x5c78343100ff0d0a'),
 (2, 'plain', '\x5c783431'),
 (3, '', 'abc'),
 (4, NULL, '\x');
)SQL";
    if (pg_->Sql(tables, &out, "kdata_src") != 0) {
      down_ = {"tables failed: " + out};
      return;
    }
    srv_ = new KelvraServer();
    // The process runs in UTC, so the times expected further down, which end in Z, do not vary
    // with the machine.
    if (!srv_->Start({{"TZ", "UTC"}})) down_ = {"kelvra did not start: " + srv_->error()};
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }
  void SetUp() override {
    if (!down_.why.empty()) KELVRA_SKIP_OR_FAIL(down_);
  }

  // Each request carries the full connection data and asks for TLS with sslMode "require". Nothing
  // is escaped, and `extra` must be at least one ready JSON member, because a comma always
  // precedes it.
  static std::string body(const std::string& extra, const std::string& db = "kdata_src") {
    return "{\"driver\":\"postgresql\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(pg_->port()) +
           ",\"user\":\"postgres\",\"password\":\"superpw\",\"ssl\":true,\"sslMode\":\"require\",\"database\":\"" + db +
           "\"," + extra + "}";
  }
  static HttpResponse post(const std::string& path, const std::string& b) { return Fetch(srv_->port(), "POST", path, b); }

  // The table needs an `id` column for the ordering. COPY's text format writes one line per row,
  // escapes newlines within values and writes NULL as \N, so NULL and an empty string stay
  // distinct. The check is an EXPECT because GoogleTest's ASSERT macros work only in functions
  // returning void.
  static std::string copyOut(const std::string& table, const std::string& db) {
    std::string out;
    EXPECT_EQ(pg_->Sql("COPY (SELECT * FROM " + table + " ORDER BY id) TO STDOUT", &out, db), 0) << out;
    return out;
  }

  static PostgresServer* pg_;
  static KelvraServer* srv_;
  static Unavailable down_;
};

PostgresServer* DataPostgres::pg_ = nullptr;
KelvraServer* DataPostgres::srv_ = nullptr;
Unavailable DataPostgres::down_;

TEST_F(DataPostgres, DumpLoadsIntoAnEmptyDatabaseWithTheSameRows) {
  auto r = post("/api/db/dump", body(R"("table":"alltypes")"));
  ASSERT_EQ(r.status, 200) << r.body;
  // Types as the server formats them, so the statement is accepted and keeps
  // precision and scale; booleans as TRUE/FALSE.
  EXPECT_NE(r.body.find("  \"id\" integer NOT NULL,\n"), std::string::npos) << r.body;
  // The modifiers have to survive: a bare `numeric` would load as well but would no longer round
  // to three decimals.
  EXPECT_NE(r.body.find("  \"n\" numeric(12,3),\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("  \"d\" double precision,\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("  \"ts\" timestamp(3) without time zone,\n"), std::string::npos) << r.body;
  // The key clause comes last inside the parentheses, without a trailing comma, and one blank line
  // separates the statement from the first INSERT.
  EXPECT_NE(r.body.find("  PRIMARY KEY (\"id\")\n);\n\nINSERT INTO \"alltypes\""), std::string::npos) << r.body;
  // The comma and blank on either side show that the word stands as a bare value, not inside a
  // quoted string.
  EXPECT_NE(r.body.find(", TRUE, "), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(", FALSE, "), std::string::npos) << r.body;

  std::string out;
  // The loading session is set to UTC, so a time literal without an offset would be read in the
  // same zone in which kelvra runs.
  ASSERT_EQ(pg_->Sql("SET TIME ZONE 'UTC';\n" + r.body, &out, "kdata_dst"), 0) << out << "\n" << r.body;
  std::string src = copyOut("alltypes", "kdata_src");
  EXPECT_EQ(copyOut("alltypes", "kdata_dst"), src);
  // Row 1 contains a newline in its text, but COPY escapes it, so the three line ends are exactly
  // the three rows. This also rules out two empty results comparing as equal.
  EXPECT_EQ(std::count(src.begin(), src.end(), '\n'), 3);
  // Column types survive too.
  const char* types =
      "SELECT string_agg(format_type(atttypid, atttypmod), ',' ORDER BY attnum) FROM pg_attribute "
      "WHERE attrelid = 'alltypes'::regclass AND attnum > 0";
  // atttypmod holds the length or precision, so numeric(12,3) and plain numeric give different
  // strings; attnum > 0 leaves out the system columns.
  EXPECT_EQ(pg_->SqlValue(types, "kdata_dst"), pg_->SqlValue(types, "kdata_src"));
}

// "schema.table", the name the table list shows, dumps that schema's table
// (public has an orders table of its own) and loads back into it.
TEST_F(DataPostgres, DumpOfASchemaQualifiedTable) {
  auto r = post("/api/db/dump", body(R"("table":"sales.orders")"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.rfind("-- Kelvra 表转储 · 结构和数据\n-- 表: sales.orders\n", 0), 0u) << r.body;
  // Schema and table are quoted separately; "sales.orders" in one pair of quotes would name a
  // single table with a dot in it. The `region` column exists only in the sales schema's table.
  EXPECT_NE(r.body.find("CREATE TABLE \"sales\".\"orders\" (\n  \"id\" integer NOT NULL,\n  \"region\" text,\n"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(";\n\nINSERT INTO \"sales\".\"orders\" (\"id\", \"region\") VALUES (1, 'north');\n"
                        "INSERT INTO \"sales\".\"orders\" (\"id\", \"region\") VALUES (2, 'south');\n"),
            std::string::npos)
      << r.body;
  std::string out;
  // The dump creates the table but not its schema, so the script has to provide the schema first.
  ASSERT_EQ(pg_->Sql("CREATE SCHEMA IF NOT EXISTS sales;\n" + r.body, &out, "kdata_dst"), 0) << out << "\n" << r.body;
  EXPECT_EQ(copyOut("sales.orders", "kdata_dst"), "1\tnorth\n2\tsouth\n");
}

// A dump read back by psql gives the same bytes: carriage returns, and bytea
// whose bytes happen to be text (the text "\x41" must not load as the byte 0x41).
TEST_F(DataPostgres, DumpReloadsCarriageReturnsAndByteaExactly) {
  auto r = post("/api/db/dump", body(R"("table":"crbin")"));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string out;
  ASSERT_EQ(pg_->Sql(r.body, &out, "kdata_dst"), 0) << out << "\n" << r.body;
  // convert_to gives the UTF-8 bytes of the text, and encode prints them as hex. Carriage returns
  // and backslashes therefore appear as digits, untouched by psql's output formatting.
  const char* rows = "SELECT id, encode(convert_to(t, 'UTF8'), 'hex'), encode(b, 'hex') FROM crbin ORDER BY id";
  std::string src, dst;
  ASSERT_EQ(pg_->Sql(rows, &src, "kdata_src"), 0) << src;
  ASSERT_EQ(pg_->Sql(rows, &dst, "kdata_dst"), 0) << dst;
  // This makes sure that the source really holds the difficult value: if its four bytes were
  // reloaded as bytea hex input, the destination would show just "41".
  EXPECT_NE(src.find("5c783431"), std::string::npos) << src;
  EXPECT_EQ(dst, src);
}

TEST_F(DataPostgres, CsvParsesBackToTheRows) {
  auto r = post("/api/db/export", body(R"("format":"csv","sql":"SELECT * FROM awkward ORDER BY id")"));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string dir = MakeTempDir("kdatapg");
  WriteTextFile(dir + "/out.csv", r.body);
  // newline='' leaves line breaks inside quoted fields to the csv module. json.dumps then prints
  // each record on one line with control characters escaped, so the whole result can be compared
  // as text.
  WriteTextFile(dir + "/rows.py",
                "import csv, json, sys\n"
                "with open(sys.argv[1], newline='', encoding='utf-8') as f:\n"
                "    for r in csv.reader(f):\n"
                "        print(json.dumps(r))\n");
  std::string out;
  ASSERT_EQ(RunShell("python3 " + dir + "/rows.py " + dir + "/out.csv", &out), 0) << out;
  RemoveTree(dir);
  // The first record is the header. Rows 6 and 7 look the same, because CSV output does not
  // separate NULL from an empty string. Times come out in UTC with a trailing Z, and the fraction
  // is left out when it is zero.
  EXPECT_EQ(out,
            "[\"id\", \"v\", \"raw\", \"big\", \"at\"]\n"
            "[\"1\", \"a,b\", \"\\\\x00ff\", \"9007199254740993\", \"2026-12-20T19:34:34.027996Z\"]\n"
            "[\"2\", \"say \\\"hi\\\"\", \"plain\", \"-9007199254740993\", \"2026-12-20T19:34:34Z\"]\n"
            "[\"3\", \"two\\nlines\", \"\", \"9007199254740991\", \"\"]\n"
            "[\"4\", \" lead\", \"\", \"\", \"\"]\n"
            "[\"5\", \"\\\\.\", \"\", \"\", \"\"]\n"
            "[\"6\", \"\", \"\", \"\", \"\"]\n"
            "[\"7\", \"\", \"\", \"\", \"\"]\n");
}

TEST_F(DataPostgres, JsonParsesWithAStandardParser) {
  auto r = post("/api/db/export", body(R"("format":"json","table":"awkward")"));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string dir = MakeTempDir("kdatapg");
  WriteTextFile(dir + "/out.json", r.body);
  std::string out;
  // The printed values are the row count, the big integer of row 1, the quoted text of row 2 and
  // the NULL of row 6, which Python shows as None. The indexes 0, 1 and 5 rely on the rows
  // arriving in id order.
  ASSERT_EQ(RunShell("python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(len(d), d[0][\"big\"], "
                     "d[1][\"v\"], d[5][\"v\"])' " +
                         dir + "/out.json",
                     &out),
            0)
      << out;
  RemoveTree(dir);
  EXPECT_EQ(out, "7 9007199254740993 say \"hi\" None\n");
}

TEST_F(DataPostgres, DdlAndSearch) {
  auto r = post("/api/db/ddl", body(R"("table":"users")"));
  // Here the statement has double-quoted names, full type names such as `character varying(50)`,
  // and a primary key clause on its own line. It ends with a semicolon and a newline.
  EXPECT_EQ(r.body,
            "{\"ddl\":\"CREATE TABLE \\\"users\\\" (\\n  \\\"id\\\" integer NOT NULL,\\n  \\\"name\\\" character "
            "varying(50) NOT NULL,\\n  \\\"note\\\" text,\\n  PRIMARY KEY (\\\"id\\\")\\n);\\n\",\"error\":\"\"}");
  EXPECT_EQ(post("/api/db/ddl", body(R"("table":"nope")")).body, R"({"ddl":"","error":"表 nope 不存在或无列"})");
  auto s = post("/api/db/search", body(R"("keyword":"awk")"));
  EXPECT_EQ(s.body,
            R"({"error":"","results":[{"schema":"public","name":"awkward","type":"table"},)"
            R"({"schema":"public","name":"awkward_view","type":"view"}]})");
  // A failed connection is still answered with status 200 and an empty result list. The error text
  // is checked only for the database name, not for its full wording.
  auto bad = post("/api/db/search", body(R"("keyword":"x")", "no_such_db"));
  EXPECT_EQ(bad.status, 200);
  EXPECT_NE(bad.body.find("\"error\":\""), std::string::npos);
  EXPECT_NE(bad.body.find("no_such_db"), std::string::npos) << bad.body;
  EXPECT_NE(bad.body.find("\"results\":[]"), std::string::npos);
}

TEST_F(DataPostgres, ClientGoneStopsTheQueryOnTheServer) {
  // An idle connection keeps showing its last query in pg_stat_activity, so the state must be
  // 'active' as well. This query contains the marker itself and is excluded by its backend pid.
  const std::string active =
      "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%kdata-cancel-probe%' AND state = 'active' "
      "AND pid <> pg_backend_pid()";
  HttpClient c(srv_->port());
  // Sent raw: the answer's head only comes with the first flushed rows.
  std::string b =
      body(R"("format":"csv","sql":"SELECT g /* kdata-cancel-probe */, pg_sleep(0.01) FROM generate_series(1, 100000) g")");
  ASSERT_TRUE(c.SendRaw("POST /api/db/export HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(b.size()) + "\r\n\r\n" + b));
  // Without first seeing the query active, the wait for 0 could succeed before it had even
  // started. Left alone it would sleep 100000 times 0.01 s, about 1000 s.
  ASSERT_TRUE(WaitUntil([&] { return pg_->SqlValue(active) == "1"; })) << "the export query never ran";
  c.Close();
  // Taken right after the close, on a clock that does not jump when the system time is changed.
  auto gone_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return pg_->SqlValue(active) == "0"; }, std::chrono::seconds(20)))
      << "the query kept running after the client went away";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gone_at);
  // The time is recorded in the test report for information only; the sole limit is the 20 s wait
  // above. It includes the time spent on the polling queries.
  RecordProperty("query_stopped_after_ms", static_cast<int>(ms.count()));
  std::printf("query stopped %lld ms after the client went away\n", static_cast<long long>(ms.count()));
}

}  // namespace
}  // namespace kelvra::testing
