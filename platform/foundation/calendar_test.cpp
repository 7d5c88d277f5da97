/*
 * Checks the calendar's conversions under named time zones, including the local times a
 * daylight-saving jump skips, then the hand-moved clock and the device path mapping. The zone and
 * the clock are process-wide, so each test that changes one puts UTC or the system clock back at
 * its end.
 */
#include "platform/foundation/calendar.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/foundation/clock.h"
#include "platform/foundation/device_path.h"

namespace foundation {
namespace {

TEST(Calendar, LocalComponentsFollowTheTimeZone) {
  Calendar::setLocalTimeZone("Asia/Tokyo");
  // Tokyo is nine hours ahead of UTC, so 22:13:20 on the 14th reads 07:13 on the 15th, and
  // converting back must give the same second.
  Date d{1700000000};  // 2023-11-14 22:13:20 UTC
  auto c = Calendar::componentsInLocalTime(d);
  EXPECT_EQ(c.day, 15);
  EXPECT_EQ(c.hour, 7);
  EXPECT_EQ(c.minute, 13);
  EXPECT_EQ(Calendar::dateFromLocalComponents(c), d);
  // mktime turns 25:13 on the 15th into 01:13 on the 16th.
  c.hour = 25;  // normalised into the next day
  auto next = Calendar::componentsInLocalTime(Calendar::dateFromLocalComponents(c));
  EXPECT_EQ(next.day, 16);
  EXPECT_EQ(next.hour, 1);
  Calendar::setLocalTimeZone("UTC");
}

// Berlin's clocks jump from 02:00 to 03:00 on 2024-03-31 (01:00 UTC).
TEST(Calendar, ALocalTimeSkippedByADaylightSavingChangeIsTheMomentOfTheJump) {
  Calendar::setLocalTimeZone("Europe/Berlin");
  const double jump = 1711846800;  // 2024-03-31 01:00:00 UTC
  struct Case {
    int hour, minute, second;
    double date;
    bool skipped;
  } cases[] = {
      {1, 59, 59, jump - 1, false},         // the last second before
      {2, 0, 0, jump, true},                // the first skipped
      {2, 30, 0, jump, true},
      {2, 59, 59, jump, true},              // the last skipped
      {3, 0, 0, jump, false},               // the first after
      {3, 15, 0, jump + 15 * 60, false},
  };
  for (const auto& c : cases) {
    DateComponents d;
    d.year = 2024;
    d.month = 3;
    d.day = 31;
    d.hour = c.hour;
    d.minute = c.minute;
    d.second = c.second;
    // Starts opposite to the expected answer, so a call that leaves it unset fails.
    bool skipped = !c.skipped;
    EXPECT_EQ(Calendar::dateAtOrAfterLocalComponents(d, &skipped).timeIntervalSince1970, c.date)
        << c.hour << ":" << c.minute << ":" << c.second;
    EXPECT_EQ(skipped, c.skipped) << c.hour << ":" << c.minute << ":" << c.second;
  }
  Calendar::setLocalTimeZone("UTC");
}

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  Clock::useManual(1000);
  double mono = Clock::monotonic();
  // useManual starts the monotonic time on a whole second.
  EXPECT_EQ(mono, std::floor(mono));
  EXPECT_EQ(Clock::now(), 1000);
  Clock::advance(2.5);
  EXPECT_EQ(Clock::now(), 1002.5);
  EXPECT_EQ(Clock::monotonic(), mono + 2.5);
  Clock::setWall(10);  // set back: wall only
  EXPECT_EQ(Clock::now(), 10);
  EXPECT_EQ(Clock::monotonic(), mono + 2.5);
  Clock::useSystem();
}

TEST(DevicePath, StaysUnderTheRoot) {
  setenv("WARDVANE_DEVICE_ROOT", "/tmp/root/", 1);
  EXPECT_EQ(devicePath("/var/mobile/Library/x.plist"), "/tmp/root/var/mobile/Library/x.plist");
  // The test expects the .. segments to stop at the root rather than climb out of it.
  EXPECT_EQ(devicePath("/var/../../../etc/passwd"), "/tmp/root/etc/passwd");
  EXPECT_EQ(devicePath("a/./b"), "/tmp/root/a/b");
  unsetenv("WARDVANE_DEVICE_ROOT");
}

}  // namespace
}  // namespace foundation
