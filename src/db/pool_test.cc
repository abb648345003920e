/*
 * Exercises the pool's bookkeeping without a database: a fake connector hands out fake connections
 * whose behaviour is picked by the SQL text, and both report to a shared Counters. The tests check
 * those counts against Pool::Stats to tell reuse, retirement and closing apart. The fakes keep a
 * raw pointer to the Counters, so each test declares it before its pool and lets no connection
 * outlive it. Age limits are driven by a hand-moved clock, and waiting is made visible by polling
 * the stats or by cancelling a context.
 */
#include "db/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "testing/assert_ok.h"
#include "testing/process.h"

namespace kelvra::db {
namespace {

// The counts are atomic because connections can be closed on a waiter's thread or on the pool's
// background thread while the test reads them.
struct Counters {
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::atomic<bool> fail_connect{false};
  // What FinishTail waits for (nothing when unset).
  std::shared_future<void> tail_gate;
};

// Run treats "block", "tail" and "break" as commands; other text yields two fixed rows when there
// is a sink.
class FakeConn : public SqlConnection {
 public:
  explicit FakeConn(Counters* c) : c_(c) {}
  ~FakeConn() override { ++c_->closed; }
  Status Ping(Context&) override { return Status(); }
  Result<StatementOutcome> Run(Context& ctx, std::string_view sql, std::span<const std::string>,
                               RowSink* sink) override {
    if (sql == "block") {
      ctx.WaitFor(std::chrono::hours(1));
      return ctx.Err();
    }
    // The statement succeeds but leaves a tail, so dropping the lease sends the connection through
    // the pool's background settling instead of straight to the idle list.
    if (sql == "tail") {
      tail_ = true;
      return StatementOutcome{};
    }
    // The failed status alone does not retire the connection; release asks Healthy(), which is
    // false from here on.
    if (sql == "break") {
      healthy_ = false;
      return Status::Unavailable("broken pipe");
    }
    if (sink) {
      std::string names[] = {"n", "s"};
      KELVRA_RETURN_IF_ERROR(sink->Columns(names));
      for (int i = 0; i < 2; ++i) {
        if (sink->NextRow() != RowSink::Next::kTake) continue;
        Cell cells[2];
        cells[0].kind = Cell::Kind::kInt;
        cells[0].i = i;
        cells[1].kind = Cell::Kind::kBytes;
        // The length is given explicitly because the first byte is NUL, where a plain literal
        // would end as an empty string.
        cells[1].s = std::string_view("\x00\xff", 2);
        KELVRA_RETURN_IF_ERROR(sink->Row(cells));
      }
    }
    return StatementOutcome{sink != nullptr, 0};
  }
  bool Healthy() const override { return healthy_; }
  bool HasTail() const override { return tail_; }
  void FinishTail() override {
    if (!tail_) return;
    // Must be cleared by the time this returns: settle then calls release again, which would start
    // another background round if HasTail() still held.
    tail_ = false;
    // A default-made shared_future has no state to wait on, hence the valid() check.
    if (c_->tail_gate.valid()) c_->tail_gate.wait();
  }

 private:
  Counters* c_;
  bool healthy_ = true;
  bool tail_ = false;
};

class FakeConnector : public SqlConnector {
 public:
  explicit FakeConnector(Counters* c) : c_(c) {}
  Result<std::unique_ptr<SqlConnection>> Connect(Context&) override {
    if (c_->fail_connect) return Status::Unavailable("connection refused");
    ++c_->opened;
    return std::unique_ptr<SqlConnection>(std::make_unique<FakeConn>(c_));
  }

 private:
  Counters* c_;
};

std::shared_ptr<Pool> MakePool(Counters* c, PoolLimits limits = {}) {
  return Pool::Make(Family::kSQLite, std::make_unique<FakeConnector>(c), limits);
}

TEST(PoolTest, ConnectsLazilyAndReusesIdleConnections) {
  Counters c;
  auto pool = MakePool(&c);
  EXPECT_EQ(c.opened, 0);
  auto ctx = Context::Background();
  // Each Ping gives its lease back before the next one starts, so one connection serves all five.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool->Ping(*ctx).ok());
  EXPECT_EQ(c.opened, 1);
  EXPECT_EQ(pool->Stats().idle, 1);
}

TEST(PoolTest, OpenLimitMakesTheSixthWaitAndKeepsTwoIdle) {
  Counters c;
  auto pool = MakePool(&c);
  auto ctx = Context::Background();
  std::vector<Lease> leases;
  for (int i = 0; i < 5; ++i) {
    auto l = pool->Acquire(*ctx);
    ASSERT_OK(l);
    leases.push_back(std::move(l).value());
  }
  EXPECT_EQ(pool->Stats().open, 5);

  // The sixth waits until its context ends.
  auto short_ctx = Context::Child(ctx);
  // The cancel may land before Acquire starts or while it waits; Acquire checks the context ahead
  // of each wait, so both orders end in kCancelled.
  std::thread canceller([&] { short_ctx->Cancel(); });
  auto sixth = pool->Acquire(*short_ctx);
  canceller.join();
  ASSERT_FALSE(sixth.ok());
  EXPECT_EQ(sixth.status().code(), Code::kCancelled);

  // A waiter gets the connection another request returns.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto l = pool->Acquire(*ctx);
    got = l.ok();
  });
  leases.pop_back();
  waiter.join();
  EXPECT_TRUE(got);
  leases.clear();
  // The waiter reused the returned connection, so no sixth was opened. It left one idle; of the
  // four leases cleared, one fills the second idle place and three are closed.
  EXPECT_EQ(c.opened, 5);
  EXPECT_EQ(pool->Stats().idle, 2);
  EXPECT_EQ(c.closed, 3);
}

// Requests piling up on a pool whose connections are all stuck (a database
// that stopped answering) must not hold every request thread: past the
// waiting limit they are refused at once.
TEST(PoolTest, WaitersBeyondTheLimitAreRefusedAtOnce) {
  Counters c;
  PoolLimits limits;
  limits.max_open = 1;
  limits.max_waiting = 2;
  auto pool = MakePool(&c, limits);
  auto ctx = Context::Background();
  auto held = pool->Acquire(*ctx);
  ASSERT_OK(held);
  auto waiters_ctx = Context::Child(ctx);
  std::atomic<int> served{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      // The temporary lease dies at the end of the condition, so the connection is back in the
      // pool before served is raised.
      if (pool->Acquire(*waiters_ctx).ok()) ++served;
    });
  }
  // Both waiters must be counted before the next Acquire, or it would join the queue and block
  // instead of being refused.
  EXPECT_TRUE(kelvra::testing::WaitUntil([&] { return pool->Stats().waiting == 2; }));
  auto refused = pool->Acquire(*ctx);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "数据库连接繁忙: 已有 2 个请求在等待连接，请稍后重试");
  // The waiters still get their turn, one after the other.
  held = Status::Cancelled("released");
  EXPECT_TRUE(kelvra::testing::WaitUntil([&] { return served.load() == 2; }));
  // Lets the joins finish even if a waiter was never served, since the expectation above does not
  // stop the test.
  waiters_ctx->Cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(pool->Stats().waiting, 0);
}

// The returned function holds a pointer to this clock, so the clock must outlive the pool and must
// not be moved. The time is a plain field: advance it only while no other thread uses the pool.
struct FakeClock {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return t; };
  }
};

TEST(PoolTest, RetiresStaleAndBrokenConnections) {
  auto ctx = Context::Background();
  {
    Counters c;
    auto pool = MakePool(&c);
    EXPECT_FALSE(pool->Run(*ctx, "break", {}, nullptr).ok());
    EXPECT_EQ(c.closed, 1) << "an unhealthy connection is not kept";
    EXPECT_EQ(pool->Stats().open, 0);
  }
  struct Case {
    const char* name;
    std::chrono::seconds idle_for;  // idle before the next use
    std::chrono::seconds born_ago;  // extra age at return
    bool reused;
  };
  const Case cases[] = {
      {"fresh", std::chrono::seconds(10), std::chrono::seconds(0), true},
      {"idle 300 s", std::chrono::seconds(300), std::chrono::seconds(0), false},
      {"lived 120 s", std::chrono::seconds(60), std::chrono::seconds(60), false},
  };
  // In the last case the lease is held for 60 s and returned, still young enough to keep; after 60
  // s idle its age is 120 s, which meets the limit, so Ping closes it and opens a second.
  for (const Case& tc : cases) {
    Counters c;
    FakeClock clock;
    PoolLimits limits;
    limits.now = clock.fn();
    auto pool = MakePool(&c, limits);
    {
      auto l = pool->Acquire(*ctx);
      ASSERT_OK(l);
      // Moved while the lease is still held, so this adds to the connection's age but not to its
      // idle time, which starts at the return.
      clock.t += tc.born_ago;
    }
    clock.t += tc.idle_for;
    ASSERT_OK(pool->Ping(*ctx));
    EXPECT_EQ(c.opened, tc.reused ? 1 : 2) << tc.name;
    EXPECT_EQ(c.closed, tc.reused ? 0 : 1) << tc.name;
  }
  {
    // A pool nobody uses drops its stale connections when swept.
    Counters c;
    FakeClock clock;
    PoolLimits limits;
    limits.now = clock.fn();
    auto pool = MakePool(&c, limits);
    ASSERT_OK(pool->Ping(*ctx));
    pool->RetireExpired();
    EXPECT_EQ(pool->Stats().idle, 1);
    clock.t += std::chrono::seconds(301);
    pool->RetireExpired();
    EXPECT_EQ(pool->Stats().idle, 0);
    EXPECT_EQ(c.closed, 1);
  }
}

TEST(PoolTest, CloseLetsRunningStatementsFinishAndFailsNewOnes) {
  Counters c;
  auto pool = MakePool(&c);
  auto ctx = Context::Background();
  ASSERT_TRUE(pool->Ping(*ctx).ok());  // one idle connection
  auto busy = pool->Acquire(*ctx);
  ASSERT_OK(busy);
  EXPECT_EQ(pool->Stats().open, 1);  // reused the idle one

  pool->Close();
  pool->Close();  // idempotent
  EXPECT_EQ(c.closed, 0) << "the leased connection stays open";
  auto after = pool->Acquire(*ctx);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.status().message(), "连接池已关闭");
  EXPECT_TRUE(busy.value()->Ping(*ctx).ok()) << "a running statement may finish";
  // Overwriting the result destroys the lease inside it; release finds the pool closed and closes
  // the connection on this thread, so the counts below need no polling.
  busy = Status::Internal("drop");  // returns the lease
  EXPECT_EQ(c.closed, 1) << "returned after Close: closed";
  EXPECT_EQ(pool->Stats().open, 0);
}

// A tail whose stop never ends (a peer that answers nothing) keeps Close no
// longer than the stop grace; the tail closes its connection once it ends.
TEST(PoolTest, CloseWaitsForATailNoLongerThanTheStopGrace) {
  Counters c;
  std::promise<void> gate;
  c.tail_gate = gate.get_future().share();
  auto pool = MakePool(&c);
  auto ctx = Context::Background();
  ASSERT_OK(pool->Run(*ctx, "tail", {}, nullptr));
  ctx->Cancel();  // the request has its answer
  // Exact without polling: release raises settling before Run returns, and the closed gate keeps
  // it from dropping.
  EXPECT_EQ(pool->Stats().settling, 1);
  // Close runs on its own thread so that a hang shows up as a failed wait below rather than a
  // stuck test.
  auto closing = std::async(std::launch::async, [&] { pool->Close(); });
  const bool returned = closing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "Close waited for a tail that does not end";
  EXPECT_EQ(pool->Stats().settling, 1);
  // Opened before closing.wait(), so that a Close still waiting for the tail could also end.
  gate.set_value();
  closing.wait();
  // settle lowers settling only after release has closed the connection, so the two checks below
  // are settled once this reaches 0.
  ASSERT_TRUE(testing::WaitUntil([&] { return pool->Stats().settling == 0; }));
  EXPECT_EQ(c.closed, 1) << "the tail's connection, returned to a closed pool, is closed";
  EXPECT_EQ(pool->Stats().open, 0);
}

TEST(PoolTest, ConnectFailureFreesTheSlot) {
  Counters c;
  c.fail_connect = true;
  auto pool = MakePool(&c);
  auto ctx = Context::Background();
  // Seven tries exceed the default limit of 5 open: if failures kept their slots, the sixth Ping
  // would wait for a connection instead of reporting the refusal.
  for (int i = 0; i < 7; ++i) {
    auto st = pool->Ping(*ctx);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), "connection refused");
  }
  EXPECT_EQ(pool->Stats().open, 0);
}

TEST(PoolTest, QueryNormalisesCells) {
  Counters c;
  auto pool = MakePool(&c);
  auto ctx = Context::Background();
  auto rs = pool->Query(*ctx, "rows");
  ASSERT_OK(rs);
  EXPECT_EQ(rs->names, (std::vector<std::string>{"n", "s"}));
  ASSERT_EQ(rs->rows.size(), 2u);
  // The second row has i = 1, and its bytes 00 ff, not being valid text, come back as a
  // backslash-x hex string.
  EXPECT_EQ(rs->rows[1][0], Value(int64_t{1}));
  EXPECT_EQ(rs->rows[1][1], Value("\\x00ff"));
}

TEST(PoolTest, CancelReachesARunningStatement) {
  Counters c;
  auto pool = MakePool(&c);
  auto root = Context::Background();
  auto ctx = Context::Child(root);
  std::thread t([&] {
    auto st = pool->Run(*ctx, "block", {}, nullptr);
    EXPECT_EQ(st.status().code(), Code::kCancelled);
  });
  // The statement blocks until cancelled; cancelling before it starts is
  // also fine (it then returns at once).
  ctx->Cancel();
  t.join();
}

}  // namespace
}  // namespace kelvra::db
