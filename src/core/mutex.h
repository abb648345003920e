#pragma once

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

namespace kelvra {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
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
