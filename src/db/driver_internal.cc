#include "db/driver_internal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
                                     std::string_view end, const std::function<Result<StatementOutcome>()>& statement,
                                     bool* healthy) {
  KELVRA_RETURN_IF_ERROR(begin());
  Result<StatementOutcome> out = statement();
  if (conn.Healthy()) {
    auto own = Context::Background();
    if (!conn.Run(*own, end, {}, nullptr).ok()) *healthy = false;
  }
  return out;
}

// Families without a read-only mode cannot promise that a statement does not write.
Result<StatementOutcome> SqlConnection::RunReadOnly(Context&, std::string_view, RowSink*) {
  return Status::Unavailable("该数据库不支持只读执行");
}

bool idleSocketEnded(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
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

StatementStopper::StatementStopper(int fd, Ask ask)
    : cut_([fd] {
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      }),
      ask_(std::move(ask)) {}

void StatementStopper::Finish() {
  std::thread t;
  {
    MutexLock lock(&mu_);
    finished_ = true;
    t = std::move(thread_);
  }
  cv_.SignalAll();
  if (t.joinable()) t.join();
}

void StatementStopper::Stop(bool ask, std::chrono::milliseconds grace) {
  MutexLock lock(&mu_);
  if (started_ || finished_) return;
  started_ = true;
  asked_ = ask && ask_ != nullptr;
  thread_ = std::thread([this, ask, grace] {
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
  });
}

bool StatementStopper::Spoiled() const {
  MutexLock lock(&mu_);
  return cut_done_ || (asked_ && !confirmed_);
}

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
  KELVRA_RETURN_IF_ERROR(ensureLive(ctx));
  Stop how = stopFor();
  StatementStopper stopper(std::move(how.cut), std::move(how.ask));
  Result<StatementOutcome> out = StatementOutcome{};
  {
    // Released before the stopper waits for its thread: no callback runs
    // past this block.
    CancelHandle stop = ctx.OnCancel([&stopper] { stopper.Stop(); });
    out = statement(stopper);
  }
  stopper.Finish();
  if (stopper.Spoiled()) healthy_ = false;
  if (ctx.Done()) {
    // A stop that arrives late would hit the next statement, and a stopped
    // read leaves the stream in an unknown place.
    healthy_ = false;
    return ctx.Err();
  }
  return out;
}

}  // namespace kelvra::db
