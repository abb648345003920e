// The running binary under load: 64 sessions across SQLite, PostgreSQL,
// MariaDB and Redis, 50 clients at once for a bounded time (15 s; the
// environment variable KELVRA_LOAD_SECONDS sets another), each mixing
// statements, catalog requests, exports, key browsing and cancels. No request
// may answer 5xx or go unanswered, and the process holds as many files and
// about as much memory after the run as before it. The figures are printed
// for the CI log.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/http_client.h"
#include "testing/kelvra_server.h"
#include "testing/mariadb_server.h"
#include "testing/postgres_server.h"
#include "testing/process.h"
#include "testing/redis_server.h"

namespace kelvra::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A request unanswered after this long counts as hung.
constexpr auto kAnswerBound = std::chrono::seconds(60);

enum class Store { kSQLite, kPostgres, kMariaDB, kRedis };

// Keeps the store beside the id because the store decides which statements and endpoints a request
// may use.
struct LoadSession {
  Store store;
  std::string id;
};

// What each store runs for each kind of request.
struct StoreOps {
  // Prefixes the kind in the tally, as in sqlite/exec, so the report separates the stores.
  const char* name;
  const char* query;     // a statement with rows
  const char* slow;      // runs about 3 s unless cancelled
  const char* exported;  // exported as CSV
  const char* table;     // a table for the columns request
};

// The slow statements differ: PostgreSQL and MariaDB sleep for 3 s, while the SQLite recursion has
// no LIMIT and ends only through a cancel or the 5000 ms timeout sent with it. MariaDB's
// seq_1_to_50 tables come from its Sequence engine and need no setup. Redis fills in only its
// query, as one() handles that store before the other fields are read.
const StoreOps& OpsOf(Store s) {
  static const StoreOps kSQLite = {"sqlite", "SELECT n, n * 2 AS d FROM t WHERE n <= 50",
                                   "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c) "
                                   "SELECT count(*) FROM c",
                                   "SELECT n, printf('row-%d', n) AS s FROM t", "t"};
  static const StoreOps kPostgres = {"postgres", "SELECT g AS n, g * 2 AS d FROM generate_series(1, 50) g",
                                     "SELECT pg_sleep(3)", "SELECT g AS n, 'row-' || g AS s FROM generate_series(1, 1000) g",
                                     "pg_class"};
  static const StoreOps kMariaDB = {"mariadb", "SELECT seq AS n, seq * 2 AS d FROM seq_1_to_50", "SELECT SLEEP(3)",
                                    "SELECT seq AS n, CONCAT('row-', seq) AS s FROM seq_1_to_1000", "t"};
  static const StoreOps kRedis = {"redis", "GET lk1", "", "", ""};
  switch (s) {
    case Store::kSQLite: return kSQLite;
    case Store::kPostgres: return kPostgres;
    case Store::kMariaDB: return kMariaDB;
    case Store::kRedis: return kRedis;
  }
  // Reached only for a value outside the enum; the switch covers the four stores.
  return kSQLite;
}

// Answers counted by status, and the slowest one.
class Tally {
 public:
  // Called from many client threads at once, so the whole update is made under the lock.
  void Add(const std::string& kind, const HttpResponse& r, Clock::duration took) {
    std::lock_guard<std::mutex> l(mu_);
    ++total_;
    ++by_status_[r.status];
    ++by_kind_[kind];
    // Status 0 stands for a request without an answer. Only the first 10 failures are kept, cut to
    // 300 bytes of body, which bounds the report however many requests fail.
    if (r.status == 0 || r.status >= 500) {
      if (failures_.size() < 10) failures_.push_back(kind + ": " + std::to_string(r.status) + " " + r.error + " " + r.body.substr(0, 300));
    }
    // A statement can fail inside a 200 answer. Such records are counted and printed but do not
    // fail the test.
    if (r.status == 200 && r.body.find(R"("error":")") != std::string::npos) {
      ++record_errors_;
      // Cancelled statements are expected under this load, so they count as record errors but do
      // not use up the five samples.
      if (r.body.find("已取消") == std::string::npos && record_samples_.size() < 5) {
        record_samples_.push_back(kind + ": " + r.body.substr(0, 300));
      }
    }
    slowest_ = std::max(slowest_, took);
  }
  int Count(int status) {
    std::lock_guard<std::mutex> l(mu_);
    // Indexing the map adds a zero entry for a status not seen yet, so a report made after
    // Count(0) can list 0=0.
    return by_status_[status];
  }
  int Total() {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<int>(total_);
  }
  int FiveHundreds() {
    std::lock_guard<std::mutex> l(mu_);
    int n = 0;
    for (const auto& [status, count] : by_status_) n += status >= 500 ? count : 0;
    return n;
  }
  // Reads the members directly: the mutex is not recursive, so calling Total() or FiveHundreds()
  // from here would deadlock.
  std::string Report() {
    std::lock_guard<std::mutex> l(mu_);
    std::string s = "requests " + std::to_string(total_) + "; by status:";
    for (const auto& [status, count] : by_status_) s += " " + std::to_string(status) + "=" + std::to_string(count);
    s += "; by kind:";
    for (const auto& [kind, count] : by_kind_) s += " " + kind + "=" + std::to_string(count);
    s += "; result records with an error: " + std::to_string(record_errors_);
    s += "; slowest answer " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(slowest_).count()) + " ms";
    for (const auto& f : failures_) s += "\n  failed: " + f;
    for (const auto& f : record_samples_) s += "\n  record error: " + f;
    return s;
  }

 private:
  std::mutex mu_;
  long total_ = 0;
  long record_errors_ = 0;
  std::map<int, int> by_status_;
  std::map<std::string, int> by_kind_;
  std::vector<std::string> failures_;
  std::vector<std::string> record_samples_;
  // Starts at zero, so the first answer's time replaces it.
  Clock::duration slowest_{};
};

// Brings up the three database servers before the binary under test, and skips or fails at the
// first one that is unavailable. The MariaDB and PostgreSQL servers are shared and only pointed
// to; the Redis server belongs to the fixture and goes with it.
class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    Unavailable why;
    my_ = MariaDBServer::Shared(&why);
    if (!my_) KELVRA_SKIP_OR_FAIL(why);
    pg_ = PostgresServer::Shared(&why);
    if (!pg_) KELVRA_SKIP_OR_FAIL(why);
    redis_ = RedisServer::Start(&why);
    if (!redis_) KELVRA_SKIP_OR_FAIL(why);
    dir_ = MakeTempDir("kload");
    ASSERT_TRUE(srv_.Start()) << srv_.error();
    // Gives the columns request a table to describe; no rows are needed, as MariaDB's own queries
    // read sequences.
    ASSERT_EQ(my_->Sql("CREATE TABLE IF NOT EXISTS kdb.t (n INT PRIMARY KEY, s VARCHAR(20))"), 0);
    std::string keys;
    // Builds one MSET of 300 pairs, lk0 v0 to lk299 v299. Each pair brings its own leading space,
    // so the string can follow the command directly.
    for (int i = 0; i < 300; ++i) keys += " lk" + std::to_string(i) + " v" + std::to_string(i);
    redis_->Cli("mset" + keys);
  }
  void TearDown() override {
    // The server is stopped before the directory goes, because its SQLite sessions work on files
    // in there.
    srv_.Stop();
    if (!dir_.empty()) RemoveTree(dir_);
  }

  // The index matters only for SQLite, where it picks the file; the 16 sessions of another store
  // share the same connection settings.
  std::string conn(Store s, int i) const {
    switch (s) {
      case Store::kSQLite: return R"({"driver":"sqlite","database":)" + Quoted(dir_ + "/s" + std::to_string(i) + ".db") + "}";
      case Store::kPostgres:
        return R"({"driver":"postgres","host":"127.0.0.1","user":"knossl","password":"nosslpw","database":"postgres","sslMode":"disable","port":)" +
               std::to_string(pg_->port()) + "}";
      case Store::kMariaDB:
        return R"({"driver":"mariadb","host":"127.0.0.1","user":"kuser","password":"kpass","database":"kdb","port":)" +
               std::to_string(my_->port()) + "}";
      case Store::kRedis:
        return R"({"driver":"redis","host":"127.0.0.1","password":"rootpw","port":)" + std::to_string(redis_->port()) + "}";
    }
    return "";
  }

  // One request of kind `kind` on session `s`, through client `c`.
  void one(HttpClient& c, const LoadSession& s, int kind, std::mt19937& rng, Tally& tally) {
    const StoreOps& ops = OpsOf(s.store);
    // Left without its closing brace on purpose: each request appends its own fields and then
    // closes the object.
    const std::string sess = R"({"sessionId":")" + s.id + "\"";
    // Times the whole round trip on the client's side, so waiting inside the server counts towards
    // the slowest answer.
    auto timed = [&](const std::string& name, const std::string& path, const std::string& body) {
      const auto start = Clock::now();
      HttpResponse r = c.Post(path, body);
      tally.Add(std::string(ops.name) + "/" + name, r, Clock::now() - start);
    };
    if (s.store == Store::kRedis) {
      // Callers pass a kind from 0 to 19, and 20 divides by both 4 and 5, so the cases are equally
      // likely. Kind 7, for example, is a catalog request on Redis (7 % 4 = 3) and an export
      // elsewhere (7 % 5 = 2).
      switch (kind % 4) {
        // Of the 300 keys the pattern matches 111: lk1, lk10 to lk19 and lk100 to lk199.
        case 0: return timed("keys", "/api/db/redis/keys", sess + R"(,"pattern":"lk1*"})");
        case 1: return timed("exec", "/api/db/exec", sess + R"(,"sql":"GET lk1"})");
        case 2: return timed("key", "/api/db/redis/key", sess + R"(,"key":"lk2"})");
        default: return timed("catalog", "/api/db/databases", sess + "}");
      }
    }
    switch (kind % 5) {
      case 0: return timed("exec", "/api/db/exec", sess + R"(,"limit":100,"sql":)" + Quoted(ops.query) + "}");
      case 1: {
        const char* path = rng() % 2 ? "/api/db/tables" : "/api/db/columns";
        return timed("catalog", path, sess + R"(,"table":)" + Quoted(ops.table) + "}");
      }
      case 2: return timed("export", "/api/db/export", sess + R"(,"format":"csv","sql":)" + Quoted(ops.exported) + "}");
      case 3: {
        // A slow statement on a connection of its own, cancelled from this one.
        const std::string rid = "load-" + std::to_string(rng());
        // The runner thread writes slow and took through references, so they may be read only
        // after the join, and the join must come before this scope ends.
        HttpResponse slow;
        Clock::duration took{};
        // Atomic because the polling loop below reads it while the runner may be setting it.
        std::atomic<bool> done{false};
        std::thread runner([&] {
          // Needs its own client, since c sends the cancels while this request is still waiting
          // for its answer.
          HttpClient other(srv_.port(), kAnswerBound);
          const auto start = Clock::now();
          slow = other.Post("/api/db/exec", sess + R"(,"timeoutMs":5000,"requestId":")" + rid + R"(","sql":)" +
                                                 Quoted(ops.slow) + "}");
          took = Clock::now() - start;
          done = true;
        });
        // The first cancel may arrive before the server knows the request id, so it is repeated
        // until one takes effect, the statement ends or the status is not 200. Each try is
        // tallied, so there can be more cancels than slow statements.
        WaitUntil([&] {
          const auto start = Clock::now();
          HttpResponse r = c.Post("/api/db/cancel", R"({"requestId":")" + rid + "\"}");
          tally.Add(std::string(ops.name) + "/cancel", r, Clock::now() - start);
          return done || r.status != 200 || r.body.find(R"("cancelled":true)") != std::string::npos;
        }, std::chrono::seconds(10));
        // Waits for the statement's own answer even if no cancel took effect within the 10 s.
        runner.join();
        tally.Add(std::string(ops.name) + "/cancelled-exec", slow, took);
        return;
      }
      default: return timed("databases", "/api/db/databases", sess + "}");
    }
  }

  MariaDBServer* my_ = nullptr;
  PostgresServer* pg_ = nullptr;
  std::unique_ptr<RedisServer> redis_;
  std::string dir_;
  KelvraServer srv_;
};

TEST_F(Load, ManyClientsManySessionsNo5xxNoHangsFlatResources) {
  int seconds = 15;
  // Unset, non-numeric, zero and negative values leave the 15 s in place: atoi turns abc into 0,
  // which is not above 0.
  if (const char* s = std::getenv("KELVRA_LOAD_SECONDS"); s != nullptr && std::atoi(s) > 0) seconds = std::atoi(s);
  constexpr int kClients = 50;

  // 16 sessions per store; the SQLite ones on files of their own.
  std::vector<LoadSession> sessions;
  // An assertion in a lambda returns only from the lambda, which is why the calls are wrapped in
  // ASSERT_NO_FATAL_FAILURE. Without that the load would start on a partial list of sessions.
  auto openAll = [&] {
    sessions.clear();
    for (Store s : {Store::kSQLite, Store::kPostgres, Store::kMariaDB, Store::kRedis}) {
      for (int i = 0; i < 16; ++i) {
        const std::string db = dir_ + "/s" + std::to_string(i) + ".db";
        // True only the first time a file is used. The second opening finds it filled and does not
        // create the table again, which would fail.
        const bool fresh = s == Store::kSQLite && ReadTextFile(db).empty();
        if (fresh) {
          ASSERT_TRUE(WriteTextFile(db, ""));
        }
        auto open = Fetch(srv_.port(), "POST", "/api/db/open", conn(s, i));
        const std::string id = JsonString(open.body, "sessionId");
        ASSERT_FALSE(id.empty()) << OpsOf(s).name << ": " << open.body;
        sessions.push_back({s, id});
        if (fresh) {
          // Fills t with n from 1 to 1000; the LIMIT is what ends the recursion. The query with n
          // <= 50 then returns 50 rows, and the export all 1000.
          auto made = Fetch(srv_.port(), "POST", "/api/db/exec",
                            R"({"sessionId":")" + id +
                                R"(","sql":"CREATE TABLE t AS WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c LIMIT 1000) SELECT n FROM c"})");
          ASSERT_EQ(made.body.find(R"("error":")"), std::string::npos) << made.body;
        }
      }
    }
    ASSERT_EQ(sessions.size(), 64u);
  };
  // Expects rather than asserts, so one failed close does not leave the remaining sessions open
  // and distort the figures.
  auto closeAll = [&] {
    for (const LoadSession& s : sessions) {
      EXPECT_EQ(Fetch(srv_.port(), "POST", "/api/db/close", R"({"sessionId":")" + s.id + "\"}").status, 200);
    }
    sessions.clear();
  };

  // Runs kClients clients for `length`, each mixing every kind of request
  // over random sessions.
  auto run = [&](std::chrono::milliseconds length, Tally& tally) {
    // The deadline is checked between requests, so a run lasts until the last request begun before
    // it has been answered.
    const auto until = Clock::now() + length;
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k) {
      // Takes k by value because the loop changes it while the threads start. The references stay
      // valid because the threads are joined before run returns.
      clients.emplace_back([&, k] {
        // Fixed seeds, 1 for client 0 and 7920 for client 1, give each client its own sequence,
        // the same from one run to the next.
        std::mt19937 rng(k * 7919 + 1);
        HttpClient c(srv_.port(), kAnswerBound);
        while (Clock::now() < until) {
          // The list is only read while clients run, so it needs no lock. Two clients may pick the
          // same session at the same moment.
          const LoadSession& s = sessions[rng() % sessions.size()];
          one(c, s, static_cast<int>(rng() % 20), rng, tally);
        }
      });
    }
    for (auto& t : clients) t.join();
  };

  // A short run first, so that threads and allocator arenas are in place;
  // the figures are taken with every session closed, before and after.
  Tally warm;
  ASSERT_NO_FATAL_FAILURE(openAll());
  run(std::chrono::seconds(3), warm);
  closeAll();
  // A failure during the warm-up ends the test here, before a baseline is taken from a server in
  // trouble.
  ASSERT_EQ(warm.FiveHundreds() + warm.Count(0), 0) << warm.Report();
  const int fds_before = OpenFdCount(srv_.pid());
  // Also sets the tolerance used at the end, the larger of 32 MiB and half this figure: 40960 KiB
  // allows 32768 more, 102400 KiB allows 51200 more.
  const long rss_before = ResidentKiB(srv_.pid());

  Tally tally;
  ASSERT_NO_FATAL_FAILURE(openAll());
  run(std::chrono::seconds(seconds), tally);
  // Taken before the sessions close and only printed, to show how many files the open sessions
  // hold.
  const int fds_loaded = OpenFdCount(srv_.pid());
  closeAll();
  // Connections that running statements still held when their session
  // closed go as those statements end.
  const int fd_slack = 4;
  // Polls for up to 10 s without judging the outcome; the count taken next is what the expectation
  // below checks.
  WaitUntil([&] { return OpenFdCount(srv_.pid()) <= fds_before + fd_slack; }, std::chrono::seconds(10));
  const int fds_after = OpenFdCount(srv_.pid());
  const long rss_after = ResidentKiB(srv_.pid());
  // Printed ahead of the expectations, so the figures are in the log whether they pass or fail.
  std::printf("load: %d s, %d clients, 64 sessions; %s\n", seconds, kClients, tally.Report().c_str());
  std::printf("load: fds %d before, %d with the sessions open after the run, %d after; RSS %ld KiB before, %ld KiB after\n",
              fds_before, fds_loaded, fds_after, rss_before, rss_after);
  RecordProperty("requests", tally.Total());
  RecordProperty("fds_before", fds_before);
  RecordProperty("fds_after", fds_after);
  RecordProperty("rss_kib_before", static_cast<int>(rss_before));
  RecordProperty("rss_kib_after", static_cast<int>(rss_after));

  EXPECT_EQ(tally.FiveHundreds(), 0) << tally.Report();
  EXPECT_EQ(tally.Count(0), 0) << "unanswered requests: " << tally.Report();
  EXPECT_LE(fds_after, fds_before + fd_slack);
  // Memory grows with what was leaked per request; a tolerance covers the
  // allocator's caches.
  EXPECT_LE(rss_after, rss_before + std::max(32L * 1024, rss_before / 2));
  // Checks that the process itself outlived the load.
  EXPECT_TRUE(srv_.Running());
}

}  // namespace
}  // namespace kelvra::testing
