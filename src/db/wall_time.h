#pragma once

// Date-time texts of the SQL servers read as wall times of the machine's
// local zone, without the per-call time-zone file check of mktime.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvra::db {

// The number written in exactly s[pos, pos+len): decimal digits, with an
// optional leading minus sign.
inline bool ReadFixedDigits(std::string_view s, size_t pos, size_t len, int* v) {
  if (pos + len > s.size() || len == 0) return false;
  const char* p = s.data() + pos;
  const char* end = p + len;
  const bool negative = *p == '-';
  if (negative && ++p == end) return false;
  int n = 0;
  for (; p != end; ++p) {
    const unsigned dgt = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (dgt > 9) return false;
    n = n * 10 + static_cast<int>(dgt);
  }
  *v = negative ? -n : n;
  return true;
}

// The fields of a server's date-time text: "YYYY-MM-DD", then with `clock`
// " HH:MM:SS" and an optional fraction of one to nine digits. Returns the
// length read (what follows is the caller's: a zone, or nothing), or 0 when
// the text does not start that way. Ranges are not checked.
struct WallFields {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  int32_t nanos = 0;
};
size_t ReadWallFields(std::string_view s, bool clock, WallFields* out);

// Seconds since the epoch of the local wall time y-mo-d h:mi:s (mo 1..12), and
// the zone offset in force then. A wall time that a clock change skips or
// repeats resolves as the first offset found. REQUIRES: the zone was loaded
// (tzset) after the last change of TZ.
int64_t localUnixFromWall(int y, int mo, int d, int h, int mi, int s, int32_t* offset_seconds);
// Seconds since the epoch of the UTC wall time y-mo-d h:mi:s.
int64_t unixFromUTCWall(int y, int mo, int d, int h, int mi, int s);
// The local zone offset at an instant.
int32_t localOffsetAt(int64_t unix_seconds);

// The same conversions for many values in a row (the cells of one result
// set): the zone offset is remembered per hour of UTC time. An hour whose
// first and last second have the same offset keeps it throughout (a zone's
// clock changes lie more than an hour apart); the offset of an hour with a
// change in it is looked up for every value. Results equal the functions
// above. One thread at a time; keep one only while the zone stays the same.
class LocalZoneCache {
 public:
  int32_t OffsetAt(int64_t unix_seconds);
  int64_t UnixFromWall(int y, int mo, int d, int h, int mi, int s, int32_t* offset_seconds);

 private:
  struct Entry {
    int64_t hour = INT64_MIN;  // no hour
    int32_t offset = 0;
  };
  std::array<Entry, 64> entries_{};
};

}  // namespace kelvra::db
