#include "db/driver_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "core/fd.h"
#include "core/format.h"

#include "db/pool.h"

namespace kelvra::db {

Result<std::vector<std::string>> firstColumn(Context& ctx, Pool& pool, std::string_view sql,
                                             std::span<const std::string> params) {
  KELVRA_ASSIGN_OR_RETURN(RowSet rs, pool.Query(ctx, sql, params));
  std::vector<std::string> out;
  out.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    if (!row.empty()) out.push_back(cellText(row[0]));
  }
  return out;
}

Result<StatementOutcome> readOnlyRun(Context& ctx, SqlConnection& conn, const std::function<Status()>& begin,
                                     const std::function<Status(Context& own)>& end,
                                     const std::function<Result<StatementOutcome>()>& statement, bool* healthy) {
  KELVRA_RETURN_IF_ERROR(begin());
  Result<StatementOutcome> out = statement();
  if (conn.Healthy()) {
    auto own = Context::Background();
    if (!end(*own).ok()) *healthy = false;
  }
  return out;
}

// Families without a read-only mode cannot promise that a statement does not write.
Result<StatementOutcome> SqlConnection::RunReadOnly(Context&, std::string_view, RowSink*) {
  return Status::Unavailable("该数据库不支持只读执行");
}

std::string percentEncode(std::string_view s, std::string_view keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '.' || c == '~' || (c != 0 && keep.find(ch) != std::string_view::npos);
    if (plain) {
      out.push_back(ch);
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

CancelEvent::CancelEvent(Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) {
    err_ = errno;
    return;
  }
  stop_ = ctx.OnCancel([fd = fd_] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
}

CancelEvent::~CancelEvent() {
  stop_.Release();  // no callback writes to a closed descriptor
  if (fd_ >= 0) ::close(fd_);
}

Status CancelEvent::error() const { return Status::Internal(Fmt("eventfd: %s", {std::strerror(err_)})); }

std::function<void()> socketCut(int fd) {
  if (fd < 0) return [] {};
  auto own = std::make_shared<UniqueFd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  return [own] {
    if (own->valid()) ::shutdown(own->get(), SHUT_RDWR);
  };
}

StatementStopper::StatementStopper(int fd, Ask ask) : cut_(socketCut(fd)), ask_(std::move(ask)) {}

void StatementStopper::Finish() {
  MutexLock lock(&mu_);
  finished_ = true;
  cv_.SignalAll();
  while (running_) cv_.Wait(&mu_);
}

void StatementStopper::Stop(bool ask, std::chrono::milliseconds grace) {
  MutexLock lock(&mu_);
  if (started_ || finished_) return;
  started_ = true;
  running_ = true;
  asked_ = ask && ask_ != nullptr;
  RunInBackground([this, ask, grace] {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    const bool delivered = ask && ask_ && ask_(deadline);
    MutexLock l(&mu_);
    confirmed_ = delivered;
    // A request that could not be sent leaves nothing to wait for.
    if (delivered || !ask) {
      while (!finished_ && cv_.WaitUntil(&mu_, deadline)) {
      }
    }
    if (!finished_ && cut_) {
      cut_();
      cut_done_ = true;
    }
    running_ = false;
    cv_.SignalAll();
  });
}

bool StatementStopper::Spoiled() const {
  MutexLock lock(&mu_);
  return cut_done_ || (asked_ && !confirmed_);
}

namespace {

// The threads of RunInBackground: never destroyed, so that a task may still
// run while the process exits.
class BackgroundThreads {
 public:
  static BackgroundThreads& Get() {
    static BackgroundThreads* t = new BackgroundThreads();
    return *t;
  }

  void Post(std::function<void()> fn) LOCKS_EXCLUDED(mu_) {
    MutexLock lock(&mu_);
    tasks_.push_back(std::move(fn));
    if (tasks_.size() > idle_) {
      std::thread([this] {
        // Below the requests' threads: what runs here must not slow an
        // answer down on a busy machine.
        [[maybe_unused]] int ignored = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNice);
        loop();
      }).detach();
    } else {
      cv_.Signal();
    }
  }

 private:
  // Idle threads kept for the next tasks; more end once idle.
  static constexpr size_t kKeepIdle = 8;
  static constexpr int kNice = 10;

  void loop() LOCKS_EXCLUDED(mu_) {
    mu_.Lock();
    for (;;) {
      if (tasks_.empty()) {
        if (idle_ >= kKeepIdle) break;
        ++idle_;
        cv_.Wait(&mu_);
        --idle_;
        continue;
      }
      std::function<void()> fn = std::move(tasks_.front());
      tasks_.pop_front();
      mu_.Unlock();
      fn();
      fn = nullptr;  // what the task holds goes before the next one starts
      mu_.Lock();
    }
    mu_.Unlock();
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
};

}  // namespace

void RunInBackground(std::function<void()> fn) { BackgroundThreads::Get().Post(std::move(fn)); }

Status ClientConnection::ensureLive(Context& ctx) {
  if (!ended()) return Status();
  healthy_ = false;  // until a new connection replaces it
  KELVRA_RETURN_IF_ERROR(reconnect(ctx));
  healthy_ = true;
  return Status();
}

Result<StatementOutcome> ClientConnection::guarded(
    Context& ctx, const std::function<Result<StatementOutcome>(StatementStopper&)>& statement) {
  if (ctx.Done()) return ctx.Err();
  FinishTail();  // a caller holding the connection itself runs the rest of the last statement first
  KELVRA_RETURN_IF_ERROR(ensureLive(ctx));
  Stop how = stopFor();
  auto stopper = std::make_unique<StatementStopper>(std::move(how.cut), std::move(how.ask));
  Result<StatementOutcome> out = StatementOutcome{};
  {
    // Released before the stopper waits for its work: no callback runs
    // past this block.
    CancelHandle stop = ctx.OnCancel([s = stopper.get()] { s->Stop(); });
    out = statement(*stopper);
  }
  if (deferred_) {
    tail_ = std::make_unique<Tail>(Tail{std::move(stopper), std::move(deferred_), deferred_ask_});
    deferred_ = nullptr;
  } else {
    stopper->Finish();
    if (stopper->Spoiled()) healthy_ = false;
  }
  if (ctx.Done()) {
    // A stop that arrives late would hit the next statement, and a stopped
    // read leaves the stream in an unknown place.
    healthy_ = false;
    return ctx.Err();
  }
  return out;
}

void ClientConnection::deferRest(std::function<void()> rest, bool ask) {
  deferred_ = std::move(rest);
  deferred_ask_ = ask;
}

void ClientConnection::FinishTail() {
  if (!tail_) return;
  std::unique_ptr<Tail> t = std::move(tail_);
  t->stopper->Stop(t->ask);
  t->rest();
  t->stopper->Finish();
  if (t->stopper->Spoiled()) healthy_ = false;
}

}  // namespace kelvra::db
