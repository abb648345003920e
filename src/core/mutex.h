#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// Clang thread-safety annotations; no-ops elsewhere.
#if defined(__clang__)
#define KELVRA_TSA(x) __attribute__((x))
#else
#define KELVRA_TSA(x)
#endif

#define CAPABILITY(x) KELVRA_TSA(capability(x))
#define SCOPED_CAPABILITY KELVRA_TSA(scoped_lockable)
#define GUARDED_BY(x) KELVRA_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) KELVRA_TSA(pt_guarded_by(x))
#define ACQUIRE(...) KELVRA_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KELVRA_TSA(release_capability(__VA_ARGS__))
#define EXCLUSIVE_LOCKS_REQUIRED(...) KELVRA_TSA(exclusive_locks_required(__VA_ARGS__))
#define LOCKS_EXCLUDED(...) KELVRA_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) KELVRA_TSA(acquired_before(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KELVRA_TSA(no_thread_safety_analysis)
#define ASSERT_CAPABILITY(x) KELVRA_TSA(assert_capability(x))

namespace kelvra {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds the lock (a ...Locked helper
  // reached through a path it cannot follow); checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// A condition variable over a Mutex, so that waits are under the analysis:
// every wait requires the mutex, which is released while waiting and held
// again on return. Waits may return early (spurious wake-ups): callers check
// their condition in a loop.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex* mu) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False once `deadline` has passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex* mu, const std::chrono::time_point<Clock, Duration>& deadline) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    bool in_time = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return in_time;
  }
  // False once `d` has passed.
  template <typename Rep, typename Period>
  bool WaitFor(Mutex* mu, const std::chrono::duration<Rep, Period>& d) EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + d);
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

}  // namespace kelvra
