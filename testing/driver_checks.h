#pragma once

// Checks that every network SQL driver must pass against its real server, with
// the server-specific statements passed in. Header only, for tests that link
// the db libraries (kelvra_testing does not).

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/context.h"
#include "db/pool.h"
#include "gtest/gtest.h"
#include "testing/collect_rows.h"
#include "testing/process.h"

namespace kelvra::testing {

// A statement whose context is cancelled ends with "context canceled" and
// stops on the server: `running()` answers "1" while the statement, which
// carries the comment kelvra-cancel, runs there, and "0" once it stopped.
inline void ExpectCancelStopsOnServer(db::Pool& pool, const std::string& sleep_sql,
                                      const std::function<std::string()>& running) {
  auto ctx = Context::Background();
  Result<db::StatementOutcome> result = Status::Internal("not run");
  std::thread runner([&] {
    CollectRows rows;
    result = pool.Run(*ctx, sleep_sql + " /*kelvra-cancel*/", {}, &rows);
  });
  bool started = WaitUntil([&] { return running() == "1"; });
  ctx->Cancel();
  runner.join();
  ASSERT_TRUE(started);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.status().code(), Code::kCancelled);
  EXPECT_EQ(result.status().message(), "context canceled");
  EXPECT_TRUE(WaitUntil([&] { return running() == "0"; })) << "the statement still runs on the server";
}

// A statement that outlives its deadline ends with the deadline's error.
inline void ExpectDeadlineEndsStatement(db::Pool& pool, const std::string& sleep_sql) {
  auto warm = Context::Background();
  ASSERT_TRUE(pool.Ping(*warm).ok());
  auto ctx = Context::WithDeadline(Context::Clock::now() + std::chrono::milliseconds(300));
  CollectRows rows;
  auto r = pool.Run(*ctx, sleep_sql, {}, &rows);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), Code::kDeadlineExceeded);
  EXPECT_EQ(r.status().message(), "context deadline exceeded");
}

// A pooled connection that the server ends is replaced before its next use:
// `id_sql` answers the connection's id on the server, `end(id)` ends it there.
inline void ExpectReplacedAfterServerEnd(db::Pool& pool, const std::string& id_sql,
                                         const std::function<void(const Value&)>& end) {
  auto ctx = Context::Background();
  CollectRows id;
  ASSERT_TRUE(pool.Run(*ctx, id_sql, {}, &id).ok());
  ASSERT_FALSE(id.rows.empty());
  end(id.rows.at(0).at(0));
  CollectRows again;
  auto r = pool.Run(*ctx, "SELECT 5", {}, &again);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(again.rows.at(0).at(0) == Value(int64_t{5}));
}

}  // namespace kelvra::testing
