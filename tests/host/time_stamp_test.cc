/*
 * Checks the conversion of ticks since 1601 into seconds and nanoseconds since 1970, the 16-byte
 * form of the result, and the handling of clock readings. A reading passes through
 * TimeStampFromReading, which throws if it did not convert to a date.
 */
#include "host/time_stamp.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "KyvStructureTools.h"
#include "support/expect_throws.h"

namespace kyv::host {
namespace {

constexpr std::uint64_t kTicksAt1970 = 116444736000000000;

TEST(TimeStampTest, ConvertsTicksSince1601) {
  struct Case {
    std::string name;
    std::uint64_t ticks;
    TimeStamp expected;
  };
  // Both parts are cut towards zero, so times before 1970 have negative nanoseconds: 10000001
  // ticks before it is -1 s and -100 ns, not -2 s and 999999900 ns.
  const Case cases[] = {
      {"1970", kTicksAt1970, {0, 0}},
      {"one tick after 1970", kTicksAt1970 + 1, {0, 100}},
      {"one tick before 1970", kTicksAt1970 - 1, {0, -100}},
      {"one second and a tick before 1970", kTicksAt1970 - 10000001, {-1, -100}},
      {"1601", 0, {-11644473600, 0}},
      {"2023-11-14 22:13:20.1234567", kTicksAt1970 + 17000000001234567, {1700000000, 123456700}},
      {"last tick before 2^63", 0x7FFFFFFFFFFFFFFF, {910692730085, 477580700}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TimeStampFromTicks(c.ticks), c.expected);
  }
}

TEST(TimeStampTest, WritesSixteenLittleEndianBytes) {
  std::array<std::byte, 16> bytes;
  // The filler shows that the last four bytes are really written as zeros, not left alone.
  bytes.fill(std::byte{0xCC});
  TimeStamp{0x0102030405060708, -100}.WriteTo(bytes.data());
  const std::array<std::byte, 16> expected{
      std::byte{0x08}, std::byte{0x07}, std::byte{0x06}, std::byte{0x05},
      std::byte{0x04}, std::byte{0x03}, std::byte{0x02}, std::byte{0x01},
      std::byte{0x9C}, std::byte{0xFF}, std::byte{0xFF}, std::byte{0xFF},
      std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0x00}};
  EXPECT_EQ(bytes, expected);
}

TEST(TimeStampTest, AReadingThatDoesNotConvertThrowsTheBaseClass) {
  testing::ExpectThrows<kyv::Exception>(
      [] {
        // These ticks would convert by themselves, so the throw follows from the flag alone, and
        // 87 must come out as the code.
        TimeStampFromReading({kTicksAt1970, false, 87});
      },
      "TimeStamp::TimeStamp, FileTimeToSystemTime failed. See last error field.", 87);
  EXPECT_EQ(TimeStampFromReading({kTicksAt1970 + 1, true, 0}), (TimeStamp{0, 100}));
}

TEST(TimeStampTest, ThePlatformClockGivesTheCurrentTime) {
  const TimeStamp now = CurrentTimeStamp();
  const auto expected = static_cast<std::int64_t>(std::time(nullptr));
  // Allows five seconds between the two clock calls.
  EXPECT_NEAR(static_cast<double>(now.seconds), static_cast<double>(expected), 5.0);
  EXPECT_GE(now.nanoseconds, 0);
  EXPECT_LT(now.nanoseconds, 1000000000);
  // A tick is 100 ns, so no finer part can appear.
  EXPECT_EQ(now.nanoseconds % 100, 0);
}

}  // namespace
}  // namespace kyv::host
