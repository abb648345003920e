#pragma once

// Running exec and explain requests by the id their client chose, so that a
// cancel request can stop them.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/mutex.h"
#include "db/types.h"

namespace kelvra::db {

class Inflight {
 public:
  // Stores `cancel` under id, replacing (without calling) an earlier one. An
  // empty id or function is ignored.
  void Register(const std::string& id, std::function<void()> cancel) LOCKS_EXCLUDED(mu_);
  void Unregister(const std::string& id) LOCKS_EXCLUDED(mu_);
  // Removes the entry and calls its function outside the lock; whether one was found.
  bool Cancel(const std::string& id) LOCKS_EXCLUDED(mu_);
  size_t size() const LOCKS_EXCLUDED(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::function<void()>> entries_ GUARDED_BY(mu_);
};

// Ends an execution's control: unregisters the request id, then cancels the
// derived context. Runs once, at the latest when destroyed.
class ExecCleanup {
 public:
  ExecCleanup() = default;
  ExecCleanup(Inflight* table, std::string id, std::shared_ptr<Context> ctx)
      : table_(table), id_(std::move(id)), ctx_(std::move(ctx)) {}
  ExecCleanup(ExecCleanup&& o) noexcept;
  ExecCleanup& operator=(ExecCleanup&& o) noexcept;
  ExecCleanup(const ExecCleanup&) = delete;
  ExecCleanup& operator=(const ExecCleanup&) = delete;
  ~ExecCleanup() { Run(); }
  void Run();

 private:
  Inflight* table_ = nullptr;
  std::string id_;
  std::shared_ptr<Context> ctx_;
};

struct ExecControl {
  std::shared_ptr<Context> ctx;  // the execution's context
  ExecCleanup cleanup;
};

// The execution context of a request: a child of `parent` that expires after
// timeoutMs (when positive) and, with a requestId, is registered for cancel.
ExecControl withExecControl(Inflight& table, const std::shared_ptr<Context>& parent, const ConnReq& req);

}  // namespace kelvra::db
