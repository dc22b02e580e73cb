#include "common/block_copy.h"

#include <gtest/gtest.h>

#include <cstddef>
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

}  // namespace
}  // namespace kyv::common
