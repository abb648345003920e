/*
 * Exercises the export from single fields up to a whole run against a fake connection. The format
 * tests send values through `encode`, which drives encoder, buffer and sink in the required order
 * and returns the joined output. The pump tests call exportOnPool on a pool whose connection
 * produces numbered rows and can cancel the shared context midway, and they look at where the
 * chunks were cut. The remaining tests cover time text, the keyword gate, the choice of the
 * statement to send and the row limit.
 */
#include "db/export.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <random>

#include "db/normalize.h"
#include "db/pool.h"
#include "db/sql_driver.h"
#include "db/sqlparse.h"
#include "testing/assert_ok.h"
#include "testing/sql_families.h"

namespace kelvra::db {
namespace {

using kelvra::testing::SettingsOf;

// Collects what the export hands on, one entry per Send.
class StringSink : public OutputSink {
 public:
  // Copies the data, which is only a view of the export's buffer. SendOwned is not overridden, so
  // the base class calls this and then clears that buffer.
  Status Send(std::string_view data) override {
    if (fail) return Status::Unavailable("client gone");
    chunks.emplace_back(data);
    return Status();
  }
  std::string all() const {
    std::string s;
    for (const auto& c : chunks) s += c;
    return s;
  }
  // Kept apart and not joined, so that tests can check how many flushes happened and where each
  // one ended.
  std::vector<std::string> chunks;
  // Set by a test to act as a destination that has gone away.
  bool fail = false;
};

// Encodes the rows with the quoting and literal style of `driver` and returns all that was sent.
// It uses the Value overload of Row, so ExportField::FromValue is covered as well.
std::string encode(const char* format, const char* driver, const char* table,
                   const std::vector<std::string>& cols, const std::vector<std::vector<Value>>& rows) {
  StringSink sink;
  BufferedWriter bw(&sink);
  ExportEncoder enc(&bw, format, SettingsOf(driver).quoting, SettingsOf(driver).literals, table);
  EXPECT_OK(enc.Begin(cols));
  for (const auto& r : rows) EXPECT_TRUE(enc.Row(std::span<const Value>(r)).ok());
  EXPECT_OK(enc.End());
  // The outputs here are far below the 64 KiB at which the buffer empties itself, so without this
  // call the sink would stay empty.
  EXPECT_OK(bw.Flush());
  return sink.all();
}

// One column and one row per case, so the expected output is the header v, the field and a line
// feed. Null and empty text both give an empty field, and a backslash forces quotes only when the
// field is exactly \. and nothing more.
TEST(ExportCSV, QuotesOnlyWhereNeeded) {
  struct Case {
    Value v;
    const char* field;
  };
  const Case cases[] = {
      {Value("plain"), "plain"},
      {Value(""), ""},
      {Value(), ""},
      {Value("a,b"), "\"a,b\""},
      {Value("say \"hi\""), "\"say \"\"hi\"\"\""},
      {Value("two\nlines"), "\"two\nlines\""},
      {Value("cr\rhere"), "\"cr\rhere\""},
      {Value(" lead"), "\" lead\""},
      {Value("\tlead"), "\"\tlead\""},
      {Value("\xe3\x80\x80wide"), "\"\xe3\x80\x80wide\""},  // U+3000 ideographic space
      {Value("trail "), "trail "},
      {Value("\\."), "\"\\.\""},
      {Value("\\.x"), "\\.x"},
      {Value("\\x00ff"), "\\x00ff"},
      {Value(true), "true"},
      {Value(int64_t{-42}), "-42"},
      {Value("9007199254740993"), "9007199254740993"},
      {Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(1234567.0), "1.234567e+06"},
      {Value(0.00001), "1e-05"},
      {Value(100000.0), "100000"},
      {Value(0.0001), "0.0001"},
      {Value("2026-12-20T19:34:34.027996Z"), "2026-12-20T19:34:34.027996Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(encode("csv", "postgres", "", {"v"}, {{c.v}}), std::string("v\n") + c.field + "\n");
  }
}

TEST(ExportCSV, HeaderRecordAndEmptyResult) {
  // The padded, upper-case format name shows that the format is normalised, and the comma in a
  // column name that header names follow the same quoting as cells.
  EXPECT_EQ(encode(" CSV ", "mysql", "", {"id", "na,me"}, {}), "id,\"na,me\"\n");
  // A null leaves its comma in place, so both records keep two fields: 1 with nothing after it,
  // and nothing before x.
  EXPECT_EQ(encode("csv", "mysql", "", {"a", "b"}, {{Value(int64_t{1}), Value()}, {Value(), Value("x")}}),
            "a,b\n1,\n,x\n");
}

TEST(ExportJSON, HeldBackRowLayout) {
  std::vector<std::vector<Value>> rows = {{Value(int64_t{1})}, {Value(int64_t{2})}, {Value(int64_t{3})}};
  // A comma follows a row only once the next one has arrived, so the third object ends without
  // one.
  EXPECT_EQ(encode("json", "sqlite", "", {"n"}, rows), "[\n{\"n\":1},\n{\"n\":2},\n{\"n\":3}\n]\n");
  // With no rows the opening and closing brackets still make a valid empty array.
  EXPECT_EQ(encode("json", "sqlite", "", {"n"}, {}), "[\n]\n");
  EXPECT_EQ(encode("json", "sqlite", "", {"n"}, {{Value()}}), "[\n{\"n\":null}\n]\n");
}

TEST(ExportJSON, NumbersAsJSONWritesThem) {
  // The doubles show where JSON changes notation: 1e21 and 1e-7 get an exponent, 100000 and
  // 1234567 do not. The two integers are written digit for digit, including the largest unsigned
  // 64-bit one.
  std::vector<std::vector<Value>> rows = {{Value(1e21), Value(1e-7), Value(100000.0), Value(1234567.0),
                                           Value(int64_t{-9007199254740991}), Value(uint64_t{18446744073709551615u})}};
  EXPECT_EQ(encode("json", "sqlite", "", {"a", "b", "c", "d", "e", "f"}, rows),
            "[\n{\"a\":1e+21,\"b\":1e-7,\"c\":100000,\"d\":1234567,\"e\":-9007199254740991,"
            "\"f\":18446744073709551615}\n]\n");
}

TEST(ExportJSON, KeysInByteOrderLastDuplicateWinsEscaped) {
  // In byte order B (0x42) precedes a (0x61) and b, and é, whose first byte in UTF-8 is 0xC3,
  // comes last. The name a belongs to the second and fourth columns, so the output shows the
  // fourth one's value, 2.
  std::vector<std::string> cols = {"b", "a", "B", "a", "é"};
  std::vector<std::vector<Value>> rows = {
      {Value("<b>&"), Value(int64_t{1}), Value(true), Value(int64_t{2}), Value(1.5)}};
  EXPECT_EQ(encode("json", "mysql", "", cols, rows),
            "[\n{\"B\":true,\"a\":2,\"b\":\"\\u003cb\\u003e\\u0026\",\"é\":1.5}\n]\n");
}

TEST(ExportInsert, StatementPerRowWithDriverQuoting) {
  // One row mixes an integer, text with a quote, a boolean and a null. MySQL gets the quote
  // doubled and true as 1, whereas PostgreSQL below writes its boolean as a keyword.
  std::vector<std::vector<Value>> rows = {{Value(int64_t{1}), Value("O'Brien"), Value(true), Value()}};
  // The table name is split at the dot and each part quoted separately; quoting it whole would
  // name a single table with a dot in it.
  EXPECT_EQ(encode("insert", "mysql", "shop.orders", {"id", "name", "ok", "note"}, rows),
            "INSERT INTO `shop`.`orders` (`id`, `name`, `ok`, `note`) VALUES (1, 'O''Brien', 1, NULL);\n");
  EXPECT_EQ(encode("insert", "postgres", "result", {"ok"}, {{Value(false)}}),
            "INSERT INTO \"result\" (\"ok\") VALUES (FALSE);\n");
  EXPECT_EQ(encode("insert", "sqlserver", "dbo.t", {"x"}, {{Value(0.5)}}),
            "INSERT INTO [dbo].[t] ([x]) VALUES (0.5);\n");
  // The Oracle style leaves these upper-case names bare.
  EXPECT_EQ(encode("insert", "oracle", "HR.EMP", {"ID"}, {{Value(int64_t{7})}}),
            "INSERT INTO HR.EMP (ID) VALUES (7);\n");
  // No rows means no output, because Begin only prepares the statement head for INSERT.
  EXPECT_EQ(encode("insert", "sqlite", "t", {"x"}, {}), "");
}

// Bytes that are not UTF-8 read as "\x" hex everywhere, but INSERT output
// must restore the bytes, not the hex text: blob literals for the MySQL family
// and SQLite, a typed bytea literal for PostgreSQL.
TEST(ExportEncoder, NonUTF8BytesPerFormat) {
  struct Case {
    const char* format;
    const char* driver;
    const char* want;
  };
  const Case cases[] = {
      {"csv", "mysql", "b\n\\x00ff\n"},
      {"json", "mysql", "[\n{\"b\":\"\\\\x00ff\"}\n]\n"},
      {"insert", "mysql", "INSERT INTO `t` (`b`) VALUES (X'00ff');\n"},
      {"insert", "sqlite", "INSERT INTO \"t\" (\"b\") VALUES (X'00ff');\n"},
      {"insert", "postgres", "INSERT INTO \"t\" (\"b\") VALUES ('\\x00ff'::bytea);\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.driver);
    StringSink sink;
    BufferedWriter bw(&sink);
    ExportEncoder enc(&bw, c.format, SettingsOf(c.driver).quoting, SettingsOf(c.driver).literals, "t");
    std::vector<std::string> cols = {"b"};
    ASSERT_OK(enc.Begin(cols));
    // The field is filled by hand because FromValue has no case that yields kBytes.
    ExportField f;
    f.kind = ExportField::Kind::kBytes;
    // The length is given explicitly: the first byte is zero and would otherwise end the string at
    // once.
    f.s = std::string_view("\x00\xff", 2);
    ASSERT_OK(enc.Row(std::span<const ExportField>(&f, 1)));
    ASSERT_OK(enc.End());
    ASSERT_OK(bw.Flush());
    EXPECT_EQ(sink.all(), c.want);
  }
}

TEST(ExportEncoder, UnknownFormatFailsAtBegin) {
  StringSink sink;
  BufferedWriter bw(&sink);
  // The constructor accepts any format text; the error appears only when Begin parses it.
  ExportEncoder enc(&bw, "xml", IdentQuoting::kBacktick, LiteralStyle::kMySQL, "t");
  std::vector<std::string> cols = {"a"};
  Status st = enc.Begin(cols);
  EXPECT_EQ(st.message(), "不支持的导出格式: xml");
}

TEST(BufferedWriter, SendsOnlyFullBuffersAndOnFlush) {
  StringSink sink;
  BufferedWriter bw(&sink);
  ASSERT_OK(bw.Write(std::string(1000, 'a')));
  // 1000 bytes are below the threshold, so nothing has reached the sink and sent() is still 0.
  EXPECT_TRUE(sink.chunks.empty());
  EXPECT_EQ(bw.sent(), 0u);
  ASSERT_OK(bw.Write(std::string(BufferedWriter::kSize, 'b')));
  ASSERT_EQ(sink.chunks.size(), 1u);
  // The second write takes the buffer to 66536 bytes, which leave as one chunk instead of being
  // cut at 65536.
  EXPECT_EQ(sink.chunks[0].size(), 1000 + BufferedWriter::kSize);
  ASSERT_OK(bw.Write("tail"));
  ASSERT_OK(bw.Flush());
  EXPECT_EQ(sink.chunks.back(), "tail");
  ASSERT_TRUE(bw.Flush().ok());  // nothing buffered: no empty chunk
  EXPECT_EQ(sink.chunks.size(), 2u);
  sink.fail = true;
  // This write succeeds although the sink already fails, because one byte stays in the buffer. The
  // error shows at the Flush that follows.
  ASSERT_OK(bw.Write("x"));
  EXPECT_FALSE(bw.Flush().ok());
}

// The export's own time formatter must write exactly what normalize writes.
TEST(ExportTimeText, MatchesNormalize) {
  // The values are seconds since 1970, nanoseconds, offset in seconds and the UTC flag. The fixed
  // cells sit on the edges: zero and nine-digit fractions, offsets of +8:00 and -3:30, a leap day,
  // and the years around 0 and 10000.
  std::vector<TimeCell> cells = {
      {0, 0, 0, true},
      {1703116474, 27996000, 0, true},
      {1703116474, 500000000, 28800, false},
      {-1, 999999999, -12600, false},
      {-62135596800, 0, 0, true},         // 0001-01-01
      {253402300799, 1, 0, true},         // 9999-12-31T23:59:59.000000001
      {253402300800, 0, 0, true},         // year 10000: general path
      {-62167219200 - 86400, 0, 0, true}, // before year 0
      {951782400, 0, 0, false},           // 2000-02-29 with a zero offset but not UTC
      {1709164800, 120000000, 3600, false},
  };
  // The fixed seed makes a failure repeat with the same cells.
  std::mt19937_64 g(7);
  for (int i = 0; i < 20000; i++) {
    TimeCell t;
    // Runs from -70000000000 to just under 330000000000 seconds, which reaches before year 0 and
    // past year 10000, so the random cells cross both bounds.
    t.unix_seconds = static_cast<int64_t>(g() % 400000000000ULL) - 70000000000LL;
    // About a third of the cells get no fraction at all, a case that a plain random number of
    // nanoseconds would hardly ever hit.
    t.nanos = static_cast<int32_t>(g() % 3 == 0 ? 0 : g() % 1000000000);
    t.utc = g() % 2 == 0;
    // Offsets range from -50400 to 50399 seconds, about 14 hours either way, and mostly are not
    // whole minutes.
    t.offset_seconds = static_cast<int32_t>(g() % 100800) - 50400;
    cells.push_back(t);
  }
  for (const auto& t : cells) {
    std::string got;
    appendTimeText(&got, t);
    ASSERT_EQ(got, formatTimeCell(t)) << t.unix_seconds << " " << t.nanos << " " << t.offset_seconds;
  }
}

// A connection that streams `rows` integer rows and can cancel the request's
// context after a given row, as a client going away would.
class countingConn : public SqlConnection {
 public:
  // `ctx` is borrowed and must outlive the connection. A cancel_after of 0 means no cancellation,
  // as rows are numbered from 1.
  countingConn(int rows, int cancel_after, Context* ctx) : rows_(rows), cancel_after_(cancel_after), ctx_(ctx) {}
  Status Ping(Context&) override { return Status(); }
  Result<StatementOutcome> Run(Context& ctx, std::string_view, std::span<const std::string>, RowSink* sink) override {
    std::vector<std::string> names = {"n"};
    KELVRA_RETURN_IF_ERROR(sink->Columns(names));
    for (int i = 1; i <= rows_; i++) {
      // Asks before each row and ends with success when told to stop, so an error seen by a
      // cancellation test has to come from exportOnPool itself.
      if (sink->NextRow() == RowSink::Next::kStop) break;
      Cell c;
      c.kind = Cell::Kind::kInt;
      c.i = i;
      KELVRA_RETURN_IF_ERROR(sink->Row(std::span<const Cell>(&c, 1)));
      // Cancels after the row has been delivered, so that row is still encoded and the next
      // NextRow call is the first to notice.
      if (i == cancel_after_) ctx_->Cancel();
    }
    StatementOutcome out;
    out.has_rows = true;
    return out;
  }
  // The call that exportOnPool reaches through the pool; the SQL text has no effect on the rows.
  Result<StatementOutcome> RunReadOnly(Context& ctx, std::string_view sql, RowSink* sink) override {
    return Run(ctx, sql, {}, sink);
  }

 private:
  int rows_;
  int cancel_after_;
  Context* ctx_;
};

// Gives each new connection the same row count, cancel point and context.
class countingConnector : public SqlConnector {
 public:
  countingConnector(int rows, int cancel_after, Context* ctx) : rows_(rows), cancel_after_(cancel_after), ctx_(ctx) {}
  Result<std::unique_ptr<SqlConnection>> Connect(Context&) override {
    return std::unique_ptr<SqlConnection>(std::make_unique<countingConn>(rows_, cancel_after_, ctx_));
  }

 private:
  int rows_;
  int cancel_after_;
  Context* ctx_;
};

struct PumpRun {
  Status st;
  std::vector<std::string> chunks;
  std::string all;
};

// Runs one whole export and returns its status together with what was sent, as separate chunks and
// joined. A limit of 0 selects the default of 100000 rows, more than these tests produce.
PumpRun pump(int rows, int64_t limit, int cancel_after = 0, const char* format = "csv") {
  auto ctx = Context::Background();
  // The fake connection cancels the very context that is passed to exportOnPool below, which
  // stands for the client's request ending.
  auto pool = Pool::Make(Family::kSQLite, std::make_unique<countingConnector>(rows, cancel_after, ctx.get()));
  StringSink sink;
  ConnReq req;
  req.Driver = "sqlite";
  req.Format = format;
  req.SQL = " SELECT n FROM t ";
  req.Limit = limit;
  PumpRun r;
  r.st = exportOnPool(*ctx, *pool, sink, req, SettingsOf("sqlite"));
  pool->Close();
  r.chunks = sink.chunks;
  r.all = sink.all();
  return r;
}

TEST(ExportPump, StopsQuietlyAtTheLimit) {
  // Ten rows are on offer and three are taken; reaching the limit is not an error.
  PumpRun r = pump(10, 3);
  EXPECT_TRUE(r.st.ok()) << r.st.message();
  EXPECT_EQ(r.all, "n\n1\n2\n3\n");
  PumpRun json = pump(10, 2, 0, "json");
  // The array is closed properly even though the driver was stopped early, because End still
  // writes the held second row.
  EXPECT_EQ(json.all, "[\n{\"n\":1},\n{\"n\":2}\n]\n");
}

TEST(ExportPump, FlushesEvery512Rows) {
  // These rows take up only a few kilobytes, so the chunks come from the row count and not from a
  // full buffer. 1100 is twice 512 plus 76, and the last 76 rows go out with the final flush.
  PumpRun r = pump(1100, 0);
  ASSERT_OK(r.st);
  ASSERT_EQ(r.chunks.size(), 3u);  // after rows 512 and 1024, then the end
  EXPECT_EQ(r.chunks[0].substr(r.chunks[0].size() - 4), "512\n");
  EXPECT_EQ(r.chunks[1].substr(r.chunks[1].size() - 5), "1024\n");
  EXPECT_EQ(r.chunks[2].substr(r.chunks[2].size() - 5), "1100\n");
}

TEST(ExportPump, CancelledRequestEndsWithTheContextsErrorAndSendsNoMore) {
  // Rows 513 to 700 are encoded but still buffered when the context ends, and the early return
  // drops them.
  PumpRun r = pump(2000, 0, 700);
  EXPECT_EQ(r.st.code(), Code::kCancelled);
  EXPECT_EQ(r.st.message(), "context canceled");
  ASSERT_EQ(r.chunks.size(), 1u);  // only the flush at 512 rows went out
  EXPECT_EQ(r.all.substr(r.all.size() - 4), "512\n");
}

TEST(ExportPump, BlankStatement) {
  auto ctx = Context::Background();
  auto pool = Pool::Make(Family::kSQLite, std::make_unique<countingConnector>(1, 0, ctx.get()));
  StringSink sink;
  ConnReq req;
  req.Format = "csv";
  // The tab shows that blank means any white space. The error comes before the pool is asked for a
  // connection.
  req.SQL = " \t";
  EXPECT_EQ(exportOnPool(*ctx, *pool, sink, req, SettingsOf("sqlite")).message(), "缺少导出 SQL");
  pool->Close();
}

TEST(ExportAllowedQuery, ReadOnlyLeadingKeywords) {
  struct Case {
    const char* sql;
    bool ok;
  };
  const Case cases[] = {
      {"SELECT 1", true},
      {"select\t1", true},
      {"  with x as (select 1) select * from x", true},
      {"-- note\nWITH x AS (SELECT 1) SELECT * FROM x", true},
      {"/* c */ show tables", true},
      {"DESCRIBE t", true},
      {"explain\nselect 1", true},
      {"SELECT", true},
      {"SELECT\r\n1", false},
      {"SELECT(1)", false},
      {"SELECTED", false},
      {"UPDATE t SET a = 1", false},
      {"# c\nSELECT 1", false},
      {"-- only a comment", false},
      {"", false},
      {"\xe3\x80\x80select 1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(ExportAllowedQuery(c.sql), c.ok);
  }
}

// Export sends the first statement as the server reads it, and only when it
// reads as read-only there too.
TEST(ExportStatementFor, FirstStatementAsTheServerReadsIt) {
  // `want_sql` is the text that would be sent, and `findings` must match in content and order.
  struct Case {
    const char* driver;
    const char* sql;
    const char* want_sql;
    bool read_only;
    std::vector<std::string> findings;
  };
  // In the first two cases PostgreSQL reads # as an operator, so the semicolon ends the statement
  // there. The neutral split runs on past it, which is why DROP is reported although only SELECT 1
  // # 1 would be sent. Other pairs differ in one respect only, such as the dialect for INTO or the
  // word ANALYZE after EXPLAIN.
  const Case cases[] = {
      {"postgres", "SELECT 1 # 1; DELETE FROM t WHERE a > 0", "SELECT 1 # 1", true, {}},
      {"postgres", "SELECT 1 # 1; DROP TABLE v", "SELECT 1 # 1", true, {"DROP: DROP TABLE v"}},
      {"postgres", "SELECT $$;$$ AS x", "SELECT $$;$$ AS x", true, {}},
      {"postgres", "WITH x AS (SELECT 1) SELECT * FROM x", "WITH x AS (SELECT 1) SELECT * FROM x", true, {}},
      {"postgres", "WITH x AS (SELECT 1) DELETE FROM t WHERE id > 0", "WITH x AS (SELECT 1) DELETE FROM t WHERE id > 0",
       false, {}},
      {"mysql", "WITH x AS (SELECT 1) DELETE FROM t WHERE id > 0", "WITH x AS (SELECT 1) DELETE FROM t WHERE id > 0",
       false, {}},
      {"sqlite", "with x as (select 1) update t set a = 1 where b = 2", "with x as (select 1) update t set a = 1 where b = 2",
       false, {}},
      {"postgres", "SELECT * INTO t2 FROM t", "SELECT * INTO t2 FROM t", false, {}},
      {"mysql", "SELECT a INTO @x FROM t", "SELECT a INTO @x FROM t", true, {}},
      {"postgres", "EXPLAIN ANALYZE DELETE FROM t WHERE a = 1", "EXPLAIN ANALYZE DELETE FROM t WHERE a = 1", false, {}},
      {"postgres", "EXPLAIN DELETE FROM t WHERE a = 1", "EXPLAIN DELETE FROM t WHERE a = 1", true, {}},
      {"mysql", "/*!50000 DELETE FROM t WHERE a = 1 */ SELECT 1", "/*!50000 DELETE FROM t WHERE a = 1 */ SELECT 1", false,
       {"DELETE 无 WHERE: /*!50000 DELETE FROM t WHERE a = 1 */ SELECT 1"}},
      {"mysql", "SELECT REPLACE(a, 'x', 'y'), INSERT('abc', 1, 1, 'z') FROM t",
       "SELECT REPLACE(a, 'x', 'y'), INSERT('abc', 1, 1, 'z') FROM t", true, {}},
      {"postgres", "SELECT * FROM t FOR UPDATE", "SELECT * FROM t FOR UPDATE", true,
       {"UPDATE 无 WHERE: SELECT * FROM t FOR UPDATE"}},
      {"mysql", "# c\nSELECT 1", "# c\nSELECT 1", false, {}},
      {"sqlite", "SELECT 1; DELETE FROM t", "SELECT 1", true, {}},
      // a SQL Server batch runs statements that no semicolon separates
      {"mssql", "SELECT 1 COMMIT CREATE TABLE x (a int)", "SELECT 1 COMMIT CREATE TABLE x (a int)", false, {}},
      {"mssql", "SELECT * INTO t2 FROM t", "SELECT * INTO t2 FROM t", false, {}},
      {"mssql", "SELECT CASE WHEN a = 1 THEN 'x' END FROM t WITH (NOLOCK) ORDER BY a OFFSET 1 ROWS FETCH NEXT 5 ROWS ONLY",
       "SELECT CASE WHEN a = 1 THEN 'x' END FROM t WITH (NOLOCK) ORDER BY a OFFSET 1 ROWS FETCH NEXT 5 ROWS ONLY", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.driver) + ": " + c.sql);
    // Passes the first neutral statement, as the function requires, so each case must split into
    // at least one. The result owns its strings and does not depend on the temporary vector.
    ExportStatement got = exportStatementFor(c.driver, c.sql, SplitStatements(c.sql)[0]);
    EXPECT_EQ(got.sql, c.want_sql);
    EXPECT_EQ(got.read_only, c.read_only);
    EXPECT_EQ(got.findings, c.findings);
  }
}

TEST(ExportRowLimit, DefaultAndCap) {
  EXPECT_EQ(exportRowLimit(0), 100000);
  EXPECT_EQ(exportRowLimit(-5), 100000);
  EXPECT_EQ(exportRowLimit(7), 7);
  // The cap itself is allowed; only larger values are lowered to it.
  EXPECT_EQ(exportRowLimit(500000), 500000);
  EXPECT_EQ(exportRowLimit(900000), 500000);
}

}  // namespace
}  // namespace kelvra::db
