/*
 * Keeps the held writes as one JSON list that is read whole, changed in memory and written back
 * whole. Adding and removing do this under an flock on a separate lock file, because the rename
 * that replaces the data file would leave a lock on the old file behind. Loading takes no lock. A
 * list that does not decode stops loading and removing, while adding starts a new one.
 */
#include "aitools/pending.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>

#include "aitools/audit.h"
#include "aitools/json_file.h"
#include "core/fd.h"
#include "core/files.h"
#include "core/format.h"
#include "core/strings.h"

namespace kelvra::aitools {
namespace {

// An exclusive lock on the lock file beside the pending file, held for one
// read-modify-replace: the MCP servers of several clients and the back end
// may change the file at once.
Result<UniqueFd> lockPending(const std::string& dir) {
  std::string path = dir + "/.mcp-pending.lock";
  // O_CLOEXEC matters for the lock: a started program that inherited the descriptor would keep it
  // held after this process closes its own.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Status::Internal("open " + path + ": " + std::strerror(errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Status::Internal("lock " + path + ": " + std::strerror(errno));
  }
  return fd;
}

Result<std::vector<PendingWrite>> readPending(const std::string& path) {
  return LoadJSONList<PendingWrite>(path, "mcp-pending.json");
}

Status writePending(const std::string& path, const std::vector<PendingWrite>& list) {
  return WritePrivateFile(path, json::Encode(list, 2) + "\n", ".mcp-pending-*.json");
}

}  // namespace

Result<std::string> PendingWritesPath(std::string_view home) {
  KELVRA_ASSIGN_OR_RETURN(std::string dir, KelvraDir(home));
  return dir + "/mcp-pending.json";
}

Result<std::vector<PendingWrite>> LoadPendingWrites(std::string_view home) {
  KELVRA_ASSIGN_OR_RETURN(std::string path, PendingWritesPath(home));
  return readPending(path);
}

Status AddPendingWrite(std::string_view home, PendingWrite w) {
  if (w.Time.empty()) w.Time = AuditTimeNow();
  KELVRA_ASSIGN_OR_RETURN(std::string dir, KelvraDir(home));
  KELVRA_RETURN_IF_ERROR(EnsurePrivateDir(dir));
  KELVRA_ASSIGN_OR_RETURN(UniqueFd lock, lockPending(dir));
  const std::string path = dir + "/mcp-pending.json";
  auto old = readPending(path);
  std::vector<PendingWrite> list;
  if (old.ok()) {
    for (PendingWrite& e : old.value()) {
      if (!EqualFoldASCII(e.ConfirmBind, w.ConfirmBind)) list.push_back(std::move(e));
    }
  }
  list.push_back(std::move(w));
  // Runs after the push, so the new entry is never the one dropped: 20 old entries plus one make
  // 21, and the oldest goes.
  if (list.size() > kMaxPendingWrites) list.erase(list.begin(), list.end() - kMaxPendingWrites);
  return writePending(path, list);
}

Result<int> RemovePendingWrite(std::string_view home, std::string_view bind) {
  KELVRA_ASSIGN_OR_RETURN(std::string dir, KelvraDir(home));
  const std::string path = dir + "/mcp-pending.json";
  const std::string want(TrimSpace(bind));
  if (want.empty()) return 0;
  KELVRA_ASSIGN_OR_RETURN(std::vector<PendingWrite> list, readPending(path));
  if (list.empty()) return 0;
  // The read above only spares an empty or missing file the lock, which needs the directory to
  // exist. Another process may have changed the list since, so it is read again once the lock is
  // held.
  KELVRA_ASSIGN_OR_RETURN(UniqueFd lock, lockPending(dir));
  KELVRA_ASSIGN_OR_RETURN(list, readPending(path));
  std::vector<PendingWrite> kept;
  for (PendingWrite& e : list) {
    if (!EqualFoldASCII(e.ConfirmBind, want)) kept.push_back(std::move(e));
  }
  int removed = static_cast<int>(list.size() - kept.size());
  if (removed == 0) return 0;
  KELVRA_RETURN_IF_ERROR(writePending(path, kept));
  return removed;
}

}  // namespace kelvra::aitools
