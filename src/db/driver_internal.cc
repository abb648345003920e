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

Result<std::vector<std::string>> firstColumn(Context& ctx, Pool& pool, std::string_view sql) {
  KELVRA_ASSIGN_OR_RETURN(RowSet rs, pool.Query(ctx, sql));
  std::vector<std::string> out;
  out.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    if (!row.empty()) out.push_back(cellText(row[0]));
  }
  return out;
}

bool idleSocketEnded(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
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

void StatementStopper::Finish() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

void StatementStopper::Stop(bool ask, std::chrono::milliseconds grace) {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ || finished_) return;
  started_ = true;
  asked_ = ask && ask_ != nullptr;
  thread_ = std::thread([this, ask, grace] {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    const bool delivered = ask && ask_ && ask_(deadline);
    std::unique_lock<std::mutex> lock(mu_);
    confirmed_ = delivered;
    // A request that could not be sent leaves nothing to wait for.
    if (delivered || !ask) cv_.wait_until(lock, deadline, [this] { return finished_; });
    if (!finished_ && fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      shut_ = true;
    }
  });
}

bool StatementStopper::Spoiled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shut_ || (asked_ && !confirmed_);
}

}  // namespace kelvra::db
