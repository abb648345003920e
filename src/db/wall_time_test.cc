/*
 * Checks the date-time text reader and the conversions between local wall times and Unix seconds.
 * The zone tests set TZ and call tzset first, because the conversions load the zone just once
 * themselves and then rely on the caller to reload it. The direct functions are checked first and
 * then serve as the reference for the cached ones.
 */
#include "db/wall_time.h"

#include <stdlib.h>
#include <time.h>

#include <tuple>

#include "gtest/gtest.h"

namespace kelvra::db {
namespace {

class WallTime : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  static void zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
};

TEST_F(WallTime, ReadsWallTimesInTheLocalZone) {
  // POSIX TZ strings count hours west of UTC, so -8 lies eight hours east of it.
  zone("<+08>-8");
  int32_t off = 0;
  EXPECT_EQ(localUnixFromWall(2024, 1, 2, 3, 4, 5, &off), 1704135845);  // 2024-01-01T19:04:05Z
  EXPECT_EQ(off, 8 * 3600);
  EXPECT_EQ(localUnixFromWall(1, 1, 1, 0, 0, 0, &off), -62135596800 - 8 * 3600);
  EXPECT_EQ(unixFromUTCWall(1970, 1, 1, 0, 0, 0), 0);
  EXPECT_EQ(unixFromUTCWall(2000, 2, 29, 12, 0, 0), 951825600);
}

TEST_F(WallTime, FollowsDaylightSavingTime) {
  zone("CET-1CEST,M3.5.0,M10.5.0/3");
  int32_t off = 0;
  EXPECT_EQ(localUnixFromWall(2024, 7, 1, 12, 0, 0, &off), unixFromUTCWall(2024, 7, 1, 10, 0, 0));
  EXPECT_EQ(off, 7200);
  EXPECT_EQ(localUnixFromWall(2024, 12, 1, 12, 0, 0, &off), unixFromUTCWall(2024, 12, 1, 11, 0, 0));
  EXPECT_EQ(off, 3600);
  // 02:30 on 2024-03-31 does not exist: the offset reported is the one in force.
  int64_t t = localUnixFromWall(2024, 3, 31, 2, 30, 0, &off);
  // Clocks go from 02:00 to 03:00 at 01:00Z. Read as UTC, 02:30 gives offset 7200; stepping back
  // to 00:30Z gives 3600, and 01:30Z gives 7200 again. The two disagree, so 7200 is used: t is
  // 00:30Z, where the offset in force and reported is 3600.
  EXPECT_EQ(off, localOffsetAt(t));
}

TEST_F(WallTime, CachedConversionsEqualTheDirectOnes) {
  // Whole-hour and half-hour clock changes, changes at odd minutes of UTC,
  // a fixed zone and UTC.
  for (const char* tz : {"CET-1CEST,M3.5.0,M10.5.0/3", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
                         "<-0345>3:45<-0215>2:15,M3.2.0/1:17,M11.1.0/0:43", "<+08>-8", "UTC0"}) {
    zone(tz);
    // Entries are keyed by hour alone, so a cache kept across zones would return the previous
    // zone's offsets.
    LocalZoneCache cache;
    // 2024-03-01 .. 2024-04-15 and 2024-09-25 .. 2024-11-10, every 7 minutes 13 seconds.
    for (int64_t start : {int64_t{1709251200}, int64_t{1727222400}}) {
      // This gives eight or nine samples per UTC hour, and 46 days are 1104 hours for 64 slots, so
      // both hits and replaced entries are exercised.
      for (int64_t t = start; t < start + 46 * 86400; t += 433) {
        ASSERT_EQ(cache.OffsetAt(t), localOffsetAt(t)) << tz << " at " << t;
      }
    }
    for (int mo : {3, 4, 10, 11}) {
      // The days include April 7 and March 10, when the second and third zones change, so repeated
      // and skipped wall times are compared too.
      for (int d = 1; d <= 30; d += 3) {
        for (int h = 0; h < 24; ++h) {
          for (int mi = 0; mi < 60; mi += 13) {
            int32_t want_off = 0, got_off = 0;
            int64_t want = localUnixFromWall(2024, mo, d, h, mi, 7, &want_off);
            ASSERT_EQ(cache.UnixFromWall(2024, mo, d, h, mi, 7, &got_off), want) << tz;
            ASSERT_EQ(got_off, want_off) << tz;
          }
        }
      }
    }
    int32_t off = 0;
    EXPECT_EQ(cache.UnixFromWall(1, 1, 1, 0, 0, 0, &off), localUnixFromWall(1, 1, 1, 0, 0, 0, &off)) << tz;
    EXPECT_EQ(cache.OffsetAt(-62135596800), localOffsetAt(-62135596800)) << tz;
  }
}

TEST(WallFields, ReadsTheServersDateTimeForms) {
  struct Case {
    const char* text;
    bool clock;
    size_t want_len;  // 0: refused
    WallFields want;
  };
  const Case cases[] = {
      {"2024-01-02", false, 10, {2024, 1, 2, 0, 0, 0, 0}},
      {"2024-01-02 03:04:05", true, 19, {2024, 1, 2, 3, 4, 5, 0}},
      {"2024-01-02 03:04:05.123", true, 23, {2024, 1, 2, 3, 4, 5, 123000000}},
      {"2024-01-02 03:04:05.123456789", true, 29, {2024, 1, 2, 3, 4, 5, 123456789}},
      {"2024-01-02 03:04:05.5+08:30", true, 21, {2024, 1, 2, 3, 4, 5, 500000000}},  // the zone is the caller's
      {"0000-00-00 00:00:00", true, 19, {0, 0, 0, 0, 0, 0, 0}},
      {"2024-01-02 03:04:05.1234567890", true, 0, {}},  // ten fraction digits
      {"2024-01-02 03:04:05.", true, 0, {}},
      {"2024-01-02", true, 0, {}},
      {"2024-01-02T03:04:05", true, 0, {}},
      {"2024-1-02", false, 0, {}},
      {"", false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WallFields f;
    size_t n = ReadWallFields(c.text, c.clock, &f);
    EXPECT_EQ(n, c.want_len);
    // A refused text leaves the output unwritten, so there is nothing to compare.
    if (n == 0) continue;
    EXPECT_EQ(std::tie(f.y, f.mo, f.d, f.h, f.mi, f.s, f.nanos),
              std::tie(c.want.y, c.want.mo, c.want.d, c.want.h, c.want.mi, c.want.s, c.want.nanos));
  }
}

}  // namespace
}  // namespace kelvra::db
