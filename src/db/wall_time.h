#pragma once

// Date-time texts of the SQL servers read as wall times of the machine's
// local zone, without the per-call time-zone file check of mktime.

#include <cstdint>

namespace kelvra::db {

// Seconds since the epoch of the local wall time y-mo-d h:mi:s (mo 1..12), and
// the zone offset in force then. A wall time that a clock change skips or
// repeats resolves as the first offset found. REQUIRES: the zone was loaded
// (tzset) after the last change of TZ.
int64_t localUnixFromWall(int y, int mo, int d, int h, int mi, int s, int32_t* offset_seconds);
// Seconds since the epoch of the UTC wall time y-mo-d h:mi:s.
int64_t unixFromUTCWall(int y, int mo, int d, int h, int mi, int s);
// The local zone offset at an instant.
int32_t localOffsetAt(int64_t unix_seconds);

}  // namespace kelvra::db
