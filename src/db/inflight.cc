/*
 * Lets one request stop another by its id. withExecControl derives a context, registers a function
 * that cancels it, and returns both with an ExecCleanup that undoes the registration. The table is
 * reached through a raw pointer, so it must outlive each cleanup that still refers to it.
 */
#include "db/inflight.h"

#include <chrono>

namespace kelvra::db {

void Inflight::Register(const std::string& id, std::function<void()> cancel) {
  if (id.empty() || !cancel) return;
  MutexLock lock(&mu_);
  entries_[id] = std::move(cancel);
}

void Inflight::Unregister(const std::string& id) {
  std::function<void()> old;  // destroyed outside the lock
  // Locals are destroyed in reverse order, so declaring the lock after `old` releases the mutex
  // first.
  MutexLock lock(&mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  old = std::move(it->second);
  entries_.erase(it);
}

bool Inflight::Cancel(const std::string& id) {
  std::function<void()> fn;
  {
    MutexLock lock(&mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    // Taking the function out under the lock means that one registration is called at most once,
    // even if two cancels race.
    fn = std::move(it->second);
    entries_.erase(it);
  }
  fn();
  return true;
}

size_t Inflight::size() const {
  MutexLock lock(&mu_);
  return entries_.size();
}

ExecCleanup::ExecCleanup(ExecCleanup&& o) noexcept
    : table_(o.table_), id_(std::move(o.id_)), ctx_(std::move(o.ctx_)) {
  o.table_ = nullptr;
}

ExecCleanup& ExecCleanup::operator=(ExecCleanup&& o) noexcept {
  if (this != &o) {
    Run();
    table_ = o.table_;
    id_ = std::move(o.id_);
    ctx_ = std::move(o.ctx_);
    o.table_ = nullptr;
  }
  return *this;
}

// Clearing table_ and ctx_ makes a repeated call, or one on a moved-from object, do nothing.
void ExecCleanup::Run() {
  if (table_ && !id_.empty()) table_->Unregister(id_);
  table_ = nullptr;
  if (ctx_) ctx_->Cancel();
  ctx_.reset();
}

ExecControl withExecControl(Inflight& table, const std::shared_ptr<Context>& parent, const ConnReq& req) {
  std::chrono::milliseconds timeout(req.TimeoutMs > 0 ? req.TimeoutMs : 0);
  std::shared_ptr<Context> ctx = Context::Child(parent, timeout);
  if (!req.RequestID.empty()) {
    // A weak pointer keeps the table entry from prolonging the context's life; a late cancel then
    // finds nothing to do.
    std::weak_ptr<Context> weak = ctx;
    table.Register(req.RequestID, [weak] {
      if (auto c = weak.lock()) c->Cancel();
    });
  }
  return ExecControl{ctx, ExecCleanup(&table, req.RequestID, ctx)};
}

}  // namespace kelvra::db
