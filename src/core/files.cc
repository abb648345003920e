/*
 * Reads and writes files and directories meant for one user, and finds where they live. Writing
 * goes through a temporary file that is renamed over the target, so a reader sees the old content
 * or the new, not a part. Private reading opens first and then checks the open descriptor,
 * accepting only what the writer produces: a regular file of this user with mode exactly 0600.
 * System errors pass through pathError, which picks the status code from errno, so errno must be
 * saved before any cleanup call can change it.
 */
#include "core/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace kelvra {
namespace {

// "<op> <path>: <reason>", the reason in lower case as the system reports it.
Status pathError(const char* op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  std::string msg = std::string(op) + " " + path + ": " + reason;
  if (err == ENOENT) return Status::NotFound(std::move(msg));
  if (err == EACCES || err == EPERM) return Status::PermissionDenied(std::move(msg));
  return Status::Internal(std::move(msg));
}

// The directory part as a path that can be opened: "conf" gives ".", "/conf" gives "/" and
// "/a/conf" gives "/a".
std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// A directory that already exists is accepted with whatever mode it has; only those created here
// get 0700.
Status EnsurePrivateDir(const std::string& dir) {
  if (dir.empty()) return Status::InvalidArgument("mkdir : no such file or directory");
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status();
    return pathError("mkdir", dir, ENOTDIR);
  }
  // Create the parents first, then this one.
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') end--;
  // The search starts before any trailing slashes: "/a/b/" finds the slash at 2 and recurses on
  // "/a". A slash at 0 means the parent is the root, which needs no creating.
  size_t slash = dir.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    KELVRA_RETURN_IF_ERROR(EnsurePrivateDir(dir.substr(0, slash)));
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Another process may have created it since the stat above; a directory there is as good as
    // our own.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status();
    return pathError("mkdir", dir, err);
  }
  // The process umask may have taken bits away; 0700 is what is wanted.
  if (::chmod(dir.c_str(), 0700) != 0) return pathError("chmod", dir, errno);
  return Status();
}

// The pattern's first '*' marks the random part; without a pattern, "/a/conf" is written as
// "/a/.conf.tmp-XXXXXX" with the X's replaced. A slash in the pattern is refused because the
// temporary file must share the target's directory, which keeps the rename within one file system.
Status WritePrivateFile(const std::string& path, std::string_view data, std::string_view temp_pattern) {
  std::string dir = dirOf(path);
  std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  std::string pattern = temp_pattern.empty() ? "." + base + ".tmp-*" : std::string(temp_pattern);
  size_t star = pattern.find('*');
  if (star == std::string::npos || pattern.find('/') != std::string::npos) {
    return Status::InvalidArgument("invalid temporary file pattern: " + pattern);
  }
  const std::string prefix = (dir == "/" ? std::string("/") : dir + "/") + pattern.substr(0, star);
  const std::string suffix = pattern.substr(star + 1);
  std::string tmpl = prefix + "XXXXXX" + suffix;
  int fd = ::mkostemps(tmpl.data(), static_cast<int>(suffix.size()), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) return pathError("open", tmpl, errno);
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return pathError(op, op[0] == 'r' ? path : tmpl, err);
  };
  // The umask may have cleared bits at creation, and ReadPrivateFile refuses anything but exactly
  // 0600.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
    off += static_cast<size_t>(w);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return pathError("close", tmpl, err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return pathError("rename", path, err);
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Status();
}

std::string UserHome(std::string_view home_env) {
  if (!home_env.empty()) return std::string(home_env);
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // The strings of the entry lie in buf, so the path is copied out on return. An entry too large
  // for buf makes the call fail, and the home then counts as unknown.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

Result<std::string> KelvraDir(std::string_view home) {
  if (home.empty()) return Status::NotFound("$HOME is not defined");
  std::string dir(home);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // The root is the one path that keeps its slash, so it is handled apart to avoid "//.kelvra".
  return dir == "/" ? std::string("/.kelvra") : dir + "/.kelvra";
}

namespace {

// Reads the rest of an open file and closes it.
Result<std::string> readOpen(int fd, const std::string& path, const struct stat& st) {
  std::string out;
  // The size is only a hint for the allocation; reading goes on to the end of the file whatever it
  // says.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return pathError("read", path, err);
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  return out;
}

// Why a file is not private to this user; empty when it is.
std::string notPrivate(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "是符号链接";
  if (!S_ISREG(st.st_mode)) return "不是普通文件";
  if (st.st_uid != ::geteuid()) return "属于用户 " + std::to_string(st.st_uid);
  // The mask takes in the setuid, setgid and sticky bits, and the match is exact: 0644 is refused,
  // but so is the stricter 0400.
  if ((st.st_mode & 07777) != 0600) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("权限为 ") + mode;
  }
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  struct stat st {};
  // Opening a directory for reading succeeds, so it is caught here, before the first read.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return pathError("read", path, EISDIR);
  }
  return readOpen(fd, path, st);
}

Result<std::string> ReadPrivateFile(const std::string& path) {
  // O_NONBLOCK: a FIFO planted there must not hold the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0) {
    int err = errno;
    // A missing file stays NotFound, so callers can tell it from one that is refused.
    if (err == ENOENT) return pathError("open", path, err);
    // Not opened (a link, no right to read it): refused for what the entry is.
    if (::lstat(path.c_str(), &st) == 0) {
      if (std::string why = notPrivate(st); !why.empty()) return Status::PermissionDenied(why);
    }
    // A private file that cannot be opened just now is unreadable, not refused.
    return Status::Internal(pathError("open", path, err).message());
  }
  // Checking the descriptor rather than the path ensures that the file judged is the one read.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return pathError("stat", path, err);
  }
  if (std::string why = notPrivate(st); !why.empty()) {
    ::close(fd);
    return Status::PermissionDenied(why);
  }
  return readOpen(fd, path, st);
}

Status RestrictOwnDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Status();
  // Links, other users' directories and non-directories are left alone and still give OK, as does
  // a missing path, so OK does not mean that the directory is private.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) == 0700) return Status();
  if (::chmod(dir.c_str(), 0700) != 0) return pathError("chmod", dir, errno);
  return Status();
}

}  // namespace kelvra
