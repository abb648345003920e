#include "core/context.h"

#include <queue>
#include <thread>
#include <vector>

namespace kelvra {
namespace {

// Fires deadlines: one thread for the process, started on first use. Contexts
// register themselves by weak reference, so an ended or dropped context costs
// nothing but its queue entry.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives as long as the process
    return *timer;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context> ctx) {
    {
      MutexLock lock(&mu_);
      queue_.push(Entry{when, std::move(ctx)});
    }
    cv_.Signal();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<Context> ctx;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  DeadlineTimer() : thread_([this] { run(); }) { thread_.detach(); }

  void run() LOCKS_EXCLUDED(mu_) {
    for (;;) {
      std::weak_ptr<Context> weak;
      {
        MutexLock lock(&mu_);
        if (queue_.empty()) {
          cv_.Wait(&mu_);
          continue;
        }
        auto when = queue_.top().when;
        if (Context::Clock::now() < when) {
          cv_.WaitUntil(&mu_, when);
          continue;
        }
        weak = queue_.top().ctx;
        queue_.pop();
      }
      if (auto ctx = weak.lock()) ctx->Cancel(Status::DeadlineExceeded(std::string(kDeadlineText)));
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace

CancelHandle::CancelHandle(CancelHandle&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(other.id_) {
  other.id_ = 0;
}

CancelHandle& CancelHandle::operator=(CancelHandle&& other) noexcept {
  if (this != &other) {
    Release();
    ctx_ = std::move(other.ctx_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelHandle::~CancelHandle() { Release(); }

void CancelHandle::Release() {
  if (ctx_ && id_ != 0) ctx_->unregister(id_);
  ctx_.reset();
  id_ = 0;
}

std::shared_ptr<Context> Context::Background() {
  return std::make_shared<Context>(Private{}, Clock::time_point::max());
}

std::shared_ptr<Context> Context::WithDeadline(Clock::time_point deadline) {
  auto ctx = std::make_shared<Context>(Private{}, deadline);
  if (deadline == Clock::time_point::max()) return ctx;
  // A deadline already passed ends the context at once, not when the timer
  // thread comes round to it.
  if (deadline <= Clock::now()) {
    ctx->Cancel(Status::DeadlineExceeded(std::string(kDeadlineText)));
  } else {
    DeadlineTimer::Get().Add(deadline, ctx);
  }
  return ctx;
}

std::shared_ptr<Context> Context::Child(const std::shared_ptr<Context>& parent,
                                        std::chrono::milliseconds timeout) {
  Clock::time_point deadline = parent ? parent->deadline() : Clock::time_point::max();
  if (timeout.count() > 0) {
    auto now = Clock::now();
    // A timeout too large to add to the clock means no timeout of its own.
    auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (timeout < room) {
      auto own = now + timeout;
      if (own < deadline) deadline = own;
    }
  }
  auto ctx = WithDeadline(deadline);
  if (parent) {
    ctx->parent_ = parent;
    std::weak_ptr<Context> weak = ctx;
    Context* p = parent.get();
    ctx->parent_link_ = parent->OnCancel([weak, p] {
      if (auto child = weak.lock()) child->Cancel(p->Err());
    });
  }
  return ctx;
}

Context::~Context() {
  // The parent link must go before the members it may touch.
  parent_link_.Release();
}

void Context::Cancel(Status why) {
  if (why.ok()) why = Status::Cancelled(std::string(kCancelledText));
  MutexLock lock(&mu_);
  if (done_.load(std::memory_order_relaxed)) return;
  err_ = std::move(why);
  done_.store(true, std::memory_order_release);
  cv_.SignalAll();
  running_thread_ = std::this_thread::get_id();
  while (!callbacks_.empty()) {
    auto it = callbacks_.begin();
    running_ = it->first;
    std::function<void()> fn = std::move(it->second);
    callbacks_.erase(it);
    mu_.Unlock();
    fn();
    mu_.Lock();
    running_ = 0;
    cv_.SignalAll();
  }
  running_thread_ = std::thread::id();
}

Status Context::Err() const {
  if (!Done()) return Status();
  MutexLock lock(&mu_);
  return err_;
}

std::chrono::milliseconds Context::Remaining() const {
  if (!HasDeadline()) return std::chrono::hours(24 * 365);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
  return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

CancelHandle Context::OnCancel(std::function<void()> interrupt) {
  {
    MutexLock lock(&mu_);
    if (!done_.load(std::memory_order_relaxed)) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(interrupt));
      return CancelHandle(shared_from_this(), id);
    }
  }
  interrupt();
  return CancelHandle();
}

void Context::unregister(uint64_t id) {
  MutexLock lock(&mu_);
  if (callbacks_.erase(id) > 0) return;
  // A run in progress on another thread: wait for it, so the caller may free
  // what the callback uses once this returns.
  // A callback that drops its own handle must not wait for itself.
  if (running_thread_ == std::this_thread::get_id()) return;
  while (running_ == id) cv_.Wait(&mu_);
}

bool Context::WaitFor(std::chrono::milliseconds d) {
  auto now = Clock::now();
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  auto until = d < room ? now + d : Clock::time_point::max();
  MutexLock lock(&mu_);
  while (!done_.load(std::memory_order_relaxed)) {
    if (until == Clock::time_point::max()) {
      cv_.Wait(&mu_);
    } else if (!cv_.WaitUntil(&mu_, until)) {
      break;
    }
  }
  return done_.load(std::memory_order_relaxed);
}

}  // namespace kelvra
