#include "db/wall_time.h"

#include <stdlib.h>
#include <time.h>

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
  EXPECT_EQ(off, localOffsetAt(t));
}

}  // namespace
}  // namespace kelvra::db
