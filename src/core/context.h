#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "core/mutex.h"
#include "core/status.h"

namespace kelvra {

class Context;

// Registration of a callback with Context::OnCancel. Destroying the handle
// unregisters the callback and waits for a run of it in progress, so no callback
// touches a connection that its owner has already closed.
class [[nodiscard]] CancelHandle {
 public:
  CancelHandle() = default;
  CancelHandle(CancelHandle&& other) noexcept;
  CancelHandle& operator=(CancelHandle&& other) noexcept;
  CancelHandle(const CancelHandle&) = delete;
  CancelHandle& operator=(const CancelHandle&) = delete;
  ~CancelHandle();
  void Release();  // unregister now

 private:
  friend class Context;
  CancelHandle(std::shared_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  std::shared_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

// One request's deadline and cancel signal, carried down to every call that may
// block. Thread-safe: the handler, the in-flight table and the deadline timer
// share it. Contexts are always held by shared_ptr (built with the factories).
class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that ends only when cancelled.
  static std::shared_ptr<Context> Background();
  // A context that ends when cancelled or at `deadline`.
  static std::shared_ptr<Context> WithDeadline(Clock::time_point deadline);
  // A child ends when its parent does (with the parent's reason), when it is
  // cancelled itself, or after `timeout` when that is positive.
  static std::shared_ptr<Context> Child(const std::shared_ptr<Context>& parent,
                                        std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // The first call wins: records `why` and runs every callback once, outside
  // the lock. Later calls do nothing.
  void Cancel(Status why) LOCKS_EXCLUDED(mu_);
  void Cancel() { Cancel(Status::Cancelled(std::string(kCancelledText))); }

  bool Done() const { return done_.load(std::memory_order_acquire); }
  // OK while live; Cancelled or DeadlineExceeded (or the reason given to Cancel) after.
  Status Err() const LOCKS_EXCLUDED(mu_);
  Clock::time_point deadline() const { return deadline_; }
  bool HasDeadline() const { return deadline_ != Clock::time_point::max(); }
  // Time left until the deadline (zero once passed); a very large value without one.
  std::chrono::milliseconds Remaining() const;

  // Runs `interrupt` when the context ends, at once (on this thread) if it has.
  CancelHandle OnCancel(std::function<void()> interrupt) LOCKS_EXCLUDED(mu_);

  // Blocks until the context ends or `d` has passed; returns Done().
  bool WaitFor(std::chrono::milliseconds d) LOCKS_EXCLUDED(mu_);

 private:
  friend class CancelHandle;
  struct Private {};

 public:
  Context(Private, Clock::time_point deadline) : deadline_(deadline) {}

 private:
  void unregister(uint64_t id) LOCKS_EXCLUDED(mu_);

  const Clock::time_point deadline_;
  std::atomic<bool> done_{false};
  mutable Mutex mu_;
  CondVar cv_;
  Status err_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  uint64_t running_ GUARDED_BY(mu_) = 0;  // id of the callback being run, 0 when none
  std::thread::id running_thread_ GUARDED_BY(mu_);  // the thread running callbacks
  std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  std::shared_ptr<Context> parent_;
  CancelHandle parent_link_;
};

}  // namespace kelvra
