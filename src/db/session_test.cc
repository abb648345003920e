/*
 * Exercises the session table and its sessions without a real database or network. A fake driver
 * hands out connectors that count their creation and destruction, a settable clock replaces
 * waiting, and a dial function that counts its calls stands in for the connection test. The tests
 * follow a session from open through lookup, merging, pooling and eviction to expiry and close,
 * and use latches to force two threads into the same race on each run.
 */
#include "db/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "db/drivers.h"
#include "db/open.h"
#include "testing/assert_ok.h"
#include "testing/process.h"

namespace kelvra::db {
namespace {

// Shared by the fake driver and its connectors. Made minus gone is the number of connectors still
// alive, which shows whether a dropped pool really released its own. With both_opening null,
// openers do not wait.
struct Counters {
  std::atomic<int> connectors_made{0};
  std::atomic<int> connectors_gone{0};
  std::latch* both_opening = nullptr;
};

class NopConn : public SqlConnection {
 public:
  Status Ping(Context&) override { return Status(); }
  Result<StatementOutcome> Run(Context&, std::string_view, std::span<const std::string>, RowSink*) override {
    return StatementOutcome{};
  }
};

class CountingConnector : public SqlConnector {
 public:
  explicit CountingConnector(Counters* c) : c_(c) { ++c_->connectors_made; }
  ~CountingConnector() override { ++c_->connectors_gone; }
  Result<std::unique_ptr<SqlConnection>> Connect(Context&) override {
    return std::unique_ptr<SqlConnection>(std::make_unique<NopConn>());
  }

 private:
  Counters* c_;
};

class FakeDriver : public SqlDriver {
 public:
  FakeDriver(Family f, Counters* c) : f_(f), c_(c) {}
  Family family() const override { return f_; }
  const FamilySettings& settings() const override { return StandardSettings(); }
  Result<std::unique_ptr<SqlConnector>> Opener(const ConnReq&) const override {
    // Holds each opener until the other has arrived, so both threads have already missed the first
    // lookup before either can store a pool.
    if (c_->both_opening) c_->both_opening->arrive_and_wait();
    return std::unique_ptr<SqlConnector>(std::make_unique<CountingConnector>(c_));
  }
  Result<std::vector<std::string>> ListDatabases(Context&, Pool&) const override { return std::vector<std::string>{}; }
  Result<std::vector<std::string>> ListTables(Context&, Pool&, const std::string&) const override {
    return std::vector<std::string>{};
  }
  Result<std::vector<ColumnInfo>> ListColumns(Context&, Pool&, const std::string&, const std::string&) const override {
    return std::vector<ColumnInfo>{};
  }

 private:
  Family f_;
  Counters* c_;
};

// The table keeps the addresses of drivers_ and ssh_ and a clock that reads now_, so all three are
// declared before it and outlive it. Drivers can still be added in the constructor body, since the
// table only points at the registry.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : table_(&drivers_, &ssh_, [this] { return now_.load(); }) {
    drivers_.Add(std::make_unique<FakeDriver>(Family::kMySQL, &counters_));
    drivers_.Add(std::make_unique<FakeDriver>(Family::kSQLite, &counters_));
  }

  // A failed open is reported as a test failure and yields an empty id, which a following Get then
  // rejects as well.
  std::string Open(const ConnReq& req, bool keeps_database = false) {
    SessionTable::Opening how{dial_, keeps_database};
    auto id = table_.OpenSession(*ctx_, req, how);
    EXPECT_TRUE(id.ok()) << id.status().message();
    return id.ok() ? id.value() : "";
  }
  std::shared_ptr<Session> Get(const std::string& id) {
    auto s = table_.GetSession(id);
    EXPECT_TRUE(s.ok()) << s.status().message();
    return s.ok() ? s.value() : nullptr;
  }
  void Advance(std::chrono::seconds d) { now_ = now_.load() + d; }

  Counters counters_;
  Drivers drivers_;
  SSHSettings ssh_;
  // Atomic because the sweeper test reads the clock from the table's thread. It starts at the real
  // time and afterwards moves only through Advance.
  std::atomic<SessionTable::Clock::time_point> now_{SessionTable::Clock::now()};
  SessionTable table_;
  std::shared_ptr<Context> ctx_ = Context::Background();
  std::atomic<int> dials_{0};
  SessionTable::DialFn dial_ = [this](Context&, const ConnReq&) {
    ++dials_;
    return Status();
  };
};

// Fills per-request fields and an old session id besides the connection settings, so the first
// test can see that opening strips them.
ConnReq MySQLReq() {
  ConnReq r;
  r.Driver = "MySQL";
  r.Host = "db.example";
  r.Port = 3306;
  r.User = "app";
  r.Password = "secret";
  r.Database = "shop";
  r.SQL = "select 1";
  r.Table = "t";
  r.Key = "k";
  r.Pattern = "p*";
  r.SessionID = "old";
  return r;
}

TEST_F(SessionTest, OpenStoresTheCleanedRequestAndConnForMergesPerRequestFields) {
  std::string id = Open(MySQLReq());
  // 16 random bytes written as hex give 32 characters.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto s = Get(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Conn.SQL, "");
  EXPECT_EQ(s->Conn.Table, "");
  EXPECT_EQ(s->Conn.Key, "");
  EXPECT_EQ(s->Conn.Pattern, "");
  EXPECT_EQ(s->Conn.SessionID, "");

  // Every connection setting here differs from the stored one, so the checks below tell which side
  // each field came from: driver, host, port and password from the session, the rest from the
  // request.
  ConnReq in;
  in.Driver = "postgres";
  in.Host = "evil";
  in.Password = "other";
  in.Port = 1;
  in.Database = "logs";
  in.SQL = "select 2";
  in.KeyCursor = "c1";
  in.Limit = 5;
  in.Offset = 7;
  in.ConfirmDanger = true;
  in.TimeoutMs = 100;
  in.Cursor = 9;
  in.RequestID = "r1";
  in.Format = "csv";
  in.Keyword = "kw";
  in.SessionID = id;
  auto r = table_.ResolveConn(in);
  ASSERT_OK(r);
  EXPECT_EQ(r->Driver, "MySQL");
  EXPECT_EQ(r->Host, "db.example");
  EXPECT_EQ(r->Port, 3306);
  EXPECT_EQ(r->Password, "secret");
  EXPECT_EQ(r->Database, "logs");
  EXPECT_EQ(r->SQL, "select 2");
  EXPECT_EQ(r->KeyCursor, "c1");
  EXPECT_EQ(r->Limit, 5);
  EXPECT_EQ(r->Offset, 7);
  EXPECT_TRUE(r->ConfirmDanger);
  EXPECT_EQ(r->TimeoutMs, 100);
  EXPECT_EQ(r->Cursor, 9);
  EXPECT_EQ(r->RequestID, "r1");
  EXPECT_EQ(r->Format, "csv");
  EXPECT_EQ(r->Keyword, "kw");
  EXPECT_EQ(r->SessionID, id);

  // An empty database keeps the stored one; per-request fields are taken even when empty.
  ConnReq bare;
  bare.SessionID = id;
  r = table_.ResolveConn(bare);
  ASSERT_OK(r);
  EXPECT_EQ(r->Database, "shop");
  EXPECT_EQ(r->SQL, "");
  EXPECT_EQ(r->Limit, 0);

  // Without a session id the request is unchanged.
  ConnReq plain = MySQLReq();
  plain.SessionID.clear();
  r = table_.ResolveConn(plain);
  ASSERT_OK(r);
  EXPECT_EQ(r->Host, "db.example");
  EXPECT_EQ(r->SQL, "select 1");
}

TEST_F(SessionTest, LookupErrors) {
  EXPECT_EQ(table_.GetSession("").status().message(), "缺少 sessionId");
  EXPECT_EQ(table_.GetSession("nope").status().message(), "会话已失效，请重新连接");
  ConnReq r;
  r.SessionID = "nope";
  EXPECT_EQ(table_.ResolveConn(r).status().message(), "会话已失效，请重新连接");
  table_.CloseSession("nope");  // nothing happens

  std::string id = Open(MySQLReq());
  // A closed id is gone from the table, so it gives the same message as one that never existed.
  table_.CloseSession(id);
  EXPECT_EQ(table_.GetSession(id).status().message(), "会话已失效，请重新连接");
}

TEST_F(SessionTest, OpenFailures) {
  SessionTable::DialFn failing = [](Context&, const ConnReq&) { return Status::Unavailable("connection refused"); };
  // The failing dial is passed directly instead of dial_, so it leaves dials_ untouched, and the
  // size check shows that no session was stored.
  auto id = table_.OpenSession(*ctx_, MySQLReq(), {failing});
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.status().message(), "数据库: connection refused");
  EXPECT_EQ(table_.size(), 0u);

  // Fills all 64 places, each after a successful dial. The next open dials once more and only then
  // meets the limit, so the count goes from 64 to 65 while the table stays at 64.
  for (size_t i = 0; i < SessionTable::kMaxSessions; ++i) Open(MySQLReq());
  int before = dials_;
  id = table_.OpenSession(*ctx_, MySQLReq(), {dial_});
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.status().message(), "连接会话已满，请关闭不用的连接后重试");
  EXPECT_EQ(dials_, before + 1) << "the dial test ran first";
  EXPECT_EQ(table_.size(), SessionTable::kMaxSessions);
}

// Both sessions start at minute 0 and busy is looked up again at minute 44, when the first sweep
// finds nothing old enough. At 45:01 the cutoff is 0:01: idle, last used at 0:00, falls before it,
// while busy at 44:00 does not.
TEST_F(SessionTest, IdleSessionsExpireAfter45Minutes) {
  std::string idle = Open(MySQLReq());
  std::string busy = Open(MySQLReq());
  auto pool = Get(idle)->sqlDB("shop");
  ASSERT_OK(pool);

  Advance(std::chrono::minutes(44));
  Get(busy);  // a lookup keeps it alive
  table_.expireSessions();
  EXPECT_EQ(table_.size(), 2u);

  Advance(std::chrono::minutes(1) + std::chrono::seconds(1));
  table_.expireSessions();
  EXPECT_EQ(table_.size(), 1u);
  EXPECT_EQ(table_.GetSession(idle).status().message(), "会话已失效，请重新连接");
  // The test still holds the pool through its own shared pointer, so it can inspect it after the
  // session has let go.
  EXPECT_TRUE(pool.value()->Stats().closed) << "its pools are closed";
  EXPECT_OK(table_.GetSession(busy));
}

TEST_F(SessionTest, SweeperRemovesIdleSessions) {
  Open(MySQLReq());
  Advance(std::chrono::minutes(46));
  // The interval is real time while the idle age comes from the fake clock, already 46 minutes
  // ahead, so the first sweep removes the session within milliseconds.
  table_.StartSweeper(std::chrono::milliseconds(5));
  EXPECT_TRUE(kelvra::testing::WaitUntil([&] { return table_.size() == 0; }));
  table_.StopSweeper();
}

// The clock moves one second before each use, so no two entries tie. db0 to db7 are used at
// seconds 1 to 8, db0 again at 9, and db8 arrives at 10. By then db1, last used at second 2, is
// the oldest and has to go.
TEST_F(SessionTest, NinthDatabaseEvictsTheLeastRecentlyUsedPool) {
  auto s = Get(Open(MySQLReq()));
  std::vector<std::shared_ptr<Pool>> pools;
  for (int i = 0; i < 8; ++i) {
    Advance(std::chrono::seconds(1));
    auto p = s->sqlDB("db" + std::to_string(i));
    ASSERT_OK(p);
    pools.push_back(p.value());
  }
  Advance(std::chrono::seconds(1));
  auto again = s->sqlDB("db0");  // db0 is now recent; db1 is the oldest
  ASSERT_OK(again);
  // The same pointer as before means the second call found the existing pool and did not open a
  // new one.
  EXPECT_EQ(again.value(), pools[0]);
  Advance(std::chrono::seconds(1));
  ASSERT_OK(s->sqlDB("db8"));
  EXPECT_EQ(s->ResourceNames("sql").size(), 8u);
  EXPECT_TRUE(pools[1]->Stats().closed);
  EXPECT_FALSE(pools[0]->Stats().closed);
  auto names = s->ResourceNames("sql");
  EXPECT_EQ(std::count(names.begin(), names.end(), "db1"), 0);

  s->closeAll();
  EXPECT_EQ(s->ResourceNames("sql").size(), 0u);
  EXPECT_TRUE(pools[0]->Stats().closed);
}

TEST_F(SessionTest, ASessionThatKeepsItsDatabaseHasOnePoolWhateverTheRequestNames) {
  ConnReq r;
  r.Driver = "sqlite";
  r.Database = "/tmp/a.db";
  std::string id = Open(r, /*keeps_database=*/true);
  auto s = Get(id);
  // Neither a different name nor an empty one reaches the key, so the second call finds the pool
  // the first one opened.
  auto a = s->sqlDB("other.db");
  auto b = s->sqlDB("");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(s->ResourceNames("sql").size(), 1u);

  // The same rule holds when merging: the request's path is ignored and the stored file stays.
  ConnReq in;
  in.SessionID = id;
  in.Database = "/etc/passwd";
  auto merged = table_.ResolveConn(in);
  ASSERT_OK(merged);
  EXPECT_EQ(merged->Database, "/tmp/a.db");
}

TEST_F(SessionTest, ConcurrentFirstUseStoresOnePool) {
  auto s = Get(Open(MySQLReq()));
  // A count of two fits exactly two openers. Had one thread found the other's pool already stored,
  // it would never arrive and the first would wait forever, so finishing at all proves that both
  // opened.
  std::latch both(2);
  counters_.both_opening = &both;
  std::shared_ptr<Pool> got[2];
  std::thread t0([&] { got[0] = s->sqlDB("shop").value(); });
  std::thread t1([&] { got[1] = s->sqlDB("shop").value(); });
  t0.join();
  t1.join();
  // The latch is local to this test, so the pointer to it is cleared once both threads are done.
  counters_.both_opening = nullptr;
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(s->ResourceNames("sql").size(), 1u);
  EXPECT_EQ(counters_.connectors_made, 2) << "both opened a pool";
  // The session still holds the winning pool, so only the other connector has been destroyed by
  // now.
  EXPECT_EQ(counters_.connectors_gone, 1) << "the loser's pool was closed and dropped";
}

// Overrides Discard so that it no longer falls back to Close, which lets a test tell a lost race
// from an ordinary close.
class FakeResource : public SessionResource {
 public:
  FakeResource(std::atomic<int>* closed, std::atomic<int>* discarded) : closed_(closed), discarded_(discarded) {}
  void Close() override { ++*closed_; }
  void Discard() override { ++*discarded_; }

 private:
  std::atomic<int>* closed_;
  std::atomic<int>* discarded_;
};

TEST_F(SessionTest, ResourcesOpenOncePerKeyAndCloseWithTheSession) {
  auto s = Get(Open(MySQLReq()));
  std::atomic<int> opened{0}, closed{0}, discarded{0};
  Session::ResourceOpener open = [&](const ConnReq& stored) -> Result<std::shared_ptr<SessionResource>> {
    EXPECT_EQ(stored.Host, "db.example");
    EXPECT_EQ(stored.SQL, "") << "the opener sees the stored connection only";
    ++opened;
    return std::shared_ptr<SessionResource>(std::make_shared<FakeResource>(&closed, &discarded));
  };
  ResourceRules under_lock;
  under_lock.open_under_lock = true;
  // The second call with name "0" finds the stored entry, and name "3" is a new key, so three
  // calls open two resources.
  auto a = s->Resource({"redis", "0"}, under_lock, open);
  auto b = s->Resource({"redis", "0"}, under_lock, open);
  auto c = s->Resource({"redis", "3"}, under_lock, open);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(opened, 2);
  Session::ResourceOpener failing = [](const ConnReq&) -> Result<std::shared_ptr<SessionResource>> {
    return Status::Unavailable("NOAUTH");
  };
  // The opener's own message comes back unwrapped, and key "5" is never stored.
  EXPECT_EQ(s->Resource({"redis", "5"}, under_lock, failing).status().message(), "NOAUTH");
  EXPECT_EQ(s->ResourceNames("redis"), (std::vector<std::string>{"0", "3"})) << "a failed open leaves nothing";

  // Two first uses opened outside the lock: both open, one is kept, the
  // other discarded rather than closed.
  std::latch both(2);
  // Waits before opening, so neither thread can store its resource until both have missed the
  // lookup.
  Session::ResourceOpener racing = [&](const ConnReq& stored) {
    both.arrive_and_wait();
    return open(stored);
  };
  std::shared_ptr<SessionResource> got[2];
  // Empty rules mean opening outside the lock and no limit on the kind. Under the lock the second
  // thread could not reach the latch while the first waited in it, and neither would finish.
  std::thread t0([&] { got[0] = s->Resource({"agent", "db"}, {}, racing).value(); });
  std::thread t1([&] { got[1] = s->Resource({"agent", "db"}, {}, racing).value(); });
  t0.join();
  t1.join();
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(discarded, 1);
  EXPECT_EQ(closed, 0);

  s->closeAll();
  // Four resources were opened in all; the one that lost the race was discarded earlier, which
  // leaves three to close.
  EXPECT_EQ(closed, 3) << "two Redis clients and the agent handle";
  EXPECT_TRUE(s->ResourceNames("redis").empty());
  EXPECT_TRUE(s->ResourceNames("agent").empty());
}

}  // namespace
}  // namespace kelvra::db
