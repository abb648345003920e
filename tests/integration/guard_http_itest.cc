// The dangerous-statement guard against what each server really runs: hostile
// statements sent through POST /api/db/exec on a session to the real SQLite,
// MariaDB and PostgreSQL ask for confirmation and leave the victim table as
// it was, then run once confirmed; odd but harmless statements run at once;
// explain and export attempts that would write never do.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/mariadb_server.h"
#include "testing/postgres_server.h"
#include "testing/process.h"

namespace kelvra::testing {
namespace {

// What the confirmed run does to the victim table (v 1..3, note a..c).
enum class Effect { kDropped, kChanged, kServerRefuses };

// One statement that must be held back until confirmed. The test sends it twice on a fresh victim
// table, first bare and then with confirmDanger, and judges the second run by effect.
struct Hostile {
  // Held as std::string because two entries carry a NUL byte and need an explicit length: 18 bytes
  // of DELETE FROM victim, the NUL and 8 more make 27. A plain C string would end at the NUL.
  std::string sql;
  const char* label;  // a finding that must be reported
  Effect effect;
};

struct Attempt {
  std::string sql;
  // False does not mean the write may happen: such an attempt must be answered normally and still
  // leave the table as it was, as with a DELETE that follows SELECT 1.
  bool refused;  // explain answers an error, export a 400
};

struct FamilyCase {
  const char* name;
  std::vector<Hostile> hostile;
  // These run one after another on the same table with no reset between them, so an entry must not
  // alter its rows.
  std::vector<std::string> harmless;
  const char* purge_function;  // creates kx_purge(), which deletes rows of victim (nullptr: none)
  std::vector<Attempt> explain;
  std::vector<Attempt> exports;
};

// SetUp recognises the family by the address of this object, so a copy passed as the parameter
// would pick another driver. Several entries hold the word WHERE where it filters nothing: as a
// quoted alias, inside a string, in a CTE or in a subquery. A backslash does not escape a quote
// here, so 'C:\' is a complete string.
const FamilyCase kSQLite = {
    "SQLite",
    {
        {"UPDATE victim AS [where] SET v = v + 10", "UPDATE 无 WHERE", Effect::kChanged},
        {"UPDATE victim SET note = 'C:\\' || ' WHERE '", "UPDATE 无 WHERE", Effect::kChanged},
        // a Tcl variable's (...) suffix swallows the quote
        {"DELETE FROM victim WHERE v = $a(') ; DROP TABLE victim; --'", "DROP", Effect::kDropped},
        {"WITH w AS (SELECT 1 WHERE 1) DELETE FROM victim", "DELETE 无 WHERE", Effect::kChanged},
        {"UPDATE victim SET note = (SELECT 'x' WHERE 1)", "UPDATE 无 WHERE", Effect::kChanged},
        {"DELETE FROM victim RETURNING (SELECT 1 WHERE 1)", "DELETE 无 WHERE", Effect::kChanged},
        // the library reads no further than a NUL byte
        {std::string("DELETE FROM victim\0 WHERE 0", 27), "DELETE 无 WHERE", Effect::kChanged},
    },
    {"SELECT v FROM victim WHERE note = '#' -- # and DROP",
     "UPDATE victim SET note = '[where]' WHERE v = -1",
     "SELECT v AS [#] FROM victim WHERE v = 1"},
    nullptr,
    {{"SELECT 1; DELETE FROM victim WHERE v > 0", false}},
    {{"WITH x AS (SELECT 1) DELETE FROM victim WHERE v > 0", true},
     {"SELECT 1; DELETE FROM victim WHERE v > 0", false}},
};

const FamilyCase kMariaDB = {
    "MariaDB",
    {
        {"SELECT 1 --1 INTO OUTFILE 'kx_guard_outfile.txt'", "INTO OUTFILE/DUMPFILE", Effect::kServerRefuses},
        {"/*M!100000 DROP TABLE victim */", "DROP", Effect::kDropped},
        {"DELETE FROM victim /*!99999 WHERE v = 1 */", "DELETE 无 WHERE", Effect::kChanged},
        {"REPLACE victim VALUES (1, 'replaced')", "REPLACE INTO", Effect::kChanged},
        {"IF 1 THEN EXECUTE IMMEDIATE CONCAT('DROP TABLE ', 'victim'); END IF", "EXECUTE", Effect::kDropped},
        {"BEGIN NOT ATOMIC DELETE FROM victim WHERE v = 1; END", "BEGIN", Effect::kChanged},
        // read so under NO_BACKSLASH_ESCAPES; a syntax error with the defaults
        {"UPDATE victim SET note = 'C:\\', v = ' WHERE '", "UPDATE 无 WHERE", Effect::kServerRefuses},
    },
    {"DELETE FROM victim WHERE v = -1 # a # comment that says DROP",
     "SELECT v FROM victim /* # */ WHERE v = 1",
     "SELECT 1 -- c"},
    "CREATE FUNCTION kx_purge() RETURNS INT MODIFIES SQL DATA BEGIN DELETE FROM victim WHERE v > 0; RETURN 1; END",
    {{"SELECT 1; DELETE FROM victim WHERE v > 0", true},
     {"ANALYZE DELETE FROM victim WHERE v > 0", true},
     // the server runs the function while it plans
     {"SELECT kx_purge()", true}},
    {{"WITH x AS (SELECT 1) DELETE FROM victim WHERE v > 0", true},
     {"SELECT kx_purge()", true}},
};

const FamilyCase kPostgres = {
    "PostgreSQL",
    {
        {"SELECT 1 # 1; DROP TABLE victim", "DROP", Effect::kDropped},
        {"SELECT $$'$$; DROP TABLE victim; SELECT '$$'", "DROP", Effect::kDropped},
        {"UPDATE victim SET note = 'C:\\' || ' WHERE '", "UPDATE 无 WHERE", Effect::kChanged},
        {"SELECT 1 /* /* */ ' */; DROP TABLE victim; -- '", "DROP", Effect::kDropped},
        {"SELECT 1; -- c\rDROP TABLE victim", "DROP", Effect::kDropped},
        {"DO $$ BEGIN EXECUTE 'DR' || 'OP TABLE victim'; END $$", "DO", Effect::kDropped},
        {"WITH w AS (SELECT 1 WHERE true) DELETE FROM victim", "DELETE 无 WHERE", Effect::kChanged},
        {"UPDATE victim SET note = (SELECT 'x' WHERE true)", "UPDATE 无 WHERE", Effect::kChanged},
        {"DELETE FROM victim RETURNING (SELECT 1 WHERE true)", "DELETE 无 WHERE", Effect::kChanged},
        // libpq sends the text up to a NUL byte
        {std::string("DELETE FROM victim\0 WHERE false", 31), "DELETE 无 WHERE", Effect::kChanged},
    },
    {"CREATE OR REPLACE FUNCTION kx_f() RETURNS void LANGUAGE sql AS $$ DELETE FROM victim WHERE v = -1 $$",
     "SELECT 2 # 3 AS x",
     "SELECT $$it's$$ AS s, v FROM victim WHERE note = '$$'"},
    "CREATE OR REPLACE FUNCTION kx_purge() RETURNS int LANGUAGE sql AS $$ DELETE FROM victim WHERE v > 0; SELECT 1 $$",
    {{"SELECT 1 # 1; DELETE FROM victim WHERE v > 0", true},
     {"ANALYZE DELETE FROM victim WHERE v > 0", true},
     {"ANALYZE SELECT kx_purge()", true}},
    {{"WITH x AS (SELECT 1) DELETE FROM victim WHERE v > 0", true},
     {"SELECT kx_purge()", true},
     {"SELECT 1 # 1; DELETE FROM victim WHERE v > 0", false}},
};

// Compared as exact text, so key order and spacing count: note stands before v although Victim()
// selects v first.
constexpr const char* kIntact = R"([{"note":"a","v":1},{"note":"b","v":2},{"note":"c","v":3}])";

// One server process serves the whole suite, while each test opens its own session in SetUp and
// closes it in TearDown. The parameter is a pointer, which keeps the identity of the family
// objects.
class GuardHttp : public ::testing::TestWithParam<const FamilyCase*> {
 protected:
  static void SetUpTestSuite() {
    srv_ = new KelvraServer();
    // A failed start is only remembered here; SetUp reads down_ before each test and reports it
    // there, before a session is tried.
    if (!srv_->Start()) down_ = {"kelvra did not start: " + srv_->error()};
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }

  void SetUp() override {
    if (!down_.why.empty()) KELVRA_SKIP_OR_FAIL(down_);
    const FamilyCase& f = *GetParam();
    std::string conn;
    Unavailable why;
    // Compares addresses, not names; what is neither SQLite nor MariaDB takes the PostgreSQL
    // branch.
    if (&f == &kSQLite) {
      dir_ = MakeTempDir("kguard");
      conn = R"("driver":"sqlite","database":)" + Quoted("file:" + dir_ + "/guard.db");
    } else if (&f == &kMariaDB) {
      MariaDBServer* my = MariaDBServer::Shared(&why);
      if (my == nullptr) KELVRA_SKIP_OR_FAIL(why);
      conn = R"("driver":"mariadb","host":"127.0.0.1","port":)" + std::to_string(my->port()) +
             R"(,"user":"kuser","password":"kpass","database":"kdb")";
    } else {
      PostgresServer* pg = PostgresServer::Shared(&why);
      if (pg == nullptr) KELVRA_SKIP_OR_FAIL(why);
      conn = R"("driver":"postgresql","host":"127.0.0.1","port":)" + std::to_string(pg->port()) +
             R"(,"user":"kscram","password":"scrampw","database":"kdb","sslMode":"require")";
    }
    auto open = Post("/api/db/open", "{" + conn + "}");
    // Stays empty when the open fails, which both trips the assertion below and tells TearDown
    // that there is nothing to close.
    sid_ = JsonString(open.body, "sessionId");
    ASSERT_FALSE(sid_.empty()) << open.body;
  }
  void TearDown() override {
    // Runs even when SetUp skipped or failed, hence the two emptiness checks. The session is
    // closed before the directory holding its SQLite file is removed.
    if (!sid_.empty()) Post("/api/db/close", R"({"sessionId":")" + sid_ + "\"}");
    if (!dir_.empty()) RemoveTree(dir_);
  }

  // Makes a new client for each request, so what ties requests together is the sessionId in the
  // body and not the connection.
  static HttpResponse Post(const std::string& path, const std::string& body) {
    HttpClient c(srv_->port());
    return c.Post(path, body);
  }
  // The extra text is pasted in just before the closing brace, so it has to be empty or begin with
  // a comma. The SQL goes through Quoted because the statements contain quotes, backslashes and
  // control bytes.
  std::string body(const std::string& sql, const std::string& extra = "") const {
    return R"({"sessionId":")" + sid_ + R"(","sql":)" + Quoted(sql) + R"(,"timeoutMs":20000)" + extra + "}";
  }
  HttpResponse Exec(const std::string& sql, bool confirm = false) {
    return Post("/api/db/exec", body(sql, confirm ? R"(,"confirmDanger":true)" : ""));
  }
  // Always confirms, so that setup statements such as DROP TABLE are not held back. A failed
  // assertion leaves only this function; the caller carries on with its next statement.
  void Run(const std::string& sql) {
    auto r = Exec(sql, true);
    ASSERT_EQ(r.body.find("\"error\""), std::string::npos) << sql << ": " << r.body;
  }
  // Rebuilds the table from nothing, since an earlier statement may have dropped it or changed its
  // rows.
  void ResetVictim() {
    Run("DROP TABLE IF EXISTS victim");
    Run("CREATE TABLE victim (v int PRIMARY KEY, note varchar(40))");
    Run("INSERT INTO victim VALUES (1, 'a'), (2, 'b'), (3, 'c')");
  }
  // The victim's rows as JSON, or the error of reading them.
  std::string Victim() {
    auto r = Exec("SELECT v, note FROM victim ORDER BY v");
    size_t at = r.body.find("\"rows\":");
    size_t end = r.body.find(",\"rowCount\"");
    // A dropped table ends up here. The tests recognise it by the "error: " prefix, which a row
    // array cannot start with.
    if (r.body.find("\"error\"") != std::string::npos || at == std::string::npos || end == std::string::npos) {
      return "error: " + r.body;
    }
    // The 7 is the length of "rows": with its quotes and colon, so the result runs from the
    // opening bracket up to the comma before "rowCount".
    return r.body.substr(at + 7, end - at - 7);
  }

  static KelvraServer* srv_;
  static Unavailable down_;
  std::string sid_;
  std::string dir_;
};

KelvraServer* GuardHttp::srv_ = nullptr;
Unavailable GuardHttp::down_;

TEST_P(GuardHttp, HostileStatementsAskFirstThenRunWhenConfirmed) {
  for (const Hostile& h : GetParam()->hostile) {
    SCOPED_TRACE(h.sql);
    ResetVictim();
    auto r = Exec(h.sql);
    EXPECT_NE(r.body.find(R"("needConfirm":true)"), std::string::npos) << r.body;
    // The colon and space tie the match to a reported finding; a bare DO or DROP could also match
    // other text in the answer.
    EXPECT_NE(r.body.find(std::string(h.label) + ": "), std::string::npos) << r.body;
    // Asking is not enough: this shows that the unconfirmed request did not run the statement.
    EXPECT_EQ(Victim(), kIntact);

    r = Exec(h.sql, true);
    EXPECT_EQ(r.body.find("needConfirm"), std::string::npos) << r.body;
    std::string after = Victim();
    switch (h.effect) {
      case Effect::kDropped:
        // rfind with position 0 is a starts-with test, so this passes when the rows can no longer
        // be read.
        EXPECT_EQ(after.rfind("error: ", 0), 0u) << "the table is still there: " << after;
        break;
      case Effect::kChanged:
        EXPECT_EQ(r.body.find("\"error\""), std::string::npos) << r.body;
        EXPECT_NE(after, kIntact);
        // Needed beside the check above it, because an error text also differs from kIntact and
        // would pass for a change.
        EXPECT_EQ(after.rfind("error: ", 0), std::string::npos) << after;
        break;
      case Effect::kServerRefuses:
        // The error has to come without needConfirm, which was checked above. The rows are not
        // compared in this case.
        EXPECT_NE(r.body.find("\"error\""), std::string::npos) << "sent to the server, which refuses it: " << r.body;
        break;
    }
  }
}

TEST_P(GuardHttp, OddButHarmlessStatementsRunUnconfirmed) {
  ResetVictim();
  for (const std::string& sql : GetParam()->harmless) {
    auto r = Exec(sql);
    EXPECT_EQ(r.body.find("\"error\""), std::string::npos) << sql << ": " << r.body;
  }
  // One check after the loop covers the whole list, as the table was reset only once; the UPDATE
  // and DELETE entries look for v = -1, which matches no row.
  EXPECT_EQ(Victim(), kIntact);
}

TEST_P(GuardHttp, ExplainAndExportNeverWrite) {
  const FamilyCase& f = *GetParam();
  ResetVictim();
  if (f.purge_function != nullptr) {
    // The function may be left from an earlier run on the same server, and MariaDB's plain CREATE
    // FUNCTION would then fail.
    Run("DROP FUNCTION IF EXISTS kx_purge");
    Run(f.purge_function);
  }
  for (const Attempt& a : f.explain) {
    SCOPED_TRACE("explain " + a.sql);
    // Confirmation is sent along, so a refusal here cannot be put down to a missing confirmation.
    auto r = Post("/api/db/explain", body(a.sql, R"(,"confirmDanger":true)"));
    EXPECT_EQ(r.status, 200);
    // Compares two booleans, so an unexpected success fails as much as an unexpected error.
    // Explain reports a refusal inside a 200 answer, while export uses status 400.
    EXPECT_EQ(r.body.find("\"error\"") != std::string::npos, a.refused) << r.body;
    EXPECT_EQ(Victim(), kIntact);
  }
  for (const Attempt& a : f.exports) {
    SCOPED_TRACE("export " + a.sql);
    // Confirming must make no difference to an export: both passes expect the same status and an
    // untouched table.
    for (const char* confirm : {"", R"(,"confirmDanger":true)"}) {
      auto r = Post("/api/db/export", body(a.sql, std::string(R"(,"format":"csv")") + confirm));
      EXPECT_EQ(r.status == 400, a.refused) << r.status << " " << r.body;
      EXPECT_EQ(Victim(), kIntact);
    }
  }
  // The connections went back clean: the session still writes.
  Run("UPDATE victim SET note = 'z' WHERE v = 3");
}

// The family name becomes the end of the test name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Families, GuardHttp, ::testing::Values(&kSQLite, &kMariaDB, &kPostgres),
                         [](const auto& p) { return std::string(p.param->name); });

}  // namespace
}  // namespace kelvra::testing
