/*
 * Checks the Windows clock reading in two ways. Fixed tick counts show which values convert to a
 * date and which error goes with the others, and a live reading is held against the C runtime's
 * time.
 */
#include "host/platform/windows/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace kyv::host::platform {
namespace {

constexpr std::uint64_t kTicksAt1970 = 116444736000000000;
constexpr std::uint64_t kTicksPerSecond = 10000000;
constexpr std::int32_t kErrorInvalidParameter = 87;

TEST(WindowsClockTest, ReportsTicksThatDoNotConvertWithTheLastError) {
  struct Case {
    std::string name;
    std::uint64_t ticks;
    bool converts;
  };
  const Case cases[] = {
      {"1601", 0, true},
      {"1970", kTicksAt1970, true},
      {"9999-12-31 23:59:59", 2650467743990000000, true},
      {"2^63", 0x8000000000000000, false},
      {"largest count", 0xFFFFFFFFFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClockReading reading = ReadingFromTicks(c.ticks);
    EXPECT_EQ(reading.convertsToDate, c.converts);
    EXPECT_EQ(reading.lastError, c.converts ? 0 : kErrorInvalidParameter);
    // The ticks come back unchanged even when they do not convert.
    EXPECT_EQ(reading.ticks, c.ticks);
  }
}

TEST(WindowsClockTest, ReadsTheSameTimeAsTheRuntime) {
  // The reading is taken between two runtime calls, so its second must lie within theirs however
  // slowly the test runs.
  const std::time_t before = std::time(nullptr);
  const ClockReading reading = ReadClock();
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(reading.convertsToDate);
  EXPECT_EQ(reading.lastError, 0);
  // The subtraction is unsigned and relies on a clock set to 1970 or later.
  const auto seconds = static_cast<std::time_t>((reading.ticks - kTicksAt1970) / kTicksPerSecond);
  // The runtime's time truncates to whole seconds, as the division does.
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
}

}  // namespace
}  // namespace kyv::host::platform
