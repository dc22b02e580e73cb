#include "common/block_copy.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kyv::common {
namespace {

// CopyBytes against memmove, at distances that take the library's own loop (a destination just
// past the source modulo 4 KiB), at others, and with the blocks overlapping either way.
TEST(CopyBytesTest, CopiesLikeMemmoveAtEveryDistance) {
  struct Case {
    std::size_t length;
    std::ptrdiff_t distance;  // destination minus source
  };
  const Case cases[] = {
      {1024, 4096 + 16},
      {1025, 8192 + 1},
      {4095, 4096 + 31},
      {9000, 12288 + 48},
      {20000, 20480 + 63},
      {5000, 8192 + 64},
      {1023, 4096 + 16},
      {4096, 16},
      {4096, -16},
      {70000, 4096 * 3},
      {3000, -(4096 - 16)},
      {100000, 102400 + 40},
      {(8 << 20) + 5, (8 << 20) + 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length) + ", distance " + std::to_string(c.distance));
    const std::size_t span =
        c.length + static_cast<std::size_t>(c.distance < 0 ? -c.distance : c.distance);
    std::vector<std::byte> region(span + 64);
    for (std::size_t i = 0; i < region.size(); ++i) region[i] = static_cast<std::byte>(i * 7 + 3);
    std::vector<std::byte> expected = region;
    const std::size_t source = c.distance < 0 ? static_cast<std::size_t>(-c.distance) : 0;
    const std::size_t destination = source + static_cast<std::size_t>(c.distance);
    std::memmove(expected.data() + destination, expected.data() + source, c.length);
    CopyBytes(region.data() + destination, region.data() + source, c.length);
    EXPECT_EQ(region, expected);
  }
}

// The copy that loads ahead, counted: it copies as memcpy does.
int aheadCopies = 0;
void CountedAheadCopy(std::byte* destination, const std::byte* source,
                      std::size_t length) noexcept {
  ++aheadCopies;
  std::memcpy(destination, source, length);
}

// The thresholds of a machine that reports no cache sizes.
constexpr CopyThresholds kEightMebibytes{std::size_t{8} << 20, SIZE_MAX};

// A copy that loads ahead runs only where it may: apart, 512 bytes or longer, below the length
// beyond the caches (8 MiB here), and with the destination 1 to 63 bytes past the source modulo 4
// KiB, either side of it; the bytes come out as memmove gives them either way.
TEST(CopyBytesTest, HandsTheCopyThatLoadsAheadOnlyBlocksJustPastTheSourceApartInTheCaches) {
  struct Case {
    std::size_t length;
    std::ptrdiff_t distance;  // destination minus source
    bool ahead;
  };
  const Case cases[] = {
      {1024, 4096 + 16, true},
      {1024, 4096 + 48, true},
      {1024, 4096 + 63, true},
      {1024, -(8192 - 16), true},
      {(8 << 20) - 8, (8 << 20) + 16, true},
      {1024, 4096 + 64, false},
      {1024, 4096, false},
      {1024, 4096 + 2048, false},
      {512, 4096 + 16, true},
      {520, -(4096 - 40), true},
      {511, 4096 + 16, false},
      {8 << 20, (8 << 20) + 16, false},
      {4096, 16, false},
      {4096, -(4096 - 16), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length) + ", distance " + std::to_string(c.distance));
    const std::size_t span =
        c.length + static_cast<std::size_t>(c.distance < 0 ? -c.distance : c.distance);
    std::vector<std::byte> region(span);
    for (std::size_t i = 0; i < region.size(); ++i) region[i] = static_cast<std::byte>(i * 7 + 3);
    std::vector<std::byte> expected = region;
    const std::size_t source = c.distance < 0 ? static_cast<std::size_t>(-c.distance) : 0;
    const std::size_t destination = source + static_cast<std::size_t>(c.distance);
    std::memmove(expected.data() + destination, expected.data() + source, c.length);
    aheadCopies = 0;
    CopyBytesWith(kEightMebibytes, region.data() + destination, region.data() + source, c.length,
                  CountedAheadCopy);
    EXPECT_EQ(aheadCopies, c.ahead ? 1 : 0);
    EXPECT_EQ(region, expected);
  }
}

// Beyond the own loop's end (8 KiB here) a destination 1 to 63 bytes past the source modulo 4 KiB
// takes the loop whose stores bypass the caches: every byte as memmove gives it, whatever the
// destination's alignment, and nothing around it; overlapping blocks stay memmove's.
TEST(CopyBytesTest, CopiesLikeMemmoveBeyondTheCaches) {
  constexpr CopyThresholds kSmallCache{4096, 8192};
  struct Case {
    std::size_t length;
    std::ptrdiff_t distance;  // destination minus source
    std::size_t sourceOffset;
  };
  const Case cases[] = {
      {8192, 12288 + 16, 0},  {8192 + 5, 12288 + 1, 3}, {20000 + 3, 24576 + 63, 7},
      {10000, 12288 + 48, 8}, {10000, 12288 + 2048, 1}, {10000, 16, 0},
      {8191, 12288 + 16, 0},  {9000, -(12288 - 16), 5}, {8192 + 127, 12288 + 32, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length) + ", distance " + std::to_string(c.distance) +
                 ", source at " + std::to_string(c.sourceOffset));
    const std::size_t span = c.sourceOffset + c.length +
                             static_cast<std::size_t>(c.distance < 0 ? -c.distance : c.distance);
    std::vector<std::byte> region(span + 64);
    for (std::size_t i = 0; i < region.size(); ++i) region[i] = static_cast<std::byte>(i * 7 + 3);
    std::vector<std::byte> expected = region;
    const std::size_t source =
        c.sourceOffset + (c.distance < 0 ? static_cast<std::size_t>(-c.distance) : 0);
    const std::size_t destination = source + static_cast<std::size_t>(c.distance);
    std::memmove(expected.data() + destination, expected.data() + source, c.length);
    CopyBytesWith(kSmallCache, region.data() + destination, region.data() + source, c.length,
                  nullptr);
    EXPECT_EQ(region, expected);
  }
}

// The own loop's range follows the last-level cache: from a quarter of it (never below 8 MiB) to
// half of it; the fixed 8 MiB with no end where no size is reported.
TEST(CopyBytesTest, TakesItsThresholdsFromTheLastLevelCache) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    std::size_t level2, level3;
    CopyThresholds expected;
  };
  const Case cases[] = {
      {0, 0, kEightMebibytes},
      {2 * kMiB, 0, kEightMebibytes},
      {2 * kMiB, 300 * kMiB, {75 * kMiB, 150 * kMiB}},
      {1 * kMiB, 32 * kMiB, {8 * kMiB, 16 * kMiB}},
      {1 * kMiB, 16 * kMiB, {8 * kMiB, 8 * kMiB}},  // no room for the loop
      {512 << 10, 8 * kMiB, {8 * kMiB, 8 * kMiB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("level 3: " + std::to_string(c.level3));
    EXPECT_EQ(CopyThresholdsFor({c.level2, c.level3}), c.expected);
  }
  EXPECT_EQ(MachineCopyThresholds(), CopyThresholdsFor(cpu::ProcessorCaches()));
}

}  // namespace
}  // namespace kyv::common
