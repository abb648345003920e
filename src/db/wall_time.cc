#include "db/wall_time.h"

#include <ctime>
#include <mutex>

namespace kelvra::db {

size_t ReadWallFields(std::string_view s, bool clock, WallFields* out) {
  WallFields f;
  if (s.size() < 10 || s[4] != '-' || s[7] != '-' || !ReadFixedDigits(s, 0, 4, &f.y) ||
      !ReadFixedDigits(s, 5, 2, &f.mo) || !ReadFixedDigits(s, 8, 2, &f.d)) {
    return 0;
  }
  size_t pos = 10;
  if (clock) {
    if (s.size() < 19 || s[10] != ' ' || s[13] != ':' || s[16] != ':' || !ReadFixedDigits(s, 11, 2, &f.h) ||
        !ReadFixedDigits(s, 14, 2, &f.mi) || !ReadFixedDigits(s, 17, 2, &f.s)) {
      return 0;
    }
    pos = 19;
    if (pos < s.size() && s[pos] == '.') {
      int scale = 100000000;
      const size_t start = ++pos;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        if (scale == 0) return 0;
        f.nanos += (s[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) return 0;
    }
  }
  *out = f;
  return pos;
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void loadZoneOnce() {
  static std::once_flag once;
  std::call_once(once, [] { tzset(); });
}

// The wall time (seconds of the UTC wall y-mo-d h:mi:s) read in the local
// zone: the offset at the instant the wall time would be in UTC is right
// unless a clock change lies in between; one more step settles it.
template <class OffsetAt>
int64_t fromWall(int64_t wall, OffsetAt&& offsetAt, int32_t* offset_seconds) {
  int32_t off = offsetAt(wall);
  int32_t off2 = offsetAt(wall - off);
  if (off2 != off) {
    int32_t off3 = offsetAt(wall - off2);
    off = off3 == off2 ? off2 : off;
  }
  *offset_seconds = offsetAt(wall - off);
  return wall - off;
}

}  // namespace

int32_t localOffsetAt(int64_t unix_seconds) {
  loadZoneOnce();
  // localtime_r, unlike mktime and localtime, does not look at the zone file
  // again on every call.
  time_t t = static_cast<time_t>(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

int64_t unixFromUTCWall(int y, int mo, int d, int h, int mi, int s) {
  return daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + int64_t{h} * 3600 +
         int64_t{mi} * 60 + s;
}

int64_t localUnixFromWall(int y, int mo, int d, int h, int mi, int s, int32_t* offset_seconds) {
  return fromWall(unixFromUTCWall(y, mo, d, h, mi, s), localOffsetAt, offset_seconds);
}

int32_t LocalZoneCache::OffsetAt(int64_t unix_seconds) {
  constexpr int64_t kCachedRange = int64_t{1} << 53;  // far beyond every date the drivers read
  if (unix_seconds > kCachedRange || unix_seconds < -kCachedRange) return localOffsetAt(unix_seconds);
  const int64_t hour = unix_seconds >= 0 ? unix_seconds / 3600 : -((-(unix_seconds + 1)) / 3600) - 1;
  Entry& e = entries_[static_cast<uint64_t>(hour) % entries_.size()];
  if (e.hour == hour) return e.offset;
  const int32_t first = localOffsetAt(hour * 3600);
  const int32_t last = localOffsetAt(hour * 3600 + 3599);
  if (first != last) return localOffsetAt(unix_seconds);
  e.hour = hour;
  e.offset = first;
  return first;
}

int64_t LocalZoneCache::UnixFromWall(int y, int mo, int d, int h, int mi, int s, int32_t* offset_seconds) {
  return fromWall(
      unixFromUTCWall(y, mo, d, h, mi, s), [this](int64_t t) { return OffsetAt(t); }, offset_seconds);
}

}  // namespace kelvra::db
