// Export, DDL, dump and object search against real SQLite files, through the
// running binary. Output is checked with independent readers: Python's csv
// and json modules and the sqlite3 shell loading the INSERT output.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/process.h"

namespace kelvra::testing {
namespace {

// The suite builds one database file, app.db, in a temporary directory and lets all tests share it
// with one kelvra process. Expected counts, such as 9 rows in `t` and 2000 in `many`, hold only as
// long as no test changes that file, so exported scripts are loaded into separate files beside it.
// The paths are heap strings created in SetUpTestSuite and released in TearDownTestSuite; down_
// carries a setup failure to SetUp.
class DataSQLite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Checked before anything is created, so that on this path teardown finds only null pointers.
    // The `true` marks the reason as a missing program, not as a failed step.
    if (!HaveProgram("sqlite3") || !HaveProgram("python3")) {
      down_ = {"sqlite3 and python3 are needed", true};
      return;
    }
    dir_ = new std::string(MakeTempDir("kdata"));
    db_ = new std::string(*dir_ + "/app.db");
    // SQLite has no backslash escapes, so `\.` and `C:\new\` are stored as typed, and the line
    // break in row 3 is a real one. The UNIQUE column of `u` makes SQLite create the index
    // sqlite_autoindex_u_1, which the DDL test asks for. `many` holds 1 to 2000, enough rows to
    // cross several flushes of an export.
    const char* schema = R"SQL(
CREATE TABLE t (id INTEGER PRIMARY KEY, txt TEXT, num REAL, big INTEGER, b BLOB);
INSERT INTO t VALUES (1, 'a,b', 1234567.0, 9007199254740993, x'00ff');
INSERT INTO t VALUES (2, 'say "hi"', 0.00001, -9223372036854775808, x'616263');
INSERT INTO t VALUES (3, 'two
lines', 100000.0, 42, NULL);
INSERT INTO t VALUES (4, ' lead', 0.0001, 9007199254740991, x'');
INSERT INTO t VALUES (5, '\.', 1.5, NULL, NULL);
INSERT INTO t VALUES (6, NULL, NULL, NULL, NULL);
INSERT INTO t VALUES (7, '', -2.5, 0, NULL);
INSERT INTO t VALUES (8, 'O''Brien C:\new\', 3.0, 7, NULL);
INSERT INTO t VALUES (9, '<b>&雪', 0.1, -1, NULL);
CREATE TABLE customer_orders (x INTEGER);
CREATE TABLE "or_ders" (x INTEGER);
CREATE VIEW orders_v AS SELECT id FROM t;
CREATE TABLE empty (a INTEGER, b TEXT);
CREATE TABLE u (k TEXT UNIQUE);
CREATE TABLE many (n INTEGER);
CREATE TABLE "订单" (x INTEGER);
WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2000) INSERT INTO many SELECT n FROM c;
)SQL";
    WriteTextFile(*dir_ + "/schema.sql", schema);
    std::string out;
    // The script is fed from a file, so its quotes and backslashes never pass through the shell's
    // own quoting.
    if (RunShell("sqlite3 " + *db_ + " < " + *dir_ + "/schema.sql", &out) != 0) {
      down_ = {"sqlite3 failed: " + out};
      return;
    }
    srv_ = new KelvraServer();
    if (!srv_->Start()) down_ = {"kelvra did not start: " + srv_->error()};
  }
  static void TearDownTestSuite() {
    // The server object goes before the directory that holds its database. dir_ can be null after
    // an early return and is then not dereferenced.
    delete srv_;
    srv_ = nullptr;
    if (dir_) RemoveTree(*dir_);
    delete dir_;
    delete db_;
  }
  void SetUp() override {
    if (!down_.why.empty()) KELVRA_SKIP_OR_FAIL(down_);
  }

  // A one-shot request body on the test database with extra JSON members.
  static std::string body(const std::string& extra) {
    // The comma is added only when there is something after it, so body("") is a valid request
    // too; the session test opens its connection that way.
    return "{\"driver\":\"sqlite\",\"database\":\"" + *db_ + "\"" + (extra.empty() ? "" : "," + extra) + "}";
  }
  static HttpResponse post(const std::string& path, const std::string& b) { return Fetch(srv_->port(), "POST", path, b); }

  // Runs a Python snippet on a file holding `data`; its standard output.
  static std::string python(const std::string& code, const std::string& data) {
    // The counter gives each call its own pair of files, in1 and in1.py, then in2 and in2.py, so
    // several calls in one test do not overwrite each other. The data file's path reaches the
    // snippet as sys.argv[1].
    static int n = 0;
    std::string f = *dir_ + "/in" + std::to_string(++n);
    WriteTextFile(f, data);
    WriteTextFile(f + ".py", code);
    std::string out;
    EXPECT_EQ(RunShell("python3 " + f + ".py " + f, &out), 0) << out;
    return out;
  }

  static Unavailable down_;
  static std::string* dir_;
  static std::string* db_;
  static KelvraServer* srv_;
};

Unavailable DataSQLite::down_;
std::string* DataSQLite::dir_ = nullptr;
std::string* DataSQLite::db_ = nullptr;
KelvraServer* DataSQLite::srv_ = nullptr;

// Prints each CSV record as one JSON array per line. With newline='' Python leaves line breaks
// untranslated, so the break inside row 3 reaches the csv module as it was exported.
const char* kCsvRows = R"PY(
import csv, json, sys
with open(sys.argv[1], newline='', encoding='utf-8') as f:
    for r in csv.reader(f):
        print(json.dumps(r))
)PY";

TEST_F(DataSQLite, CsvParsesBackToTheRows) {
  // The blanks and capitals in " CSV " are deliberate: the format is accepted regardless of both.
  auto r = post("/api/db/export", body(R"J("format":" CSV ","sql":"SELECT * FROM t ORDER BY id")J"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "text/csv");
  std::string cd = r.Header("Content-Disposition");
  // Only the start and the end of the file name are compared, since the part in between is not
  // fixed. The last five characters are `.csv` and the closing quote.
  EXPECT_EQ(cd.rfind("attachment; filename=\"export-csv-", 0), 0u) << cd;
  EXPECT_EQ(cd.substr(cd.size() - 5), ".csv\"");
  EXPECT_EQ(python(kCsvRows, r.body),
            "[\"id\", \"txt\", \"num\", \"big\", \"b\"]\n"
            "[\"1\", \"a,b\", \"1.234567e+06\", \"9007199254740993\", \"\\\\x00ff\"]\n"
            "[\"2\", \"say \\\"hi\\\"\", \"1e-05\", \"-9223372036854775808\", \"abc\"]\n"
            "[\"3\", \"two\\nlines\", \"100000\", \"42\", \"\"]\n"
            "[\"4\", \" lead\", \"0.0001\", \"9007199254740991\", \"\"]\n"
            "[\"5\", \"\\\\.\", \"1.5\", \"\", \"\"]\n"
            "[\"6\", \"\", \"\", \"\", \"\"]\n"
            "[\"7\", \"\", \"-2.5\", \"0\", \"\"]\n"
            "[\"8\", \"O'Brien C:\\\\new\\\\\", \"3\", \"7\", \"\"]\n"
            "[\"9\", \"<b>&\\u96ea\", \"0.1\", \"-1\", \"\"]\n");
  // The quoting rules themselves: leading blank and a lone \. quoted, an empty field not.
  EXPECT_NE(r.body.find("\n4,\" lead\",0.0001,"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\n5,\"\\.\",1.5,,\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\n7,,-2.5,0,\n"), std::string::npos) << r.body;
}

TEST_F(DataSQLite, JsonIsOneObjectPerLine) {
  auto r = post("/api/db/export", body(R"J("format":"json","sql":"SELECT id, txt, big, b FROM t WHERE id IN (1, 6, 9) ORDER BY id")J"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "[\n"
            "{\"b\":\"\\\\x00ff\",\"big\":\"9007199254740993\",\"id\":1,\"txt\":\"a,b\"},\n"
            "{\"b\":null,\"big\":null,\"id\":6,\"txt\":null},\n"
            "{\"b\":null,\"big\":-1,\"id\":9,\"txt\":\"\\u003cb\\u003e\\u0026雪\"}\n"
            "]\n");
  // The line layout must still add up to a single valid array, so a standard parser has to find
  // three elements.
  EXPECT_EQ(python("import json,sys\nprint(len(json.load(open(sys.argv[1]))))\n", r.body), "3\n");
  auto empty = post("/api/db/export", body(R"J("format":"json","table":"empty")J"));
  EXPECT_EQ(empty.body, "[\n]\n");
}

TEST_F(DataSQLite, InsertOutputLoadsIntoAFreshDatabase) {
  // With both members given, the sql selects the rows and the table supplies the name for the
  // INSERT lines.
  auto r = post("/api/db/export", body(R"J("format":"insert","sql":"SELECT * FROM t ORDER BY id","table":"t")J"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  EXPECT_NE(r.Header("Content-Disposition").find(".sql\""), std::string::npos);
  // The quote is doubled and the backslashes are left single, since SQLite takes them literally;
  // doubling them would change the value. The REAL 3.0 is written as 3.
  EXPECT_NE(r.body.find("INSERT INTO \"t\" (\"id\", \"txt\", \"num\", \"big\", \"b\") VALUES (8, 'O''Brien C:\\new\\', 3, 7, NULL);\n"),
            std::string::npos)
      << r.body;
  std::string fresh = *dir_ + "/fresh.db";
  // An INSERT export has no structure, so the script creates the table first. Its column types
  // matter, because they decide how the loaded literals are converted.
  WriteTextFile(*dir_ + "/load.sql",
                "CREATE TABLE t (id INTEGER PRIMARY KEY, txt TEXT, num REAL, big INTEGER, b BLOB);\n" + r.body);
  std::string out;
  ASSERT_EQ(RunShell("sqlite3 " + fresh + " < " + *dir_ + "/load.sql", &out), 0) << out;
  // Same rows, compared by SQLite itself on text, numbers and NULLs (blobs
  // come back as their exported text form).
  std::string cmp = "ATTACH '" + fresh + "' AS f; SELECT count(*) FROM (SELECT id, txt, num, big FROM t EXCEPT "
                    "SELECT id, txt, num, big FROM f.t); SELECT count(*) FROM f.t;";
  // EXCEPT counts source rows that have no equal in the copy and treats NULLs as equal, so row 6
  // matches. It would not notice extra rows in the copy, which is why the copy is counted too: 0
  // missing and 9 in total.
  ASSERT_EQ(RunShell("sqlite3 " + *db_ + " \"" + cmp + "\"", &out), 0) << out;
  EXPECT_EQ(out, "0\n9\n");
  // The integer beyond 2^53 travels as text and the column's affinity makes it an integer again;
  // the non-UTF-8 blob comes back as the same bytes.
  ASSERT_EQ(RunShell("sqlite3 " + fresh + " \"SELECT typeof(big), big, typeof(b), hex(b) FROM t WHERE id = 1\"", &out), 0);
  EXPECT_EQ(out, "integer|9007199254740993|blob|00FF\n");
  auto none = post("/api/db/export", body(R"J("format":"insert","table":"empty")J"));
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "");
}

TEST_F(DataSQLite, ValidationOrderAndMessages) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The order of checks shows in the answers: an unknown format is reported first, then a request
  // with neither sql nor table, then sql made only of semicolons, then statements that are not
  // read-only. "SELECT(1)" is refused because the keyword is directly followed by a parenthesis.
  const Case cases[] = {
      {"", "{\"error\":\"EOF\"}"},
      {body(R"J("format":"xml","sql":"SELECT 1")J"), R"J({"error":"format 仅支持 csv/json/insert"})J"},
      {body(R"J("format":"csv","sql":"  ","table":" ")J"), R"J({"error":"请提供 sql 或 table"})J"},
      {body(R"J("format":"csv","sql":";;")J"), R"J({"error":"sql 为空"})J"},
      {body(R"J("format":"csv","sql":"UPDATE t SET num = 0")J"),
       R"J({"error":"导出仅允许只读查询(SELECT/WITH/SHOW/DESCRIBE/EXPLAIN)"})J"},
      {body(R"J("format":"csv","sql":"SELECT(1)")J"), R"J({"error":"导出仅允许只读查询(SELECT/WITH/SHOW/DESCRIBE/EXPLAIN)"})J"},
      {body(R"J("format":"csv","sql":"SELECT * FROM missing")J"), R"J({"error":"no such table: missing"})J"},
      {body(R"J("format":"csv","sessionId":"nope","sql":"SELECT 1")J"), R"J({"error":"会话已失效，请重新连接"})J"},
      {body(R"J("format":"csv","sql":"SELECT * INTO OUTFILE '/tmp/x' FROM t")J"),
       R"J({"error":"检测到危险语句: INTO OUTFILE/DUMPFILE: SELECT * INTO OUTFILE '/tmp/x' FROM t","needConfirm":true})J"},
      // Confirmed, the statement reaches the database, which refuses it.
      {body(R"J("format":"csv","confirmDanger":true,"sql":"SELECT * INTO OUTFILE '/tmp/x' FROM t")J"),
       R"J({"error":"near \"INTO\": syntax error"})J"},
  };
  for (const auto& c : cases) {
    // Adds the request to the failure message, so a failing entry of the table can be identified.
    SCOPED_TRACE(c.body);
    auto r = post("/api/db/export", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.want);
    // A refused export must not look like a download, or a browser would save the error message as
    // the exported file.
    EXPECT_FALSE(r.HasHeader("Content-Disposition"));
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  }
}

TEST_F(DataSQLite, FirstStatementOnlyCommentsAllowedAndLimits) {
  auto r = post("/api/db/export",
                body(R"J("format":"csv","sql":"-- pick\nWITH x AS (SELECT id FROM t) SELECT id FROM x ORDER BY id LIMIT 2; DELETE FROM t")J"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The leading comment and the WITH are accepted, and only the text up to the first semicolon is
  // run, so the answer holds the header and two ids.
  EXPECT_EQ(r.body, "id\n1\n2\n");
  auto count = post("/api/db/export", body(R"J("format":"csv","sql":"SELECT count(*) AS n FROM t")J"));
  EXPECT_EQ(count.body, "n\n9\n");  // the DELETE never ran
  // The limit counts data rows, so the header comes in addition: four lines for a limit of 3.
  auto lim = post("/api/db/export", body(R"J("format":"csv","table":"many","limit":3)J"));
  EXPECT_EQ(lim.body, "n\n1\n2\n3\n");
  // Past 512 rows the buffer is flushed while rows keep coming; the file is whole.
  auto all = post("/api/db/export", body(R"J("format":"csv","table":"many","limit":-1)J"));
  EXPECT_TRUE(all.chunked);
  // A limit of -1 means no limit here: 2000 rows and the header give 2001 line ends. The final six
  // characters then show that the last row is complete.
  size_t lines = 0;
  for (char c : all.body) lines += c == '\n';
  EXPECT_EQ(lines, 2001u);
  EXPECT_EQ(all.body.substr(all.body.size() - 6), "\n2000\n");
}

// A failure after rows were flushed breaks the download where it happened:
// the stream ends without its final chunk, so the client cannot take the rows
// for the whole file; no JSON error inside it, nothing of the unflushed buffer.
TEST_F(DataSQLite, FailureAfterTheFirstFlushCutsTheFile) {
  // json() raises an error on the malformed text 'oops1500', so the query fails while it is being
  // read, at row 1500. By then two flushes of 512 rows have gone out, and rows 1025 to 1499 are
  // still in the buffer and get lost.
  auto r = post("/api/db/export",
                body(R"J("format":"csv","sql":"SELECT n, CASE WHEN n = 1500 THEN json('oops' || n) ELSE n END AS v FROM many")J"));
  EXPECT_EQ(r.status, 0) << "the broken download was read as complete";
  EXPECT_EQ(r.error, "truncated chunk size");
  // The headers left with the first flush, so the status can no longer be changed to 400; cutting
  // the stream is the only signal that remains.
  EXPECT_TRUE(r.HasHeader("Content-Disposition"));
  EXPECT_EQ(r.body.find("error"), std::string::npos);
  size_t lines = 0;
  for (char c : r.body) lines += c == '\n';
  EXPECT_EQ(lines, 1u + 1024u);  // the header and the rows of the two flushes
  EXPECT_EQ(r.body.substr(r.body.size() - 10), "1024,1024\n");
}

// With a session the export runs on the session's pool.
TEST_F(DataSQLite, ExportThroughASession) {
  auto open = post("/api/db/open", body(""));
  ASSERT_EQ(open.status, 200) << open.body;
  size_t at = open.body.find("\"sessionId\":\"");
  ASSERT_NE(at, std::string::npos) << open.body;
  // The search text `"sessionId":"` is 13 characters long, so the id starts at at + 13 and runs up
  // to the next quote.
  std::string id = open.body.substr(at + 13, open.body.find('"', at + 13) - at - 13);
  // The session id takes the place of the driver and the database path, which this request does
  // not contain.
  auto r = post("/api/db/export", "{\"sessionId\":\"" + id + "\",\"format\":\"csv\",\"sql\":\"SELECT count(*) AS n FROM many\"}");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "n\n2000\n");
  auto ddl = post("/api/db/ddl", "{\"sessionId\":\"" + id + "\",\"table\":\"empty\"}");
  EXPECT_EQ(ddl.body, R"J({"ddl":"CREATE TABLE empty (a INTEGER, b TEXT)","error":""})J");
  post("/api/db/close", "{\"sessionId\":\"" + id + "\"}");
}

TEST_F(DataSQLite, DdlFromSqliteMaster) {
  auto r = post("/api/db/ddl", body(R"J("table":"empty")J"));
  EXPECT_EQ(r.status, 200);
  // This is the text as it was typed in the schema, without added quotes and without a closing
  // semicolon.
  EXPECT_EQ(r.body, R"J({"ddl":"CREATE TABLE empty (a INTEGER, b TEXT)","error":""})J");
  EXPECT_EQ(post("/api/db/ddl", body(R"J("table":"nope")J")).body, R"J({"ddl":"","error":"表 nope 不存在"})J");
  // SQLite lists its automatic indexes in sqlite_master with a NULL sql column. The name is
  // therefore found but has no text, which gives a different message from a name that does not
  // exist.
  EXPECT_EQ(post("/api/db/ddl", body(R"J("table":"sqlite_autoindex_u_1")J")).body,
            R"J({"ddl":"","error":"表 sqlite_autoindex_u_1 无 DDL 记录"})J");
  // A blank table name is a malformed request and gets status 400, whereas a failed lookup or an
  // unsupported driver is answered with 200 and an error text.
  auto missing = post("/api/db/ddl", body(R"J("table":"  ")J"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, R"J({"ddl":"","error":"缺少表名"})J");
  auto redis = post("/api/db/ddl", R"J({"driver":"redis","table":"k"})J");
  EXPECT_EQ(redis.status, 200);
  EXPECT_EQ(redis.body, R"J({"ddl":"","error":"该驱动不支持 DDL 查看"})J");
}

TEST_F(DataSQLite, SearchTablesAndViews) {
  auto r = post("/api/db/search", body(R"J("keyword":"ord")J"));
  EXPECT_EQ(r.status, 200);
  // The schema is empty for SQLite. The whole body is compared, so the order of the hits counts as
  // well, and "or_ders" is absent because the underscore splits the keyword.
  EXPECT_EQ(r.body,
            R"J({"error":"","results":[{"schema":"","name":"customer_orders","type":"table"},)J"
            R"J({"schema":"","name":"orders_v","type":"view"}]})J");
  // "_" is a LIKE wildcard: "o_d" matches the "ord" of the names, not or_ders.
  auto w = post("/api/db/search", body(R"J("keyword":"o_d")J"));
  EXPECT_EQ(w.body,
            R"J({"error":"","results":[{"schema":"","name":"customer_orders","type":"table"},)J"
            R"J({"schema":"","name":"orders_v","type":"view"}]})J");
  auto blank = post("/api/db/search", body(R"J("keyword":" ")J"));
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, R"J({"error":"缺少关键词","results":[]})J");
  // A driver without tables to search is not an error: the list is empty and so is the error text,
  // unlike the DDL request for the same driver.
  auto redis = post("/api/db/search", R"J({"driver":"redis","keyword":"x"})J");
  EXPECT_EQ(redis.status, 200);
  EXPECT_EQ(redis.body, R"J({"error":"","results":[]})J");
  auto bad = post("/api/db/search", R"J({"driver":"sqlite","database":"/nonexistent/x.db","keyword":"x"})J");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.body, R"J({"error":"SQLite 文件不存在: /nonexistent/x.db","results":[]})J");
}

TEST_F(DataSQLite, DumpStructureAndData) {
  auto r = post("/api/db/dump", body(R"J("table":"main.t")J"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/sql; charset=utf-8");
  std::string cd = r.Header("Content-Disposition");
  // The file name keeps the prefix as requested, "main.t", while the header inside the dump names
  // the table alone. The comparison of the header stops before the time, which changes with each
  // run.
  EXPECT_EQ(cd.rfind("attachment; filename=\"dump-main.t-", 0), 0u) << cd;
  EXPECT_EQ(r.body.rfind("-- Kelvra 表转储 · 结构和数据\n-- 表: t\n-- 时间: ", 0), 0u) << r.body;
  size_t ddl = r.body.find("\n\nCREATE TABLE t (");
  ASSERT_NE(ddl, std::string::npos) << r.body;
  // SQLite's stored DDL has no semicolon, so the dump has to add one; without it the first INSERT
  // would run into the CREATE statement and the script would not load.
  EXPECT_NE(r.body.find("b BLOB);\n\nINSERT INTO \"t\" ("), std::string::npos) << r.body;
  // The script loads into an empty database.
  std::string fresh = *dir_ + "/dumped.db";
  WriteTextFile(*dir_ + "/dump.sql", r.body);
  std::string out;
  ASSERT_EQ(RunShell("sqlite3 " + fresh + " < " + *dir_ + "/dump.sql", &out), 0) << out;
  // Left to compare are the key, text and number columns. A result of 0 and 9 means that no source
  // row is missing from the copy and that it has no extra ones.
  ASSERT_EQ(RunShell("sqlite3 " + *db_ + " \"ATTACH '" + fresh +
                         "' AS f; SELECT count(*) FROM (SELECT id, txt, num FROM t EXCEPT SELECT id, txt, num FROM f.t);"
                         " SELECT count(*) FROM f.t\"",
                     &out),
            0)
      << out;
  EXPECT_EQ(out, "0\n9\n");

  auto structure = post("/api/db/dump", body(R"J("table":"empty","format":"Structure")J"));
  EXPECT_NE(structure.body.find("· 仅结构\n"), std::string::npos);
  // Compares everything from CREATE to the end, so no INSERT and no further blank line may follow.
  // The capital in "Structure" shows that the mode ignores case.
  EXPECT_EQ(structure.body.substr(structure.body.find("CREATE")), "CREATE TABLE empty (a INTEGER, b TEXT);\n");
  auto data = post("/api/db/dump", body(R"J("table":"empty","format":"data")J"));
  EXPECT_EQ(data.status, 200);
  // A data-only dump of an empty table has no header either, so the body is completely empty.
  EXPECT_EQ(data.body, "");
  auto bad = post("/api/db/dump", body(R"J("table":"t","format":"full")J"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"J({"error":"mode 仅支持 structure/data/structure_data"})J");
  // The mode is rejected before the download headers are set, so the client receives a plain JSON
  // error.
  EXPECT_FALSE(bad.HasHeader("Content-Disposition"));
  auto nodt = post("/api/db/dump", body(R"J("table":" ")J"));
  EXPECT_EQ(nodt.status, 400);
  EXPECT_EQ(nodt.body, R"J({"error":"缺少表名"})J");
  auto missing = post("/api/db/dump", body(R"J("table":"订单表")J"));
  EXPECT_EQ(missing.status, 400);  // no such table: the DDL fails before anything is sent
  EXPECT_EQ(missing.body, R"J({"error":"表 订单表 不存在"})J");
  auto cn = post("/api/db/dump", body(R"J("table":"订单","format":"structure")J"));
  EXPECT_EQ(cn.status, 200);
  // Characters outside ASCII are replaced in the file name, one underscore for each character and
  // not for each byte: the two characters give two underscores, although they take six bytes in
  // UTF-8. The table itself is still found by its real name.
  EXPECT_EQ(cn.Header("Content-Disposition").rfind("attachment; filename=\"dump-__-", 0), 0u)
      << cn.Header("Content-Disposition");
}

}  // namespace
}  // namespace kelvra::testing
