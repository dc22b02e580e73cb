/*
 * Checks the conversion of a timespec into 100-nanosecond ticks counted from 1601, mostly at the
 * edges of the range. A time that does not fit is reported through convertsToDate and EOVERFLOW
 * instead of an exception.
 */
#include "host/platform/linux/clock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <string>

namespace kyv::host::platform {
namespace {

TEST(LinuxClockTest, ExpressesTimespecsAsTicksSince1601) {
  constexpr std::int64_t kSecondsAt1970 = 11644473600;
  struct Case {
    std::string name;
    timespec time;
    bool converts;
    std::uint64_t ticks;
  };
  // Nanoseconds below a full tick are dropped: 199 ns is one tick. At the upper edge 477580799 ns
  // still rounds down to 2^63 - 1, and one nanosecond more reaches 2^63.
  const Case cases[] = {
      {"1970", {0, 0}, true, 116444736000000000},
      {"1970 and 199 ns", {0, 199}, true, 116444736000000001},
      {"1601", {-kSecondsAt1970, 0}, true, 0},
      {"before 1601", {-kSecondsAt1970 - 1, 999999999}, false, 0},
      {"last tick before 2^63",
       {922337203685 - kSecondsAt1970, 477580799},
       true,
       0x7FFFFFFFFFFFFFFF},
      {"2^63 ticks", {922337203685 - kSecondsAt1970, 477580800}, false, 0},
      {"largest seconds", {std::numeric_limits<time_t>::max(), 0}, false, 0},
      {"nanoseconds out of range", {0, 1000000000}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClockReading reading = ReadingFromTimespec(c.time);
    EXPECT_EQ(reading.convertsToDate, c.converts);
    EXPECT_EQ(reading.lastError, c.converts ? 0 : EOVERFLOW);
    if (c.converts) {
      EXPECT_EQ(reading.ticks, c.ticks);
    }
  }
}

}  // namespace
}  // namespace kyv::host::platform
