// Export, DDL, dump and search against a real MariaDB server, through the
// running binary: a dump loads into a fresh database with the mariadb client
// and gives back the same rows, backslashes and binary values included.

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/mariadb_server.h"
#include "testing/process.h"

namespace kelvra::testing {
namespace {

// The result of find goes straight into replace, so `from` must occur in `s`; otherwise the
// position is npos and std::string throws std::out_of_range. Only the first occurrence changes:
// "FROM %s.crbin" becomes "FROM kd_src.crbin".
std::string ReplaceFirst(std::string s, const std::string& from, const std::string& to) {
  return s.replace(s.find(from), from.size(), to);
}

// The suite shares one MariaDB server, one kelvra process and one set of source tables.
// SetUpTestSuite leaves the reason for a failed start in down_, and SetUp reads it before each
// test. Dumps are taken from kd_src or kd_other and loaded into kd_dst; each table is loaded there
// by a single test, so its plain CREATE TABLE meets no existing table.
class DataMariaDB : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Unavailable why;
    my_ = MariaDBServer::Shared(&why);
    if (!my_) {
      down_ = {"MariaDB: " + why.why, why.missing};
      return;
    }
    // A raw string, so the server sees the backslashes as typed and reads `\\` as one. Row 1 of
    // alltypes holds 9007199254740993 (2^53 + 1, which a double cannot hold) and the largest
    // unsigned 64-bit value, row 2 the smallest signed one and empty strings, row 3 NULL in
    // everything but the key. The two orders tables differ in their columns, so a test can tell
    // which was read.
    const char* setup = R"SQL(
CREATE DATABASE kd_src; CREATE DATABASE kd_dst;
CREATE TABLE kd_src.alltypes (
  id int PRIMARY KEY, ti tinyint(1), i8 bigint, u8 bigint unsigned, dc decimal(12,3), f float, d double,
  vc varchar(40), tx text, bl blob, dt date, dtm datetime(6), ts timestamp NULL, tm time, js json, en enum('a','b'));
INSERT INTO kd_src.alltypes VALUES
 (1, 1, 9007199254740993, 18446744073709551615, 12345.678, 0.5, 1234567.25, 'O''Brien \\ C:\\new\\', 'two\nlines\ttab',
  X'00ff10', '2024-02-29', '2024-01-02 03:04:05.123456', '2024-01-02 03:04:05', '23:59:59', '{"k": [1, "<&>"]}', 'b'),
 (2, 0, -9223372036854775808, 0, -0.001, -3.5, 1e-5, '', '', 'abc', '1999-12-31', '1999-12-31 23:59:59', NULL,
  '00:00:00', '[]', 'a'),
 (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
CREATE TABLE kd_src.orders (id int PRIMARY KEY);
CREATE TABLE kd_src.customer_orders (id int);
CREATE VIEW kd_src.orders_view AS SELECT id FROM kd_src.orders;
CREATE TABLE kd_src.`we``ird` (id int);
CREATE DATABASE kd_other;
CREATE TABLE kd_other.orders (id int PRIMARY KEY, note varchar(10));
INSERT INTO kd_other.orders VALUES (7, 'other'), (8, 'other');
CREATE TABLE kd_src.crbin (id int PRIMARY KEY, t text, b blob, vb varbinary(16));
INSERT INTO kd_src.crbin VALUES
 (1, 'dos\r\nline\rend\\r', X'5c78343100ff0d0a', 'abc'),
 (2, CONCAT('ctrl', CHAR(26), 'z'), X'e4b8ad', X'00'),
 (3, '', X'', NULL);
GRANT ALL ON kd_src.* TO 'kuser'@'%';
GRANT ALL ON kd_other.* TO 'kuser'@'%';
)SQL";
    std::string out;
    // Returning here leaves srv_ null. That is fine only because SetUp sees the reason in down_
    // and stops each test before post() dereferences srv_.
    if (my_->Sql(setup, &out) != 0) {
      down_ = {"setup failed: " + out};
      return;
    }
    srv_ = new KelvraServer();
    // The process gets a fixed time zone, so times in its output do not depend on the machine; the
    // dump is later loaded in a session set to the same offset.
    if (!srv_->Start({{"TZ", "UTC"}})) down_ = {"kelvra did not start: " + srv_->error()};
  }
  static void TearDownTestSuite() {
    // After an early return from setup srv_ is still null, and delete accepts that. my_ is not
    // deleted, since it came from Shared() and was not created here.
    delete srv_;
    srv_ = nullptr;
  }
  void SetUp() override {
    // An empty `why` means the setup went through. GoogleTest does not run the test body after a
    // skip or a fatal failure in SetUp.
    if (!down_.why.empty()) KELVRA_SKIP_OR_FAIL(down_);
  }

  // Joins strings without escaping, so `extra` must already be valid JSON members and must not be
  // empty, or a comma would stand before the closing brace. An empty `db` sends "database":"", a
  // connection with no default database.
  static std::string body(const std::string& extra, const std::string& db = "kd_src") {
    return "{\"driver\":\"mariadb\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(my_->port()) +
           ",\"user\":\"kuser\",\"password\":\"kpass\",\"database\":\"" + db + "\"," + extra + "}";
  }
  static HttpResponse post(const std::string& path, const std::string& b) { return Fetch(srv_->port(), "POST", path, b); }

  static MariaDBServer* my_;
  static KelvraServer* srv_;
  static Unavailable down_;
};

MariaDBServer* DataMariaDB::my_ = nullptr;
KelvraServer* DataMariaDB::srv_ = nullptr;
Unavailable DataMariaDB::down_;

TEST_F(DataMariaDB, DumpLoadsIntoAFreshDatabaseWithTheSameRows) {
  auto r = post("/api/db/dump", body(R"("table":"alltypes")"));
  ASSERT_EQ(r.status, 200) << r.body;
  // rfind with position 0 can match only at the very start, so this is a "starts with" test; the
  // header lines after the table name are left unchecked.
  EXPECT_EQ(r.body.rfind("-- Kelvra 表转储 · 结构和数据\n-- 表: alltypes\n", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("CREATE TABLE `alltypes` (\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(";\n\nINSERT INTO `alltypes` (`id`, "), std::string::npos) << r.body;
  // Backslashes escaped for MySQL string literals; binary as a hex literal.
  EXPECT_NE(r.body.find("'O''Brien \\\\ C:\\\\new\\\\'"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("X'00ff10'"), std::string::npos) << r.body;
  // The DATE column is written with a midnight time. Loading it into a DATE column drops that part
  // again, so the comparison of `dt` below still holds. The datetime(6) value keeps its six
  // fraction digits.
  EXPECT_NE(r.body.find("'2024-02-29 00:00:00', '2024-01-02 03:04:05.123456', '2024-01-02 03:04:05'"),
            std::string::npos)
      << r.body;
  std::string out;
  // The dump names no database, so USE decides where its CREATE TABLE lands. MariaDB converts
  // TIMESTAMP literals from the session's zone, so without the SET a server in another zone would
  // store `ts` shifted.
  ASSERT_EQ(my_->Sql("SET time_zone = '+00:00'; USE kd_dst;\n" + r.body, &out), 0) << out << "\n" << r.body;
  // UNION ALL keeps duplicates, so three source rows and three equal copies count as 6; a plain
  // UNION would merge them.
  const char* cmp =
      "SELECT count(*) FROM (SELECT * FROM kd_src.alltypes UNION ALL SELECT * FROM kd_dst.alltypes) x";
  EXPECT_EQ(my_->SqlValue(cmp), "6");
  // `<=>` treats two NULLs as equal, where `=` would give NULL and lose row 3 from the count.
  // BINARY compares the text byte by byte, so the collation cannot hide a difference in case. All
  // three rows have to match in each column.
  const char* same =
      "SELECT count(*) FROM kd_src.alltypes s JOIN kd_dst.alltypes d ON s.id = d.id AND s.ti <=> d.ti AND "
      "s.i8 <=> d.i8 AND s.u8 <=> d.u8 AND s.dc <=> d.dc AND s.f <=> d.f AND s.d <=> d.d AND BINARY s.vc <=> "
      "BINARY d.vc AND BINARY s.tx <=> BINARY d.tx AND s.bl <=> d.bl AND s.dt <=> d.dt AND s.dtm <=> d.dtm AND "
      "s.ts <=> d.ts AND s.tm <=> d.tm AND s.js <=> d.js AND s.en <=> d.en";
  EXPECT_EQ(my_->SqlValue(same), "3");
  std::string a, b;
  // The fixed order by id makes the client's printed output of both tables comparable as plain
  // strings.
  my_->Sql("SELECT * FROM kd_src.alltypes ORDER BY id", &a);
  my_->Sql("SELECT * FROM kd_dst.alltypes ORDER BY id", &b);
  EXPECT_EQ(b, a);
}

// A dump read back by the mysql client, as a user loads the file, gives the
// same bytes: the client drops a carriage return before a line feed inside a
// literal, and binary values that happen to be text must stay binary.
TEST_F(DataMariaDB, DumpReloadsCarriageReturnsAndBinaryBytesExactly) {
  auto r = post("/api/db/dump", body(R"("table":"crbin")"));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string out;
  // The target database is passed beside the script, so the dump text goes in exactly as it was
  // downloaded, with no USE line in front.
  ASSERT_EQ(my_->Load(r.body, "kd_dst", &out), 0) << out << "\n" << r.body;
  // HEX turns carriage returns, control characters and zero bytes into plain digits, so the
  // client's own output escaping plays no part in the comparison. The %s is filled in once for
  // each database.
  const std::string rows = "SELECT id, HEX(t), HEX(b), HEX(vb) FROM %s.crbin ORDER BY id";
  std::string src, dst;
  ASSERT_EQ(my_->Sql(ReplaceFirst(rows, "%s", "kd_src"), &src), 0) << src;
  ASSERT_EQ(my_->Sql(ReplaceFirst(rows, "%s", "kd_dst"), &dst), 0) << dst;
  EXPECT_NE(src.find("0D0A"), std::string::npos) << src;
  EXPECT_EQ(dst, src);
}

// "db.table" with no database: the prefix names the database, the INSERT
// lines name the table alone.
TEST_F(DataMariaDB, DumpOfAPrefixedTableName) {
  auto r = post("/api/db/dump", body(R"("table":"kd_src.alltypes","format":"data")", ""));
  ASSERT_EQ(r.status, 200) << r.body;
  // With format "data" neither the comment header nor the CREATE TABLE is written; the first byte
  // of the answer already belongs to an INSERT.
  EXPECT_EQ(r.body.rfind("INSERT INTO `alltypes` (`id`, ", 0), 0u) << r.body;
  size_t inserts = 0;
  // Searching again from at + 1 steps past the match just counted. Three rows give three
  // statements, the row of NULLs included.
  for (size_t at = r.body.find("INSERT INTO"); at != std::string::npos; at = r.body.find("INSERT INTO", at + 1)) inserts++;
  EXPECT_EQ(inserts, 3u);
  auto s = post("/api/db/dump", body(R"("table":"kd_src.orders","format":"structure")", ""));
  EXPECT_EQ(s.body.rfind("-- Kelvra 表转储 · 仅结构\n-- 表: orders\n", 0), 0u) << s.body;
  EXPECT_NE(s.body.find("\n\nCREATE TABLE `orders` ("), std::string::npos) << s.body;
  // A structure-only dump ends with the semicolon and one newline; the blank line that separates
  // the structure from the INSERT lines is absent.
  EXPECT_EQ(s.body.substr(s.body.size() - 2), ";\n");
  EXPECT_NE(s.body.substr(s.body.size() - 3), ";\n\n");
}

// With a database already chosen (kd_src has an orders table of its own),
// "kd_other.orders" still dumps the table of kd_other, structure and rows.
TEST_F(DataMariaDB, DumpOfAPrefixedTableNameOverridesTheChosenDatabase) {
  HttpClient c(srv_->port());
  // The session is opened on kd_src, the default of body(). The "x" member is only there because
  // body() needs something after its last comma.
  auto open = c.Post("/api/db/open", body("\"x\":0"));
  std::string sid = JsonString(open.body, "sessionId");
  ASSERT_FALSE(sid.empty()) << open.body;
  auto r = c.Post("/api/db/dump", R"({"sessionId":")" + sid + R"(","table":"kd_other.orders"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.rfind("-- Kelvra 表转储 · 结构和数据\n-- 表: orders\n", 0), 0u) << r.body;
  // Only kd_other.orders has a `note` column, so finding it shows that the prefix won over the
  // session's database for the structure too.
  EXPECT_NE(r.body.find("\n  `note` varchar(10) DEFAULT NULL,\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(";\n\nINSERT INTO `orders` (`id`, `note`) VALUES (7, 'other');\n"
                        "INSERT INTO `orders` (`id`, `note`) VALUES (8, 'other');\n"),
            std::string::npos)
      << r.body;
  // The session keeps its own database for what follows.
  auto tables = c.Post("/api/db/tables", R"({"sessionId":")" + sid + "\"}");
  EXPECT_NE(tables.body.find("\"alltypes\""), std::string::npos) << tables.body;
  c.Post("/api/db/close", R"({"sessionId":")" + sid + "\"}");
}

TEST_F(DataMariaDB, ClientGoneStopsTheQueryOnTheServer) {
  // The marker comment in the export query identifies it in the process list. This query's own
  // text contains the marker as well, so the second condition removes it; otherwise the count
  // could never reach 0.
  const std::string running =
      "SELECT count(*) FROM information_schema.processlist WHERE info LIKE '%kdata-cancel-probe%' "
      "AND info NOT LIKE '%processlist%'";
  HttpClient c(srv_->port());
  // 100000 rows at 0.01 s each take about 1000 s, far longer than the 20 s wait below, so the
  // query cannot end by itself within the test.
  std::string b = body(R"("format":"csv","sql":"SELECT seq /* kdata-cancel-probe */, SLEEP(0.01) FROM seq_1_to_100000")");
  ASSERT_TRUE(c.SendRaw("POST /api/db/export HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(b.size()) + "\r\n\r\n" + b));
  // The query must be seen running before the connection is closed, or a later count of 0 would
  // prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return my_->SqlValue(running) == "1"; })) << "the export query never ran";
  c.Close();
  ASSERT_TRUE(WaitUntil([&] { return my_->SqlValue(running) == "0"; }, std::chrono::seconds(20)))
      << "the query kept running after the client went away";
}

TEST_F(DataMariaDB, DdlIsTheServersText) {
  auto r = post("/api/db/ddl", body(R"("table":"orders")"));
  EXPECT_EQ(r.status, 200);
  // The newline inside the DDL is escaped in the JSON answer, hence the doubled backslash here.
  // `int(11)` is the server's spelling of the column declared as `int`.
  EXPECT_EQ(r.body.rfind("{\"ddl\":\"CREATE TABLE `orders` (\\n  `id` int(11) NOT NULL,", 0), 0u) << r.body;
  // The last 13 characters are the closing quote of the DDL and an empty error member, which shows
  // that nothing else follows.
  EXPECT_EQ(r.body.substr(r.body.size() - 13), "\",\"error\":\"\"}");
  // The request carries the plain name with one backtick; it has to be doubled inside the quoted
  // identifier, as the server does in its reply.
  auto weird = post("/api/db/ddl", body(R"("table":"we`ird")"));
  EXPECT_NE(weird.body.find("CREATE TABLE `we``ird`"), std::string::npos) << weird.body;
  // A view answers SHOW CREATE TABLE with four columns instead of two.
  EXPECT_EQ(post("/api/db/ddl", body(R"("table":"orders_view")")).body,
            R"({"ddl":"","error":"sql: expected 4 destination arguments in Scan, not 2"})");
  // A failed lookup is still answered with status 200; callers have to read the error member to
  // notice it.
  auto missing = post("/api/db/ddl", body(R"("table":"nope")"));
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, R"({"ddl":"","error":"Error 1146 (42S02): Table 'kd_src.nope' doesn't exist"})");
}

TEST_F(DataMariaDB, SearchInTheDefaultOrANamedDatabase) {
  // Hits come in the server's order.
  auto r = post("/api/db/search", body(R"("keyword":"ord")"));
  EXPECT_EQ(r.body.rfind(R"({"error":"","results":[)", 0), 0u) << r.body;
  for (const char* hit : {R"({"schema":"kd_src","name":"customer_orders","type":"table"})",
                          R"({"schema":"kd_src","name":"orders","type":"table"})",
                          R"({"schema":"kd_src","name":"orders_view","type":"view"})"}) {
    EXPECT_NE(r.body.find(hit), std::string::npos) << hit << "\n" << r.body;
  }
  // One brace opens the answer and each hit adds one, so 4 means exactly the three hits above. The
  // orders table of kd_other is not among them, since only the default database is searched.
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '{'), 4) << r.body;
  // No default database: DATABASE() is NULL and nothing matches.
  auto none = post("/api/db/search", body(R"("keyword":"ord")", ""));
  EXPECT_EQ(none.body, R"({"error":"","results":[]})");
  // body() already wrote an empty "database", so the member appears twice in this request. The
  // expected hit depends on the later value, kd_src, being the one used.
  auto named = post("/api/db/search", body(R"("keyword":"customer","database":"kd_src")", ""));
  EXPECT_EQ(named.body, R"({"error":"","results":[{"schema":"kd_src","name":"customer_orders","type":"table"}]})");
}

TEST_F(DataMariaDB, ExportCsvAndTableQuoting) {
  auto r = post("/api/db/export", body(R"("format":"csv","sql":"SELECT id, vc, u8, bl FROM alltypes ORDER BY id")"));
  ASSERT_EQ(r.status, 200) << r.body;
  // NULL and the empty string both become an empty field, as `vc` in rows 2 and 3 shows. The blob
  // that is not valid UTF-8 is written as \x and hex digits, while the bytes of 'abc' appear as
  // text.
  EXPECT_EQ(r.body,
            "id,vc,u8,bl\n"
            "1,O'Brien \\ C:\\new\\,18446744073709551615,\\x00ff10\n"
            "2,,0,abc\n"
            "3,,,\n");
  // kd_src.orders has no rows, so an INSERT export is an empty body with status 200.
  auto t = post("/api/db/export", body(R"("format":"insert","table":"kd_src.orders")"));
  EXPECT_EQ(t.status, 200) << t.body;
  EXPECT_EQ(t.body, "");
}

}  // namespace
}  // namespace kelvra::testing
