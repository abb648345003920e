// The MySQL family against a real MariaDB server: TLS modes, values, streaming,
// cancellation and the catalog statements.

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "core/json.h"
#include "db/mysql.h"
#include "db/ops.h"
#include "db/pool.h"
#include "gtest/gtest.h"
#include "testing/assert_ok.h"
#include "testing/collect_rows.h"
#include "testing/driver_checks.h"
#include "testing/mariadb_server.h"

// Requests are written as designated initializers naming only the fields in play.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelvra::db {
namespace {

using kelvra::testing::CollectRows;
using kelvra::testing::ExpectCancelStopsOnServer;
using kelvra::testing::ExpectDeadlineEndsStatement;
using kelvra::testing::ExpectReplacedAfterServerEnd;
using kelvra::testing::MariaDBServer;
using kelvra::testing::Unavailable;
using kelvra::testing::WaitUntil;

// Base of the server tests: it finds the shared server, builds a request for one account and opens
// a pool from it. Data stays on that server between tests, so the tables, views and accounts
// created here use CREATE OR REPLACE, or are dropped first, and a repeated run starts from the
// same state.
class MySQLITest : public ::testing::Test {
 protected:
  // Leaves srv_ null when no server can be had. A derived SetUp must test srv_ itself after
  // calling this one, because returning from here does not return from the caller.
  void SetUp() override {
    Unavailable why;
    srv_ = MariaDBServer::Shared(&why);
    if (srv_ == nullptr) KELVRA_SKIP_OR_FAIL(why);
  }

  // Sets no TLS field, so a connection is plain until a test edits the request. The default
  // database kdb lets statements name its tables without a prefix, and it also shows up in server
  // messages such as 'kdb.no_such_table'.
  ConnReq req(const std::string& user, const std::string& password) const {
    ConnReq r;
    r.Driver = "mariadb";
    r.Host = srv_->host();
    r.Port = srv_->port();
    r.User = user;
    r.Password = password;
    r.Database = "kdb";
    return r;
  }

  // The MySQLDriver is a temporary that is destroyed, along with its TLS registry, as soon as the
  // opener is made. The opener has to hold what it needs for later connects by itself; one that
  // pointed back into the driver would dangle once the pool dials.
  Result<std::shared_ptr<Pool>> pool(const ConnReq& r) const {
    KELVRA_ASSIGN_OR_RETURN(auto opener, MySQLDriver().Opener(r));
    return Pool::Make(Family::kMySQL, std::move(opener));
  }

  // Connects and answers the session's TLS version ("" without TLS), or the error.
  Result<std::string> tlsVersion(const ConnReq& r) const {
    KELVRA_ASSIGN_OR_RETURN(auto p, pool(r));
    auto ctx = Context::Background();
    // The reply is one row of name and value, hence the index 1 below. On a session without TLS
    // the server still sends the row, with an empty value.
    KELVRA_ASSIGN_OR_RETURN(RowSet rs, p->Query(*ctx, "SHOW SESSION STATUS LIKE 'Ssl_version'"));
    // A reply of any other shape becomes "?", so it cannot be mistaken for the empty string that
    // stands for a plain session.
    if (rs.rows.size() != 1 || !rs.rows[0][1].is_string()) return std::string("?");
    return rs.rows[0][1].as_string();
  }

  // Not owned here: it points at the server that MariaDBServer::Shared hands to each test of the
  // fixture.
  MariaDBServer* srv_ = nullptr;
};

// Each case opens its own pool, so no TLS session or login carries over from the case before. The
// account picks what the server demands: kuser nothing, ksecure TLS, kx509 TLS with a client
// certificate. The request's fields pick what the client checks.
TEST_F(MySQLITest, TlsModesAgainstTheServer) {
  const auto& c = srv_->certs();
  const std::string ca_pem = kelvra::testing::TestCerts::Pem(c.ca_crt);
  // want_tls is looked at only when the connection succeeds, so refused cases simply leave it
  // false.
  struct Case {
    const char* name;
    ConnReq r;
    bool want_ok;
    bool want_tls;
  };
  // Builds a case's request from the plain one. The edit runs while the table is being filled, so
  // capturing c and ca_pem by reference is enough. Its parameter is auto because each lambda has a
  // type of its own.
  auto with = [&](const std::string& user, const std::string& pw, auto edit) {
    ConnReq r = req(user, pw);
    edit(r);
    return r;
  };
  const Case kCases[] = {
      {"disable: plain", with("kuser", "kpass", [](ConnReq&) {}), true, false},
      {"disable: a REQUIRE SSL account is refused", with("ksecure", "spass", [](ConnReq&) {}), false, false},
      {"require without material: system roots refuse the test CA",
       with("ksecure", "spass", [](ConnReq& r) { r.SSLMode = "require"; }), false, false},
      {"require with the CA file", with("ksecure", "spass", [&](ConnReq& r) {
         // The same account and mode as the case before, which was refused. The CA path is the
         // only change, so success shows that the CA file is used for the check.
         r.SSLMode = "require";
         r.SSLCA = c.ca_crt;
       }),
       true, true},
      {"require with the CA inline", with("ksecure", "spass", [&](ConnReq& r) {
         // The SSL flag without a mode counts as require. The CA comes as text instead of a path
         // and has to lead to the same result as the file.
         r.SSL = true;
         r.SSLCAContent = ca_pem;
       }),
       true, true},
      {"require checks the server name, not the dialled address", with("ksecure", "spass", [&](ConnReq& r) {
         // With this CA the dialled address was accepted above, so the refusal here can only come
         // from the other server name.
         r.SSLMode = "require";
         r.SSLCA = c.ca_crt;
         r.TLSServerName = "db.wrong.invalid";
       }),
       false, false},
      {"verify-ca ignores the name", with("ksecure", "spass", [&](ConnReq& r) {
         // Exactly the inputs refused under require, now accepted: verify-ca checks who signed the
         // certificate and leaves the name out.
         r.SSLMode = "verify-ca";
         r.SSLCA = c.ca_crt;
         r.TLSServerName = "db.wrong.invalid";
       }),
       true, true},
      {"verify-ca refuses another CA", with("ksecure", "spass", [&](ConnReq& r) {
         // Leaving the name out does not loosen the check of the signer: a certificate from
         // outside the given CA still ends the connect.
         r.SSLMode = "verify-ca";
         r.SSLCA = c.other_ca_crt;
       }),
       false, false},
      {"skip-verify without material", with("ksecure", "spass", [&](ConnReq& r) { r.SSLMode = "skip-verify"; }), true,
       true},
      {"skip-verify does not check against a given CA", with("ksecure", "spass", [&](ConnReq& r) {
         // The same CA that verify-ca just refused. The session must still be encrypted, so
         // want_tls stays true even though the server is not verified.
         r.SSLMode = "skip-verify";
         r.SSLCA = c.other_ca_crt;
       }),
       true, true},
      {"client certificate files", with("kx509", "xpass", [&](ConnReq& r) {
         // Certificate and key are given together with the CA, so each side checks the other in
         // one handshake.
         r.SSLMode = "verify-ca";
         r.SSLCA = c.ca_crt;
         r.SSLCert = c.client_crt;
         r.SSLKey = c.client_key;
       }),
       true, true},
      {"client certificate inline, skip-verify", with("kx509", "xpass", [&](ConnReq& r) {
         // No CA is given. The client pair has to be presented even in a mode that does not check
         // the server, or the account would refuse the login.
         r.SSLMode = "skip-verify";
         r.SSLCertContent = kelvra::testing::TestCerts::Pem(c.client_crt);
         r.SSLKeyContent = kelvra::testing::TestCerts::Pem(c.client_key);
       }),
       true, true},
      {"a REQUIRE SUBJECT account without a client certificate", with("kx509", "xpass", [&](ConnReq& r) {
         // The TLS settings are the ones that let ksecure in, so it is the server that refuses
         // here, because the account's certificate rule is not met.
         r.SSLMode = "require";
         r.SSLCA = c.ca_crt;
       }),
       false, false},
  };
  for (const Case& k : kCases) {
    auto v = tlsVersion(k.r);
    // EXPECT keeps the loop going, so one run reports every mode that behaves differently instead
    // of just the first.
    EXPECT_EQ(v.ok(), k.want_ok) << k.name << ": " << v.status().message();
    if (v.ok()) {
      EXPECT_EQ(!v.value().empty(), k.want_tls) << k.name << ": " << v.value();
    }
  }
}

// The library checks names only against the dialled host; another server name
// is verified on a probe connection before the login and the certificate
// pinned. Every registered configuration also checks the established session's
// certificate through the library's private TLS structures, which the accepted
// case here pins.
TEST_F(MySQLITest, RequireChecksTheServerNameOnTheEstablishedSession) {
  ConnReq r = req("ksecure", "spass");
  r.SSLMode = "require";
  r.SSLCA = srv_->certs().ca_crt;
  r.TLSServerName = "db.wrong.invalid";
  // Chain, account and password are all good here, which leaves the name as the one thing that can
  // fail.
  auto refused = tlsVersion(r);
  ASSERT_FALSE(refused.ok());
  // The exact text matters: a refused login or an untrusted CA would also make the result an
  // error, but with another message.
  EXPECT_EQ(refused.status().message(), "tls: failed to verify certificate: hostname mismatch");
  r.TLSServerName = "localhost";  // a name of the certificate, not the dialled address
  auto accepted = tlsVersion(r);
  ASSERT_TRUE(accepted.ok()) << accepted.status().message();
  EXPECT_FALSE(accepted.value().empty());
}

// Puts a certificate on the server that the test CA signed for another host, then connects in both
// modes. This is the reverse of asking for a wrong name: the request is ordinary and the server's
// certificate is what does not fit.
TEST_F(MySQLITest, VerifyCaAcceptsACertificateForAnotherHostWhileRequireRefusesIt) {
  const auto& c = srv_->certs();
  ASSERT_TRUE(srv_->UseCert(c.wrong_crt, c.wrong_key));
  ConnReq r = req("ksecure", "spass");
  r.SSLCA = c.ca_crt;
  r.SSLMode = "require";
  // Both results are only stored at this point and are judged after the server has its own
  // certificate back.
  auto refused = tlsVersion(r);
  r.SSLMode = "verify-ca";
  auto accepted = tlsVersion(r);
  // Has to come before the assertions on the results. A failed ASSERT leaves the test at once, and
  // the shared server would then keep the wrong certificate for the tests that follow.
  ASSERT_TRUE(srv_->UseCert(c.server_crt, c.server_key));
  ASSERT_FALSE(refused.ok());
  // No separate server name is set, so the client library does the name check against the dialled
  // host and its own message comes through.
  EXPECT_EQ(refused.status().message(), "TLS/SSL error: Validation of SSL server certificate failed");
  ASSERT_TRUE(accepted.ok()) << accepted.status().message();
  EXPECT_FALSE(accepted.value().empty());
}

TEST_F(MySQLITest, PasswordsReachTheServerExactly) {
  // A blank, both kinds of quotes, a backslash, a tab, a newline, ';' and '=': characters that an
  // SQL literal or a connection string would have to escape or could cut at.
  const std::string pw = "a b'c\"d\\e\tf\ng;h=i";
  auto admin = pool(req("kadmin", "adminpw"));
  ASSERT_OK(admin);
  auto ctx = Context::Background();
  std::vector<std::string> params = {pw};
  // The password reaches the server here as a statement parameter and below as a login. Logging in
  // works only if both ways deliver the same bytes.
  auto mk = admin.value()->Run(*ctx, "CREATE OR REPLACE USER 'kweird'@'%' IDENTIFIED BY ?", params, nullptr);
  ASSERT_TRUE(mk.ok()) << mk.status().message();
  ASSERT_OK(admin.value()->Run(*ctx, "GRANT ALL ON kdb.* TO 'kweird'@'%'", {}, nullptr));
  EXPECT_OK(tlsVersion(req("kweird", pw)));
  // One trailing blank must be enough to fail. This shows that the password is compared whole and
  // that the success above was not due to trimming.
  EXPECT_FALSE(tlsVersion(req("kweird", pw + " ")).ok());
}

TEST_F(MySQLITest, ValuesAsTheResultsShowThem) {
  // Date-time columns are read in the machine's zone; this process uses +08:00.
  setenv("TZ", "<+08>-8", 1);
  // The C library picks up a changed TZ only reliably through tzset. POSIX offsets count hours
  // west of UTC as positive, so "-8" means eight hours east, shown as +08:00.
  tzset();
  // Clearing sql_mode lets the server store all-zero dates, which its strict modes can refuse. It
  // holds just for the session that runs this text, so the pool below reads the rows under its
  // usual mode.
  ASSERT_EQ(srv_->Sql("SET SESSION sql_mode=''; CREATE OR REPLACE TABLE kdb.zero_dates (d DATETIME, dd DATE);"
                      "INSERT INTO kdb.zero_dates VALUES ('0000-00-00 00:00:00', '0000-00-00')"),
            0);
  auto p = pool(req("kuser", "kpass"));
  ASSERT_OK(p);
  auto ctx = Context::Background();
  // Integers stay numbers up to 2^53-1 = 9007199254740991, the last value a JSON reader using
  // doubles keeps exact; from 9007199254740992 on they become text. DECIMAL is text as well, so
  // 1.50 keeps its last zero. A zero date becomes year 1 in UTC, without the +08:00 of real dates.
  // Binary data prints as text for 'abc' and as \x hex for X'00FF'.
  const struct {
    const char* expr;
    Value want;
  } kCases[] = {
      {"CAST('2024-01-02 03:04:05.123' AS DATETIME(3))", Value("2024-01-02T03:04:05.123+08:00")},
      {"CAST('2024-01-02 03:04:05' AS DATETIME)", Value("2024-01-02T03:04:05+08:00")},
      {"DATE '2024-02-29'", Value("2024-02-29T00:00:00+08:00")},
      {"(SELECT d FROM kdb.zero_dates)", Value("0001-01-01T00:00:00Z")},
      {"(SELECT dd FROM kdb.zero_dates)", Value("0001-01-01T00:00:00Z")},
      {"CAST(9007199254740991 AS SIGNED)", Value(int64_t{9007199254740991})},
      {"CAST(9007199254740992 AS SIGNED)", Value("9007199254740992")},
      {"CAST(-9007199254740993 AS SIGNED)", Value("-9007199254740993")},
      {"CAST(18446744073709551615 AS UNSIGNED)", Value("18446744073709551615")},
      {"42", Value(int64_t{42})},
      {"CAST(1.50 AS DECIMAL(10,2))", Value("1.50")},
      {"CAST(2.5 AS DOUBLE)", Value(2.5)},
      {"X'00FF'", Value("\\x00ff")},
      {"CAST('abc' AS BINARY)", Value("abc")},
      {"NULL", Value()},
      {"'中文'", Value("中文")},
      {"CAST('12:34:56' AS TIME)", Value("12:34:56")},
  };
  for (const auto& c : kCases) {
    // A new collector for each case, so the row count below covers this statement alone.
    CollectRows rows;
    auto r = p.value()->Run(*ctx, std::string("SELECT ") + c.expr + " AS v", {}, &rows);
    ASSERT_TRUE(r.ok()) << c.expr << ": " << r.status().message();
    ASSERT_EQ(rows.rows.size(), 1u) << c.expr;
    EXPECT_TRUE(rows.rows[0][0] == c.want) << c.expr << " gave " << json::Encode(rows.rows[0][0]);
  }
  // TZ belongs to the whole process; left set, it would shift the date-times of later tests in
  // this binary.
  unsetenv("TZ");
  tzset();
}

// Follows one pool through a statement without rows, a syntax error and a missing table, then a
// normal query. Server errors are expected in the form "Error number (SQLSTATE): text".
TEST_F(MySQLITest, StatementsReportAffectedRowsAndServerErrorsPassThrough) {
  auto p = pool(req("kuser", "kpass"));
  ASSERT_OK(p);
  auto ctx = Context::Background();
  ASSERT_OK(p.value()->Run(*ctx, "CREATE OR REPLACE TABLE t_aff (id INT)", {}, nullptr));
  auto ins = p.value()->Run(*ctx, "INSERT INTO t_aff VALUES (1),(2),(3)", {}, nullptr);
  ASSERT_TRUE(ins.ok()) << ins.status().message();
  EXPECT_FALSE(ins->has_rows);
  // A statement without a result set reports its count here; has_rows is what tells this case from
  // a query that returned no rows.
  EXPECT_EQ(ins->affected_rows, 3);
  auto bad = p.value()->Run(*ctx, "SELECT 1; SELECT 2", {}, nullptr);  // one statement per call
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix. The rest of the message quotes the statement and
  // names the server product, so it is not compared.
  EXPECT_EQ(bad.status().message().rfind("Error 1064 (42000): You have an error in your SQL syntax", 0), 0u)
      << bad.status().message();
  auto missing = p.value()->Run(*ctx, "SELECT * FROM no_such_table", {}, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "Error 1146 (42S02): Table 'kdb.no_such_table' doesn't exist");
  // The connection stays usable after errors.
  CollectRows one;
  ASSERT_OK(p.value()->Run(*ctx, "SELECT 7", {}, &one));
  EXPECT_TRUE(one.rows.at(0).at(0) == Value(int64_t{7}));
}

// The server ends the abandoned query itself (KILL QUERY), so the connection
// is not lost to it.
TEST_F(MySQLITest, StoppingEarlyDoesNotReadTheRestAndEndsTheQuery) {
  auto p = pool(req("kuser", "kpass"));
  ASSERT_OK(p);
  auto ctx = Context::Background();
  CollectRows before;
  // The server's id for the session identifies the connection; it is compared with the id read at
  // the end.
  ASSERT_OK(p.value()->Run(*ctx, "SELECT CONNECTION_ID()", {}, &before));
  CollectRows first(3);
  // A hundred million generated rows are far too many to read off, so the query has to be stopped.
  // The comment inside the text is a mark by which the process list can be searched for it.
  auto r = p.value()->Run(*ctx, "SELECT seq, SLEEP(0) AS z FROM seq_1_to_100000000 /*kelvra-stop*/", {}, &first);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(first.rows.size(), 3u);
  EXPECT_TRUE(first.rows[2][0] == Value(int64_t{3}));
  // The stop arrives over another connection, so the query may outlive Run for a moment and the
  // check has to poll. The second LIKE leaves out the polling statement, whose own text contains
  // the mark too.
  EXPECT_TRUE(WaitUntil([&] {
    return srv_->SqlValue("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%kelvra-stop%' "
                          "AND INFO NOT LIKE '%PROCESSLIST%'") == "0";
  })) << "the server still runs the abandoned query";
  // Until the connection has settled it is not back in the pool. Asking for the id sooner could be
  // answered by a second connection and look like a replacement.
  ASSERT_TRUE(WaitUntil([&] { return p.value()->Stats().settling == 0; }));
  CollectRows after;
  ASSERT_OK(p.value()->Run(*ctx, "SELECT CONNECTION_ID()", {}, &after));
  EXPECT_TRUE(before.rows.at(0).at(0) == after.rows.at(0).at(0)) << "the connection was replaced";
}

// The counterpart to the huge query: the reader takes 1000 of 1500 rows, and so small a rest must
// not cost the connection either.
TEST_F(MySQLITest, StoppingEarlyOnAShortRemainderKeepsTheConnection) {
  auto p = pool(req("kuser", "kpass"));
  ASSERT_OK(p);
  auto ctx = Context::Background();
  CollectRows before;
  ASSERT_OK(p.value()->Run(*ctx, "SELECT CONNECTION_ID()", {}, &before));
  CollectRows page(1000);
  ASSERT_OK(p.value()->Run(*ctx, "SELECT seq FROM seq_1_to_1500", {}, &page));
  EXPECT_EQ(page.rows.size(), 1000u);
  // The rest is read off in the background; the connection then comes back.
  ASSERT_TRUE(WaitUntil([&] { return p.value()->Stats().settling == 0; }));
  CollectRows after;
  ASSERT_OK(p.value()->Run(*ctx, "SELECT CONNECTION_ID()", {}, &after));
  EXPECT_TRUE(before.rows.at(0).at(0) == after.rows.at(0).at(0)) << "the connection was replaced";
}

// A page has the server send only the rows it reads (the session's
// sql_select_limit), so that its statement ends by itself; a statement whose
// own LIMIT goes beyond the page is still stopped (KILL QUERY). The pool has
// one connection, so every statement runs on the same session.
class MySQLPageITest : public MySQLITest {
 protected:
  // Prepares the tables, then the single-connection pool, and notes the session id last, once the
  // pool can answer.
  void SetUp() override {
    MySQLITest::SetUp();
    if (srv_ == nullptr) return;
    // t_page holds 1 to 10, so the row at offset k has n = k + 1. t_made is dropped because its
    // test creates it with a plain CREATE TABLE, which fails if the table exists.
    ASSERT_EQ(srv_->Sql("CREATE OR REPLACE TABLE kdb.t_page (n INT PRIMARY KEY);"
                        "INSERT INTO kdb.t_page SELECT seq FROM kdb.seq_1_to_10;"
                        "CREATE OR REPLACE TABLE kdb.t_copy (n INT); DROP TABLE IF EXISTS kdb.t_made"),
              0);
    auto open = MySQLDriver().Opener(req("kuser", "kpass"));
    ASSERT_OK(open);
    PoolLimits one;
    one.max_open = 1;
    pool_ = Pool::Make(Family::kMySQL, std::move(open).value(), one);
    session_ = sessionId();
  }
  // Adds a check to every page test: whatever was capped or stopped, the session must be the one
  // it began with. pool_ is null when SetUp ended early.
  void TearDown() override {
    if (pool_) {
      // Has to run before Close, since reading the id needs the pool.
      EXPECT_EQ(sessionId(), session_) << "the connection was replaced";
      pool_->Close();
    }
  }

  // Runs one statement through the same entry points as a request, with a page of `limit` rows
  // after skipping `offset`.
  ExecResult exec(const std::string& sql, int64_t limit, int64_t offset = 0, bool read_only = false) {
    auto ctx = Context::Background();
    ConnReq r = req("kuser", "kpass");
    r.SQL = sql;
    r.Limit = limit;
    r.Offset = offset;
    const auto start = std::chrono::steady_clock::now();
    ExecResult out = read_only ? execOnDBReadOnly(*ctx, *pool_, start, r) : execOnDB(*ctx, *pool_, start, r);
    // Comes after the answer is complete. Any settling of the connection still under way has to
    // cope with the cancelled context.
    ctx->Cancel();  // as a request's context ends with its answer
    return out;
  }
  // The first cell of every row, read without a row cap.
  std::vector<std::string> column(const std::string& sql) {
    // Cells are returned as JSON text, so a count of ten compares as "10" without quotes, whereas
    // a string cell would carry them.
    auto ctx = Context::Background();
    auto rs = pool_->Query(*ctx, sql);
    EXPECT_TRUE(rs.ok()) << rs.status().message();
    std::vector<std::string> out;
    if (rs.ok()) {
      for (const auto& row : rs->rows) out.push_back(json::Encode(row.at(0)));
    }
    return out;
  }
  // Gives "" when the query fails. Two failures would compare equal, but column has already
  // recorded each as a test failure.
  std::string sessionId() {
    auto ids = column("SELECT CONNECTION_ID()");
    return ids.empty() ? "" : ids[0];
  }
  // KILL statements the server has run so far (every test of this binary
  // shares the server, one test at a time).
  int64_t kills() { return std::stoll(srv_->SqlValue("SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                                                     "WHERE VARIABLE_NAME = 'COM_KILL'")); }

  // Null until SetUp has got past its checks.
  std::shared_ptr<Pool> pool_;
  std::string session_;
};

TEST_F(MySQLPageITest, PagesEndTheirStatementsOnTheServerAndKeepTheirFlags) {
  const std::string ten = "SELECT n FROM kdb.t_page ORDER BY n";
  const std::string million = "SELECT seq AS n FROM seq_1_to_1000000";
  // The first row is offset + 1. Truncated means the page was filled, not that more rows exist:
  // limit 4 at offset 6 returns 7 to 10 and is truncated, while limit 5 there returns the same
  // four and is not. A LIMIT in the text overrides sql_select_limit, so LIMIT 500000 with a page
  // of 5 at offset 2 is the one case that needs a KILL.
  const struct Case {
    std::string sql;
    int64_t limit, offset;
    int64_t rows, first;  // first: the n of the first row
    bool truncated;
    bool stopped;  // the server had to be told to stop the statement
  } kCases[] = {
      {ten, 4, 0, 4, 1, true, false},
      {ten, 10, 0, 10, 1, true, false},  // exactly the limit: the page still stops at it
      {ten, 11, 0, 10, 1, false, false},
      {ten, 3, 6, 3, 7, true, false},
      {ten, 4, 6, 4, 7, true, false},
      {ten, 5, 6, 4, 7, false, false},
      {ten, 3, 10, 0, 0, false, false},
      {ten + " LIMIT 2", 5, 0, 2, 1, false, false},       // its own smaller LIMIT
      {million, 100, 1000, 100, 1001, true, false},
      {million + " LIMIT 500000", 5, 2, 5, 3, true, true},  // its own LIMIT beyond the page
      {ten, 1, 0, 1, 1, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql + " limit " + std::to_string(c.limit) + " offset " + std::to_string(c.offset));
    // COM_KILL counts for the whole server since its start, so only the difference across one page
    // says anything.
    const int64_t before = kills();
    ExecResult r = exec(c.sql, c.limit, c.offset);
    ASSERT_EQ(r.Error, "");
    EXPECT_EQ(r.RowCount, c.rows);
    EXPECT_EQ(r.Truncated, c.truncated);
    // An offset of 10 lies past the last row, so that case has no first row to look at.
    if (c.rows > 0) {
      // Encoding and parsing again checks the rows in the form in which a result is sent out.
      auto doc = json::ParseWhole(json::Encode(r));
      ASSERT_OK(doc);
      EXPECT_EQ(json::Encode(*doc->find("rows")->as_array().at(0).find("n")), std::to_string(c.first));
    }
    // A KILL may still be on its way while the connection settles; counting earlier could miss it
    // or charge it to the next case.
    ASSERT_TRUE(WaitUntil([&] { return pool_->Stats().settling == 0; }));
    EXPECT_EQ(kills() - before, c.stopped ? 1 : 0);
    // A read without a cap right after the page sees every row.
    EXPECT_EQ(column(ten).size(), 10u);
  }
  // An idle session shows the command Sleep, so zero rows of any other kind means that no page
  // left a statement running.
  EXPECT_TRUE(WaitUntil([&] {
    return srv_->SqlValue("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'kuser' AND "
                          "COMMAND <> 'Sleep'") == "0";
  })) << "a statement of the session is still running";
}

// What a page set for itself never cuts another statement, including ones
// that read with a SELECT, and the user's own use of the setting is kept
// apart from the pages.
TEST_F(MySQLPageITest, ThePageRowCapReachesNoOtherStatement) {
  // No ORDER BY: the checks below look at how many rows come back, not at which.
  const std::string ten = "SELECT n FROM kdb.t_page";
  // Leaves a cap of 2 behind on the single session, which is what the next statement must not
  // inherit.
  ASSERT_EQ(exec(ten, 2).RowCount, 2);
  ExecResult ins = exec("INSERT INTO kdb.t_copy SELECT n FROM kdb.t_page", 2);
  ASSERT_EQ(ins.Error, "");
  // The INSERT reads through a SELECT that a leftover cap would cut to 2 rows; all 10 must be
  // copied.
  EXPECT_NE(json::Encode(ins).find("[{\"affected_rows\":10}]"), std::string::npos) << json::Encode(ins);
  ASSERT_EQ(exec(ten, 2).RowCount, 2);
  ASSERT_EQ(exec("CREATE TABLE kdb.t_made AS SELECT n FROM kdb.t_page", 2).Error, "");
  // CREATE TABLE ... AS also reads through a SELECT, and the page before it has set the cap to 2
  // again.
  EXPECT_EQ(column("SELECT COUNT(*) FROM kdb.t_made"), std::vector<std::string>{"10"});
  // The server would cut SELECT ... INTO with the cap (and take the first row).
  EXPECT_EQ(exec("SELECT n INTO @v FROM kdb.t_page", 1).Error,
            "Error 1172 (42000): Result consisted of more than one row");
  // A page that reads the setting sees the session's own value.
  ExecResult seen = exec("SELECT @@session.sql_select_limit AS v", 5);
  // 2^64-1 is the server's default, meaning no limit. It is quoted because integers beyond 2^53-1
  // are shown as text.
  EXPECT_NE(json::Encode(seen).find("[{\"v\":\"18446744073709551615\"}]"), std::string::npos)
      << json::Encode(seen);
  // The user's own setting lasts until the next statement sets it again.
  ASSERT_EQ(exec(ten, 5).RowCount, 5);
  // With a limit of 3 left in force, the next page of 5 would return 3 rows; the second round
  // repeats this for a read without a cap.
  ASSERT_EQ(exec("SET SESSION sql_select_limit = 3", 5).Error, "");
  EXPECT_EQ(exec(ten, 5).RowCount, 5);
  ASSERT_EQ(exec("SET SESSION sql_select_limit = 3", 5).Error, "");
  EXPECT_EQ(column(ten).size(), 10u);
  // The read-only run pages the same way.
  ExecResult ro = exec(ten, 3, 8, /*read_only=*/true);
  ASSERT_EQ(ro.Error, "");
  // Offset 8 leaves the rows 9 and 10, fewer than the 3 asked for, so the page is not full and not
  // truncated.
  EXPECT_EQ(ro.RowCount, 2);
  EXPECT_FALSE(ro.Truncated);
  EXPECT_EQ(exec(ten, 4, 0, /*read_only=*/true).RowCount, 4);
  EXPECT_EQ(column(ten).size(), 10u);
  // Still the 10 rows of the one INSERT, so none of the later steps ran it again.
  EXPECT_EQ(column("SELECT COUNT(*) FROM kdb.t_copy"), std::vector<std::string>{"10"});
}

// SLEEP(30) would outlast the check by far, so its early end has to come from the cancel. The
// callback asks the server itself, over a separate session, whether the statement is still listed.
TEST_F(MySQLITest, CancelStopsTheStatementOnTheServer) {
  auto p = pool(req("kuser", "kpass"));
  ASSERT_OK(p);
  ExpectCancelStopsOnServer(*p.value(), "SELECT SLEEP(30)", [&] {
    // The counting statement contains the mark as well and is excluded by the word PROCESSLIST.
    return srv_->SqlValue(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE '%kelvra-cancel%' AND INFO NOT LIKE "
        "'%PROCESSLIST%'");
  });
}

// Here nobody cancels: the context's own deadline passes while the server is still sleeping.
TEST_F(MySQLITest, AnExpiredDeadlineEndsTheStatementWithTheDeadlineError) {
  auto p = pool(req("kuser", "kpass"));
  ASSERT_OK(p);
  ExpectDeadlineEndsStatement(*p.value(), "SELECT SLEEP(30)");
}

TEST_F(MySQLITest, AConnectionClosedByTheServerIsReplacedBeforeUse) {
  auto p = pool(req("kuser", "kpass"));
  ASSERT_OK(p);
  // The callback gets the id of the pool's session and ends that session from outside, as a server
  // restart or an idle timeout would.
  ExpectReplacedAfterServerEnd(*p.value(), "SELECT CONNECTION_ID()",
                               [&](const Value& id) {
                                 // Encoding the id as JSON turns the number into plain digits,
                                 // which fit straight into the statement.
                                 ASSERT_EQ(srv_->Sql("KILL " + json::Encode(id)), 0);
                                 // KILL answers before the killed thread has gone.
                                 ASSERT_TRUE(WaitUntil([&] {
                                   // Once the id has left the process list the session is really
                                   // gone. Going on earlier could let the pool use a connection
                                   // that still answers.
                                   return srv_->SqlValue(
                                              "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                                              json::Encode(id)) == "0";
                                 }));
                               });
}

TEST_F(MySQLITest, CatalogStatements) {
  // A backtick inside a quoted name is written twice, so the table is called we`ird. The columns
  // cover a commented auto-increment key, a NULL default and an empty-string default under a
  // unique key.
  ASSERT_EQ(srv_->Sql("CREATE OR REPLACE TABLE kdb.`we``ird` ("
                      " id INT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY COMMENT 'the key',"
                      " name VARCHAR(20) NULL DEFAULT NULL,"
                      " code CHAR(3) NOT NULL DEFAULT '',"
                      " UNIQUE KEY (code)); CREATE OR REPLACE VIEW kdb.v_weird AS SELECT id FROM kdb.`we``ird`"),
            0);
  auto p = pool(req("kuser", "kpass"));
  ASSERT_OK(p);
  auto ctx = Context::Background();
  auto dbs = listDatabasesMySQL(*ctx, *p.value());
  ASSERT_TRUE(dbs.ok()) << dbs.status().message();
  EXPECT_NE(std::find(dbs->begin(), dbs->end(), "kdb"), dbs->end());
  EXPECT_NE(std::find(dbs->begin(), dbs->end(), "information_schema"), dbs->end());

  auto tables = listTablesMySQL(*ctx, *p.value(), "kdb");
  ASSERT_TRUE(tables.ok()) << tables.status().message();
  // The list holds the bare name with its single backtick; quoting is added only when a name goes
  // into a statement.
  EXPECT_NE(std::find(tables->begin(), tables->end(), "we`ird"), tables->end());
  // Views are listed along with tables.
  EXPECT_NE(std::find(tables->begin(), tables->end(), "v_weird"), tables->end());
  // An account without rights on a database may be told that access is denied, whether or not the
  // database exists. The admin account gets the real reason.
  auto admin = pool(req("kadmin", "adminpw"));
  ASSERT_OK(admin);
  auto missing = listTablesMySQL(*ctx, *admin.value(), "no_such_db");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "Error 1049 (42000): Unknown database 'no_such_db'");

  auto cols = listColumnsMySQL(*ctx, *p.value(), "kdb", "we`ird");
  ASSERT_TRUE(cols.ok()) << cols.status().message();
  // The UNIQUE KEY clause adds an index, not a column, so three remain.
  ASSERT_EQ(cols->size(), 3u);
  const ColumnInfo& id = (*cols)[0];
  EXPECT_EQ(id.Name, "id");
  // The server adds the display width: INT UNSIGNED comes back as int(10) unsigned.
  EXPECT_EQ(id.Type, "int(10) unsigned");
  EXPECT_FALSE(id.Nullable);
  EXPECT_EQ(id.Key, "PRI");
  // A column declared without a default gives no value at all, the same as one whose default is
  // NULL.
  EXPECT_FALSE(id.Default.has_value());
  EXPECT_EQ(id.Extra, "auto_increment");
  EXPECT_EQ(id.Comment, "the key");
  const ColumnInfo& name = (*cols)[1];
  EXPECT_TRUE(name.Nullable);
  EXPECT_FALSE(name.Default.has_value());  // NULL default: absent
  const ColumnInfo& code = (*cols)[2];
  // The unique index was declared in a clause of its own and still shows on its column.
  EXPECT_EQ(code.Key, "UNI");
  ASSERT_TRUE(code.Default.has_value());  // empty-string default: present
  EXPECT_TRUE(*code.Default == Value(""));
  // Without a database name, the connection's default database is used.
  auto bare = listColumnsMySQL(*ctx, *p.value(), "", "we`ird");
  ASSERT_OK(bare);
  // The empty database name falls back to kdb from the request and finds the same three columns.
  EXPECT_EQ(bare->size(), 3u);
}

}  // namespace
}  // namespace kelvra::db
