#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <atomic>

#include "TimeZoneScope.h"

namespace nyx {
namespace {

std::atomic<uint64_t> gTicks{5000};
uint64_t TestTicks() { return gTicks.load(); }

// Under a replaced source the wall time starts where the test names it (or
// at the real time) and moves only with the source; the system's clocks come
// back when the guard goes, nested guards restoring in order.
TEST(Clock, TheWallTimeMovesWithAReplacedSource) {
  const int64_t realBefore = CurrentUnixMs();
  {
    gTicks = 5000;
    TnyxScopedTicksSource outer(&TestTicks, 1800000000000);
    EXPECT_EQ(CurrentTicks(), 5000u);
    EXPECT_EQ(CurrentUnixMs(), 1800000000000);
    EXPECT_EQ(CurrentUnixTime(), 1800000000);
    gTicks += 1999;
    EXPECT_EQ(CurrentUnixMs(), 1800000001999);
    EXPECT_EQ(CurrentUnixTime(), 1800000001);
    {
      TnyxScopedTicksSource inner(&TestTicks);  // keeps the wall time it found
      EXPECT_EQ(CurrentUnixMs(), 1800000001999);
      gTicks += 1;
      EXPECT_EQ(CurrentUnixMs(), 1800000002000);
    }
    EXPECT_EQ(CurrentUnixMs(), 1800000002000);
    EXPECT_FALSE(SystemTicksInForce());
  }
  EXPECT_TRUE(SystemTicksInForce());
  EXPECT_GE(CurrentUnixMs(), realBefore);
  EXPECT_LT(CurrentUnixMs() - realBefore, 86400000);
}

// The local time is the wall time in the zone in force.
TEST(Clock, TheLocalTimeIsTheWallTimeInTheZone) {
  for (const char* zone : {"UTC0", "CET-1", "EST5"}) {
    SCOPED_TRACE(zone);
    test::ScopedTZ tz(zone);
    TnyxScopedTicksSource clock(&TestTicks, 1800000000000);  // 2027-01-15 08:00:00 UTC
    EXPECT_EQ(MilliSecondsBetween(LocalToUTC(CurrentDateTime()), EncodeDateTime(2027, 1, 15, 8, 0, 0, 0)), 0);
  }
}

}  // namespace
}  // namespace nyx
