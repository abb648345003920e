// The PostgreSQL family against a real PostgreSQL server: TLS modes, values,
// streaming, cancellation and the catalog statements.

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <thread>

#include "core/json.h"
#include "core/strings.h"
#include "db/pool.h"
#include "db/postgres.h"
#include "gtest/gtest.h"
#include "testing/assert_ok.h"
#include "testing/collect_rows.h"
#include "testing/driver_checks.h"
#include "testing/postgres_server.h"

namespace kelvra::db {
namespace {

using kelvra::testing::CollectRows;
using kelvra::testing::ExpectCancelStopsOnServer;
using kelvra::testing::ExpectDeadlineEndsStatement;
using kelvra::testing::ExpectReplacedAfterServerEnd;
using kelvra::testing::PostgresServer;
using kelvra::testing::Unavailable;
using kelvra::testing::WaitUntil;

// All tests of the suite share one server, reached through static members. The suite set-up can't
// skip a test by itself, so it leaves srv_ null with the reason in why_, and SetUp acts on that
// before each test body.
class PostgresITest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Unavailable why;
    srv_ = PostgresServer::Shared(&why);
    if (srv_ == nullptr) {
      why_ = why;
      return;
    }
    // libpq refuses a client key that others may read.
    key_ = srv_->certs().dir + "/client-0600.key";
    // The copy sits beside the original in the certificate directory and is written with mode
    // 0600, since the original's mode isn't relied on. Tests that log in by certificate must pass
    // key_, not certs().client_key.
    kelvra::testing::WriteTextFile(key_, kelvra::testing::ReadTextFile(srv_->certs().client_key), 0600);
  }
  // A skip or fatal failure here keeps the test body from running, so the bodies use srv_ without
  // a null check.
  void SetUp() override {
    if (srv_ == nullptr) KELVRA_SKIP_OR_FAIL(why_);
  }

  // The base request: SSLMode stays empty, so SSL alone decides on encryption until a test sets a
  // mode. The result is a plain value, and tests edit their own copy.
  static ConnReq req(const std::string& user, const std::string& password) {
    ConnReq r;
    r.Driver = "postgresql";
    r.Host = srv_->host();
    r.Port = srv_->port();
    r.User = user;
    r.Password = password;
    r.Database = "kdb";
    r.SSL = true;  // the server refuses plain text for all but knossl
    return r;
  }

  // Opener can already fail on the request itself, as verify-ca does without a CA path; that error
  // is returned before a pool exists.
  static Result<std::shared_ptr<Pool>> pool(const ConnReq& r) {
    KELVRA_ASSIGN_OR_RETURN(auto opener, PostgresDriver().Opener(r));
    return Pool::Make(Family::kPostgres, std::move(opener));
  }

  // Connects and tells whether the session is encrypted, or the error.
  static Result<bool> encrypted(const ConnReq& r) {
    KELVRA_ASSIGN_OR_RETURN(auto p, pool(r));
    auto ctx = Context::Background();
    // pg_stat_ssl has a row per server process, so the filter on pg_backend_pid() picks the
    // session that asks. The answer is the server's own view of the connection, not what the
    // client requested.
    KELVRA_ASSIGN_OR_RETURN(RowSet rs, p->Query(*ctx, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"));
    return rs.rows.size() == 1 && rs.rows[0][0] == Value(true);
  }

  static PostgresServer* srv_;
  static Unavailable why_;
  static std::string key_;
};

PostgresServer* PostgresITest::srv_ = nullptr;
Unavailable PostgresITest::why_;
std::string PostgresITest::key_;

// Each case opens its own pool through encrypted(), so no case can reuse a session that another
// one negotiated.
TEST_F(PostgresITest, TlsModesAgainstTheServer) {
  const auto& c = srv_->certs();
  // edit changes a fresh request by reference before it is returned, so a field set for one case
  // can't leak into the next.
  auto with = [&](const std::string& user, const std::string& pw, auto edit) {
    ConnReq r = req(user, pw);
    edit(r);
    return r;
  };
  // want_tls counts only when the connection succeeds; in the refused cases its false is never
  // compared.
  const struct {
    const char* name;
    ConnReq r;
    bool want_ok;
    bool want_tls;
  } kCases[] = {
      {"disable for a plain-text account", with("knossl", "nosslpw", [](ConnReq& r) { r.SSL = false; }), true, false},
      {"disable for a TLS-only account is refused", with("kscram", "scrampw", [](ConnReq& r) { r.SSL = false; }),
       false, false},
      {"require without CA encrypts without checks", with("kscram", "scrampw", [](ConnReq& r) { r.SSL = true; }), true,
       true},
      {"require with the CA", with("kscram", "scrampw", [&](ConnReq& r) {
         r.SSLMode = "require";
         r.SSLCA = c.ca_crt;
       }),
       true, true},
      {"require with another CA checks the chain", with("kscram", "scrampw", [&](ConnReq& r) {
         // libpq checks the chain under require as soon as a root certificate is given, so the
         // wrong CA must fail here although the mode alone asks for encryption only.
         r.SSLMode = "require";
         r.SSLCA = c.other_ca_crt;
       }),
       false, false},
      {"skip-verify is require, so a CA path still checks the chain", with("kscram", "scrampw", [&](ConnReq& r) {
         r.SSLMode = "skip-verify";
         r.SSLCA = c.other_ca_crt;
       }),
       false, false},
      {"skip-verify without CA", with("kscram", "scrampw", [&](ConnReq& r) { r.SSLMode = "skip-verify"; }), true, true},
      {"verify-ca with the CA", with("kscram", "scrampw", [&](ConnReq& r) {
         r.SSLMode = "verify-ca";
         r.SSLCA = c.ca_crt;
       }),
       true, true},
      {"verify-ca with another CA", with("kscram", "scrampw", [&](ConnReq& r) {
         r.SSLMode = "verify-ca";
         r.SSLCA = c.other_ca_crt;
       }),
       false, false},
      {"client certificate files", with("kelvra", "", [&](ConnReq& r) {
         // The password is empty: the client certificate is what logs this account in. The case
         // after this one drops the certificate and key and must be refused, which shows that the
         // account isn't simply open.
         r.SSLMode = "verify-ca";
         r.SSLCA = c.ca_crt;
         r.SSLCert = c.client_crt;
         r.SSLKey = key_;
       }),
       true, true},
      {"a certificate login without a certificate", with("kelvra", "", [&](ConnReq& r) {
         r.SSLMode = "verify-ca";
         r.SSLCA = c.ca_crt;
       }),
       false, false},
  };
  for (const auto& k : kCases) {
    auto v = encrypted(k.r);
    // EXPECT rather than ASSERT lets the remaining modes run after a mismatch; the case name and
    // the driver's message tell which one failed.
    EXPECT_EQ(v.ok(), k.want_ok) << k.name << ": " << v.status().message();
    if (v.ok()) {
      EXPECT_EQ(v.value(), k.want_tls) << k.name;
    }
  }
}

// verify-ca checks who signed the certificate but not the host name in it, unlike verify-full. The
// server therefore presents a certificate for another host, and the connection must still succeed
// encrypted.
TEST_F(PostgresITest, VerifyCaAcceptsACertificateIssuedForAnotherHost) {
  const auto& c = srv_->certs();
  ASSERT_TRUE(srv_->UseCert(c.wrong_crt, c.wrong_key));
  ConnReq r = req("kscram", "scrampw");
  r.SSLMode = "verify-ca";
  r.SSLCA = c.ca_crt;
  auto accepted = encrypted(r);
  // The usual certificate goes back before the outcome is asserted. The server is shared, and a
  // failed ASSERT returns at once, which would leave the wrong certificate to the tests that
  // follow.
  ASSERT_TRUE(srv_->UseCert(c.server_crt, c.server_key));
  ASSERT_TRUE(accepted.ok()) << accepted.status().message();
  EXPECT_TRUE(accepted.value());
}

TEST_F(PostgresITest, PasswordsReachTheServerExactly) {
  // The password holds the characters that quoting or parsing could damage: space, both quotes,
  // backslash, tab, newline and an equals sign.
  const std::string pw = "a b'c\"d\\e\tf\ng =x";
  // Inside a standard SQL literal only the single quote needs doubling; the backslash stands for
  // itself.
  std::string sql_literal = "'" + ReplaceAll(pw, "'", "''") + "'";
  ASSERT_EQ(srv_->Sql("DROP ROLE IF EXISTS kweird; CREATE ROLE kweird LOGIN PASSWORD " + sql_literal), 0);
  ConnReq r = req("kweird", pw);
  r.SSL = true;
  auto ok = encrypted(r);
  EXPECT_TRUE(ok.ok()) << ok.status().message();
  // Without its last character the password must be refused. Otherwise the success above could
  // come from a server that checks no password, or from a value cut short on the way.
  r.Password = pw.substr(0, pw.size() - 1);
  EXPECT_FALSE(encrypted(r).ok());
}

TEST_F(PostgresITest, ValuesAsTheResultsShowThem) {
  // POSIX zone strings count hours west of Greenwich, so -8 means UTC+8. The timestamptz
  // 03:04:05+00 is thus expected as 11:04:05+08:00, while a timestamp without zone keeps its clock
  // time and only gains the offset.
  setenv("TZ", "<+08>-8", 1);
  tzset();
  auto p = pool(req("knossl", "nosslpw"));
  ASSERT_OK(p);
  auto ctx = Context::Background();
  // Integers stay numbers up to 9007199254740991 (2^53 - 1), the end of the range a double holds
  // without gaps; from 9007199254740992 on, and likewise below zero, they become text so that no
  // digit is lost. A numeric is text too, which keeps the trailing zero of 1.50. The bytes 00 ff
  // stay in hex form, while those of abc are shown as text.
  const struct {
    const char* expr;
    Value want;
  } kCases[] = {
      {"'2024-01-02 03:04:05.123+00'::timestamptz", Value("2024-01-02T11:04:05.123+08:00")},
      {"'2024-01-02 03:04:05'::timestamp", Value("2024-01-02T03:04:05+08:00")},
      {"'2024-01-02 03:04:05.5'::timestamp", Value("2024-01-02T03:04:05.5+08:00")},
      {"'2024-02-29'::date", Value("2024-02-29T00:00:00+08:00")},
      {"'infinity'::timestamp", Value("infinity")},
      {"9007199254740991::int8", Value(int64_t{9007199254740991})},
      {"9007199254740992::int8", Value("9007199254740992")},
      {"(-9007199254740993)::int8", Value("-9007199254740993")},
      {"42::int2", Value(int64_t{42})},
      {"1.50::numeric(10,2)", Value("1.50")},
      {"2.5::float8", Value(2.5)},
      {"true", Value(true)},
      {"'\\x00ff'::bytea", Value("\\x00ff")},
      {"'abc'::bytea", Value("abc")},
      {"NULL::text", Value()},
      {"'中文'::varchar", Value("中文")},
      {"'{\"a\": 1}'::json", Value("{\"a\": 1}")},
      {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", Value("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
  };
  for (const auto& c : kCases) {
    CollectRows rows;
    auto r = p.value()->Run(*ctx, std::string("SELECT ") + c.expr + " AS v", {}, &rows);
    ASSERT_TRUE(r.ok()) << c.expr << ": " << r.status().message();
    ASSERT_EQ(rows.rows.size(), 1u) << c.expr;
    EXPECT_TRUE(rows.rows[0][0] == c.want) << c.expr << " gave " << json::Encode(rows.rows[0][0]);
  }
  // The zone belongs to the whole process, so it is removed and read again, or later tests would
  // format times eight hours off UTC.
  unsetenv("TZ");
  tzset();
}

TEST_F(PostgresITest, TextsParametersAndAffectedRows) {
  auto p = pool(req("kscram", "scrampw"));
  ASSERT_OK(p);
  auto ctx = Context::Background();
  // Without parameters a text may hold several statements.
  auto script = p.value()->Run(
      *ctx, "DROP TABLE IF EXISTS t_aff; CREATE TABLE t_aff (id int); INSERT INTO t_aff VALUES (1),(2),(3)", {},
      nullptr);
  ASSERT_TRUE(script.ok()) << script.status().message();
  // The count is that of the INSERT, 3 rows; the DROP and CREATE before it add nothing.
  EXPECT_EQ(script->affected_rows, 3);
  auto upd = p.value()->Run(*ctx, "UPDATE t_aff SET id = id + 1 WHERE id > 1", {}, nullptr);
  ASSERT_OK(upd);
  // Of the ids 1, 2 and 3 two are above 1, so 2 rows change.
  EXPECT_EQ(upd->affected_rows, 2);
  // The first result set answers a text of several queries.
  CollectRows two;
  ASSERT_OK(p.value()->Run(*ctx, "SELECT 1 AS a; SELECT 2 AS b", {}, &two));
  // Only column a arrives: the result of the second query is neither appended nor put in place of
  // the first.
  ASSERT_EQ(two.names, std::vector<std::string>{"a"});
  ASSERT_EQ(two.rows.size(), 1u);
  // Parameters are bound as text, one statement only.
  CollectRows bound;
  // Both values travel as strings and the casts in the statement give them their types: "7"
  // becomes an int and yields 8, while the quote in "it's" needs no escaping.
  std::vector<std::string> params = {"it's", "7"};
  auto b = p.value()->Run(*ctx, "SELECT $1::text AS s, $2::int + 1 AS n", params, &bound);
  ASSERT_TRUE(b.ok()) << b.status().message();
  EXPECT_TRUE(bound.rows.at(0).at(0) == Value("it's"));
  EXPECT_TRUE(bound.rows.at(0).at(1) == Value(int64_t{8}));
  auto missing = p.value()->Run(*ctx, "SELECT * FROM no_such_table", {}, nullptr);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "pq: relation \"no_such_table\" does not exist");
  CollectRows after;
  // The failed statement must not spoil the pool: the next one runs and gets its own result, not
  // leftovers of the error.
  ASSERT_OK(p.value()->Run(*ctx, "SELECT 9", {}, &after));
  EXPECT_TRUE(after.rows.at(0).at(0) == Value(int64_t{9}));
}

TEST_F(PostgresITest, StoppingEarlyEndsTheQueryOnTheServer) {
  auto p = pool(req("kscram", "scrampw"));
  ASSERT_OK(p);
  auto ctx = Context::Background();
  // The sink is limited to three rows, so it is the reader that ends this run, not a cancelled
  // context or an error.
  CollectRows first(3);
  // The two series multiply to 100000 * 100000 rows, far too many to finish. With a = 0 the first
  // values are 1, 2 and 3. The trailing SQL comment is a marker by which pg_stat_activity finds
  // the query.
  auto r = p.value()->Run(*ctx, "SELECT a * 100000 + b AS g, pg_sleep(0) FROM generate_series(0, 99999) a, "
                          "generate_series(1, 100000) b /*kelvra-stop*/", {},
                          &first);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(first.rows.size(), 3u);
  EXPECT_TRUE(first.rows[2][0] == Value(int64_t{3}));
  // Ten billion rows: the run returned with its three, and the query is
  // stopped on the server once the pool has read off the rest.
  ASSERT_TRUE(WaitUntil([&] { return p.value()->Stats().settling == 0; }));
  // The counting query contains the marker text itself, so it must leave out its own process or
  // the count would never be 0.
  EXPECT_EQ(srv_->SqlValue("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                           "'%kelvra-stop%' AND pid <> pg_backend_pid()"),
            "0");
  CollectRows again;
  ASSERT_OK(p.value()->Run(*ctx, "SELECT 1", {}, &again));
  EXPECT_EQ(again.rows.size(), 1u);
}

TEST_F(PostgresITest, CancelStopsTheStatementOnTheServer) {
  auto p = pool(req("kscram", "scrampw"));
  ASSERT_OK(p);
  // The callback reports as text how many active statements carry the marker kelvra-cancel, again
  // without the session that asks.
  ExpectCancelStopsOnServer(*p.value(), "SELECT pg_sleep(30)", [&] {
    return srv_->SqlValue(
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%kelvra-cancel%' AND pid <> "
        "pg_backend_pid()");
  });
}

TEST_F(PostgresITest, AnExpiredDeadlineEndsTheStatementWithTheDeadlineError) {
  auto p = pool(req("kscram", "scrampw"));
  ASSERT_OK(p);
  // The sleep would last 30 seconds and sends no row meanwhile, so an early end can't come from
  // the sink.
  ExpectDeadlineEndsStatement(*p.value(), "SELECT pg_sleep(30)");
}

TEST_F(PostgresITest, AConnectionClosedByTheServerIsReplacedBeforeUse) {
  auto p = pool(req("kscram", "scrampw"));
  ASSERT_OK(p);
  ExpectReplacedAfterServerEnd(*p.value(), "SELECT pg_backend_pid()", [&](const Value& pid) {
    // The pid is a number, so its JSON form is bare digits that fit the SQL call. A failing ASSERT
    // leaves only this lambda, which is why it must return void.
    ASSERT_EQ(srv_->SqlValue("SELECT pg_terminate_backend(" + json::Encode(pid) + ")"), "t");
    // The backend goes a moment after the call answers; its goodbye reaches
    // the pooled connection once it has.
    ASSERT_TRUE(WaitUntil([&] {
      return srv_->SqlValue("SELECT count(*) FROM pg_stat_activity WHERE pid = " + json::Encode(pid)) == "0";
    }));
  });
}

TEST_F(PostgresITest, CatalogStatements) {
  // SET ROLE makes kscram the owner of what is created, the same account that lists it below. The
  // view has to go before users, because a table with a dependent view can't be dropped without
  // CASCADE.
  ASSERT_EQ(srv_->Sql("SET ROLE kscram; DROP SCHEMA IF EXISTS sales CASCADE; DROP VIEW IF EXISTS v_users;"
                      "DROP TABLE IF EXISTS users;"
                      "CREATE TABLE users (id serial PRIMARY KEY, name varchar(255), note text NOT NULL DEFAULT '');"
                      "CREATE SCHEMA sales; CREATE TABLE sales.orders (oid int, total numeric(10,2));"
                      "CREATE VIEW v_users AS SELECT id FROM users",
                      nullptr, "kdb"),
            0);
  auto p = pool(req("kscram", "scrampw"));
  ASSERT_OK(p);
  auto ctx = Context::Background();
  auto dbs = listDatabasesPostgres(*ctx, *p.value());
  ASSERT_TRUE(dbs.ok()) << dbs.status().message();
  // An exact comparison: the server's template databases must not show up.
  EXPECT_EQ(*dbs, (std::vector<std::string>{"kdb", "postgres"}));

  auto tables = listTablesPostgres(*ctx, *p.value());
  ASSERT_TRUE(tables.ok()) << tables.status().message();
  // Public tables bare, others with their schema, views not at all.
  EXPECT_NE(std::find(tables->begin(), tables->end(), "users"), tables->end());
  EXPECT_NE(std::find(tables->begin(), tables->end(), "sales.orders"), tables->end());
  EXPECT_EQ(std::find(tables->begin(), tables->end(), "v_users"), tables->end());
  // The order is plain byte order of the displayed names, so sales.orders comes before users.
  EXPECT_TRUE(std::is_sorted(tables->begin(), tables->end()));

  auto cols = listColumnsPostgres(*ctx, *p.value(), "users");
  ASSERT_TRUE(cols.ok()) << cols.status().message();
  ASSERT_EQ(cols->size(), 3u);
  EXPECT_EQ((*cols)[0].Name, "id");
  // An integer has no declared length; the 32 is its precision in bits.
  EXPECT_EQ((*cols)[0].Type, "integer(32)");
  EXPECT_EQ((*cols)[0].Key, "PRI");
  EXPECT_FALSE((*cols)[0].Nullable);
  ASSERT_TRUE((*cols)[0].Default.has_value());
  // A serial column is an integer with a sequence behind it, and the default is reported as that
  // expression, not as a value.
  EXPECT_TRUE(*(*cols)[0].Default == Value("nextval('users_id_seq'::regclass)"));
  EXPECT_EQ((*cols)[1].Type, "character varying(255)");
  EXPECT_TRUE((*cols)[1].Nullable);
  // No default and an empty default are different: name has none, while note below carries the
  // expression ''::text.
  EXPECT_FALSE((*cols)[1].Default.has_value());
  EXPECT_EQ((*cols)[1].Key, "");
  EXPECT_EQ((*cols)[2].Type, "text");
  EXPECT_TRUE(*(*cols)[2].Default == Value("''::text"));

  auto qualified = listColumnsPostgres(*ctx, *p.value(), "public.users");
  ASSERT_OK(qualified);
  EXPECT_EQ(qualified->size(), 3u);
  auto orders = listColumnsPostgres(*ctx, *p.value(), "sales.orders");
  ASSERT_OK(orders);
  ASSERT_EQ(orders->size(), 2u);
  // The column was created as numeric(10,2); the display type keeps the precision and drops the
  // scale.
  EXPECT_EQ((*orders)[1].Type, "numeric(10)");
  auto none = listColumnsPostgres(*ctx, *p.value(), "no_such_table");
  // An unknown table is not an error, just an empty list, so callers must check for emptiness
  // themselves.
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace kelvra::db
