#include "db/wall_time.h"

#include <ctime>
#include <mutex>

namespace kelvra::db {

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
  const int64_t wall = unixFromUTCWall(y, mo, d, h, mi, s);
  // The offset at the instant the wall time would be in UTC is right unless a
  // clock change lies in between; one more step settles it.
  int32_t off = localOffsetAt(wall);
  int32_t off2 = localOffsetAt(wall - off);
  if (off2 != off) {
    int32_t off3 = localOffsetAt(wall - off2);
    off = off3 == off2 ? off2 : off;
  }
  *offset_seconds = localOffsetAt(wall - off);
  return wall - off;
}

}  // namespace kelvra::db
