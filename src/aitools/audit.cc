/*
 * Appends audit entries to a file of JSON lines and reads the latest ones back. AppendAudit
 * encodes the entry first and then holds one process-wide lock while it creates the directory,
 * opens the file, checks how it ends and writes. tailAudit takes no lock: it streams the file from
 * its start through a bounded window of raw lines and decodes just those left at the end. The time
 * helpers share one format, so a stamp from AuditTimeNow can be read by ParseRFC3339.
 */
#include "aitools/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>

#include "aitools/audit_internal.h"
#include "core/files.h"
#include "core/mutex.h"
#include "db/wall_time.h"

namespace kelvra::aitools {
namespace {

// The longest line tailAudit accepts, in bytes without its line break.
constexpr size_t kMaxLine = 1 << 20;

// Serialises this process's appends.
Mutex& auditMutex() {
  static Mutex* mu = new Mutex();  // lives as long as the process
  return *mu;
}

}  // namespace

Result<std::string> AuditPath(std::string_view home) {
  KELVRA_ASSIGN_OR_RETURN(std::string dir, KelvraDir(home));
  return dir + "/logs/mcp-audit.jsonl";
}

std::string AuditTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is already taken, so both divisions work on a positive number: -19800 seconds gives
  // '-', 5 hours and 30 minutes, written "-05:30".
  if (off < 0) off = -off;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

bool ParseRFC3339(std::string_view s, std::chrono::system_clock::time_point* out) {
  int y, mo, d, h, mi, sec;
  // Nineteen characters of date and time plus at least one for the zone; testing the size first
  // keeps the fixed indexes below in range.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':') {
    return false;
  }
  // The tests for '-' at the start of each field refuse signed numbers, and a leap second written
  // as 60 is refused too.
  if (!db::ReadFixedDigits(s, 0, 4, &y) || !db::ReadFixedDigits(s, 5, 2, &mo) || !db::ReadFixedDigits(s, 8, 2, &d) ||
      !db::ReadFixedDigits(s, 11, 2, &h) || !db::ReadFixedDigits(s, 14, 2, &mi) ||
      !db::ReadFixedDigits(s, 17, 2, &sec) || y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
      sec > 59 || s[0] == '-' || s[5] == '-' || s[8] == '-' || s[11] == '-' || s[14] == '-' || s[17] == '-') {
    return false;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The first digit is worth 100000000 ns and each later one a tenth of that, so ".25" gives
      // 250000000. Digits after the ninth are read but add nothing.
      if (pos - start < 9) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return false;
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    pos++;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!db::ReadFixedDigits(s, pos + 1, 2, &oh) || !db::ReadFixedDigits(s, pos + 4, 2, &om) || s[pos + 1] == '-' ||
        s[pos + 4] == '-' || oh > 23 || om > 59) {
      return false;
    }
    // Positive east of UTC and subtracted below: 20:00 at +08:00 is 28800 seconds ahead, hence
    // 12:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  // A day beyond the month's end is refused, as a calendar would.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table allows 29 days in February, so only the 29th itself needs the leap-year test.
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return false;
  int64_t secs = db::unixFromUTCWall(y, mo, d, h, mi, sec) - offset;
  // The clock counts nanoseconds in 64 bits: a time before 1678 or after 2261
  // is none it can hold (converting it would overflow).
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count() - 1;
  // The limit lies one second inside the clock's range, which leaves room for the fraction added
  // next. *out is written only after every check has passed.
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return false;
  *out = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
  return true;
}

void AppendAudit(std::string_view home, AuditEntry e) {
  if (e.Time.empty()) e.Time = AuditTimeNow();
  auto path = AuditPath(home);
  if (!path.ok()) return;
  std::string line = json::Encode(e);
  line += '\n';
  // Held until the function returns, so no other thread can append between the look at the last
  // byte and the write that depends on it.
  MutexLock lock(&auditMutex());
  if (!EnsurePrivateDir(path.value().substr(0, path.value().rfind('/'))).ok()) return;
  // Read access is needed for the look at the last byte, and append mode places the write at the
  // end of the file even if another process has extended it.
  int fd = ::open(path.value().c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // A file that ends inside a line (a write that found the disk full, a
  // writer killed mid-line) gets a line break first, so that this entry is
  // not glued to the piece and lost with it.
  struct stat st;
  // Starting as a line break means that an empty file, or one whose end cannot be read, gets no
  // extra break.
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
    line.insert(line.begin(), '\n');
  }
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::vector<AuditEntry> tailAudit(const std::string& path, size_t n) {
  std::vector<AuditEntry> out;
  if (n == 0) return out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::deque<std::string> window;
  std::string pending;
  bool too_long = false;
  char buf[65536];
  auto keep = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    window.push_back(std::move(line));
    // Trimming in batches keeps the dropping rare: with n = 20, the 81st line cuts the window to
    // 40.
    if (window.size() > 4 * n) {
      while (window.size() > 2 * n) window.pop_front();
    }
  };
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    // An interrupted read is tried again; another error ends the loop like the end of the file,
    // and the lines read so far still count.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    size_t start = 0;
    for (size_t i = 0; i < static_cast<size_t>(r); i++) {
      if (buf[i] != '\n') continue;
      // pending may already hold the start of this line from the previous buffer.
      pending.append(buf + start, i - start);
      start = i + 1;
      if (pending.size() > kMaxLine) {
        too_long = true;
        break;
      }
      keep(std::move(pending));
      // A moved-from string has no specified content, so it is emptied before the next line is
      // gathered.
      pending.clear();
    }
    if (too_long) break;
    pending.append(buf + start, static_cast<size_t>(r) - start);
    // Checking the unfinished piece as well stops a file without line breaks from being gathered
    // whole in memory.
    if (pending.size() > kMaxLine) {
      too_long = true;
      break;
    }
  }
  ::close(fd);
  if (!too_long && !pending.empty()) keep(std::move(pending));
  while (window.size() > n) window.pop_front();
  // The window was cut to n before decoding, so lines that fail here make the result shorter and
  // are not replaced by older ones.
  for (const std::string& line : window) {
    auto parsed = json::ParseWhole(line);
    if (!parsed.ok()) continue;
    AuditEntry e;
    if (!json::BindRecord(parsed.value(), std::string(), &e).ok()) continue;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace kelvra::aitools
