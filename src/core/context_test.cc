/*
 * Tests how a Context ends and who is told: by an explicit cancel, through its parent, or by its
 * deadline. Most cases register callbacks that count their runs, end the context and then check
 * the count and the recorded reason. The threaded cases use promises to force an order or joins to
 * wait for the result, so the 60-second waits are only upper bounds for a failing run.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace kelvra {
namespace {

using std::chrono::milliseconds;

TEST(Context, CancelRunsEveryCallbackOnce) {
  auto ctx = Context::Background();
  std::atomic<int> a{0}, b{0};
  // The handles must stay in scope until the cancel, since destroying one unregisters its
  // callback.
  CancelHandle ha = ctx->OnCancel([&] { a++; });
  CancelHandle hb = ctx->OnCancel([&] { b++; });
  CancelHandle released = ctx->OnCancel([&] { ADD_FAILURE() << "released callback ran"; });
  released.Release();
  EXPECT_FALSE(ctx->Done());
  EXPECT_TRUE(ctx->Err().ok());
  ctx->Cancel();
  // The context has already ended, so this reason is dropped and the first one is what Err returns
  // below.
  ctx->Cancel(Status::Internal("second"));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Err(), Status::Cancelled("context canceled"));
  // A reason given as OK still ends the context as cancelled.
  auto other = Context::Background();
  other->Cancel(Status());
  EXPECT_EQ(other->Err(), Status::Cancelled("context canceled"));
}

TEST(Context, OnCancelAfterDoneRunsAtOnceOnThisThread) {
  auto ctx = Context::Background();
  ctx->Cancel(Status::Unavailable("gone"));
  std::thread::id ran_on;
  CancelHandle h = ctx->OnCancel([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(ctx->Err(), Status::Unavailable("gone"));
}

// Two promises pin the order: entered shows that the callback is running, and go keeps it there
// while another thread destroys the handle. The handle sits in a unique_ptr so that this thread
// can choose the moment of destruction.
TEST(Context, HandleDestructorWaitsForARunningCallback) {
  auto ctx = Context::Background();
  std::promise<void> entered, go;
  std::shared_future<void> go_f = go.get_future().share();
  std::atomic<bool> finished{false};
  auto handle = std::make_unique<CancelHandle>(ctx->OnCancel([&] {
    entered.set_value();
    go_f.wait();
    finished = true;
  }));
  std::thread canceller([&] { ctx->Cancel(); });
  entered.get_future().wait();
  std::atomic<bool> saw_finished{false};
  std::thread releaser([&] {
    handle.reset();  // must not return while the callback still runs
    // Read right after the reset returns: it would be false had the destructor not waited for the
    // callback.
    saw_finished = finished.load();
  });
  // Give the releaser a chance to block; the check below is on order, not time.
  std::this_thread::sleep_for(milliseconds(30));
  go.set_value();
  releaser.join();
  canceller.join();
  EXPECT_TRUE(saw_finished);
}

TEST(Context, CallbackMayDropItsOwnHandle) {
  auto ctx = Context::Background();
  std::unique_ptr<CancelHandle> self;
  std::atomic<int> runs{0};
  self = std::make_unique<CancelHandle>(ctx->OnCancel([&] {
    runs++;
    // Runs inside Cancel, on the thread that runs the callbacks. Unregistering sees its own thread
    // there and returns; waiting for the run to finish would deadlock.
    self.reset();
  }));
  ctx->Cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(self, nullptr);
}

TEST(Context, ChildEndsWithParentsReason) {
  auto parent = Context::Background();
  auto child = Context::Child(parent);
  auto grandchild = Context::Child(child, milliseconds(60'000));
  std::atomic<int> child_cb{0};
  CancelHandle h = grandchild->OnCancel([&] { child_cb++; });
  // The parent's callback cancels the child, whose own callback cancels the grandchild, all on
  // this thread before the call returns. The checks below therefore need no wait, and the
  // grandchild's 60-second timeout plays no part.
  parent->Cancel(Status::Unavailable("连接已关闭"));
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_EQ(child->Err(), Status::Unavailable("连接已关闭"));
  EXPECT_EQ(grandchild->Err(), Status::Unavailable("连接已关闭"));
  EXPECT_EQ(child_cb, 1);
  // A child of an ended parent starts ended.
  auto late = Context::Child(parent);
  // Child registers with the ended parent through OnCancel, which runs the link callback at once
  // and passes the reason on.
  EXPECT_EQ(late->Err(), Status::Unavailable("连接已关闭"));
}

TEST(Context, CancellingAChildLeavesTheParent) {
  auto parent = Context::Background();
  auto child = Context::Child(parent);
  child->Cancel();
  EXPECT_EQ(child->Err(), Status::Cancelled("context canceled"));
  EXPECT_FALSE(parent->Done());
  child.reset();  // dropping a child unregisters it from the parent
  parent->Cancel();
  EXPECT_TRUE(parent->Done());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto ctx = Context::WithDeadline(Context::Clock::now() + milliseconds(20));
  EXPECT_TRUE(ctx->HasDeadline());
  std::atomic<int> runs{0};
  std::promise<void> ran;
  CancelHandle h = ctx->OnCancel([&] {
    // Setting a promise twice throws, so only the first run sets it; a second run would show in
    // the count instead.
    if (runs++ == 0) ran.set_value();
  });
  EXPECT_TRUE(ctx->WaitFor(milliseconds(60'000)));
  EXPECT_EQ(ctx->Err(), Status::DeadlineExceeded("context deadline exceeded"));
  EXPECT_EQ(ctx->Err().code(), Code::kDeadlineExceeded);
  EXPECT_EQ(ctx->Remaining(), milliseconds(0));
  // Waiters wake as soon as the context ends; its callbacks run right after,
  // on the timer's thread.
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(runs, 1);

  auto parent = Context::Background();
  auto child = Context::Child(parent, milliseconds(10));
  EXPECT_TRUE(child->WaitFor(milliseconds(60'000)));
  EXPECT_EQ(child->Err(), Status::DeadlineExceeded("context deadline exceeded"));
  EXPECT_FALSE(parent->Done());
}

TEST(Context, PassedDeadlineEndsAtOnce) {
  // The deadline lies in the past, so WithDeadline cancels before it returns and the test needs no
  // wait.
  auto ctx = Context::WithDeadline(Context::Clock::now() - milliseconds(1));
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ctx->Err().code(), Code::kDeadlineExceeded);
}

TEST(Context, ChildTakesTheEarlierDeadline) {
  auto far = Context::Clock::now() + std::chrono::hours(1);
  auto parent = Context::WithDeadline(far);
  // With the parent an hour away, no timeout inherits that deadline, one second comes before it,
  // and two hours would come after it and so is cut back to it.
  EXPECT_EQ(Context::Child(parent)->deadline(), far);
  EXPECT_LT(Context::Child(parent, milliseconds(1000))->deadline(), far);
  EXPECT_EQ(Context::Child(parent, std::chrono::hours(2))->deadline(), far);
  // A timeout too large for the clock is no deadline, not an overflow.
  auto huge = Context::Child(Context::Background(), milliseconds::max());
  // Child uses a timeout only when it is smaller than the room left on the clock; this one is not,
  // so the background parent's lack of a deadline carries over.
  EXPECT_FALSE(huge->HasDeadline());
  EXPECT_FALSE(huge->Done());
  EXPECT_GT(Context::Background()->Remaining(), std::chrono::hours(24));
}

TEST(Context, WaitFor) {
  auto ctx = Context::Background();
  EXPECT_FALSE(ctx->WaitFor(milliseconds(1)));
  std::promise<void> waiting;
  std::thread t([&] {
    waiting.get_future().wait();
    ctx->Cancel();
  });
  // Releases the canceller just before the wait below. Either order passes, because WaitFor checks
  // for an ended context before it blocks.
  waiting.set_value();
  EXPECT_TRUE(ctx->WaitFor(milliseconds(60'000)));
  t.join();
  // An ended context gives true even with no time to wait.
  EXPECT_TRUE(ctx->WaitFor(milliseconds(0)));

  // The longest wait does not overflow the clock: it lasts until the end.
  auto other = Context::Background();
  std::thread c([&] { other->Cancel(); });
  EXPECT_TRUE(other->WaitFor(milliseconds::max()));
  c.join();
}

TEST(Context, ConcurrentRegistrationAndCancel) {
  for (int round = 0; round < 50; round++) {
    auto ctx = Context::Background();
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    // Sized up front, so each thread assigns its own element and the vector never reallocates
    // under them. Keeping the handles also stops a callback from being unregistered before the
    // cancel reaches it.
    std::vector<CancelHandle> handles(8);
    for (int i = 0; i < 8; i++)
      threads.emplace_back([&, i] { handles[i] = ctx->OnCancel([&] { runs++; }); });
    std::thread c([&] { ctx->Cancel(); });
    for (auto& t : threads) t.join();
    // Callbacks registered before the cancel run on this thread, so the count is final only after
    // this join.
    c.join();
    EXPECT_EQ(runs, 8);  // each once: before the cancel through it, after it at once
  }
}

}  // namespace
}  // namespace kelvra
