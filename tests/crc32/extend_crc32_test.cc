/*
 * Compares ExtendCrc32 with zlib over one shared set of lengths. One test takes each length in a
 * single call at 16 neighbouring offsets; the other cuts the data in two and passes the first
 * result on as the start value of the second call. Fixed seeds make the data, offsets and splits
 * repeat from run to run, so a traced failure can be reproduced.
 */
#include "crc32/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/random_bytes.h"
#include "support/zlib_crc.h"

namespace kyv::crc32 {
namespace {

using kyv::testing::RandomBytes;
using kyv::testing::ZlibCrc32;

std::uint32_t Value(Crc32 crc) { return static_cast<std::uint32_t>(crc); }

// Lengths around the points where fast CRC code changes strategy (word, vector and fold widths),
// and a few long runs.
const std::vector<std::size_t>& LengthsToCheck() {
  // Built on the first call and then shared by both tests; the fixed seed keeps the random lengths
  // the same whichever test runs first.
  static const std::vector<std::size_t> lengths = [] {
    std::vector<std::size_t> result{0,   1,    2,    3,    4,    5,    7,          8,      9,
                                    15,  16,   17,   31,   32,   33,   40,         48,     63,
                                    64,  65,   127,  128,  129,  255,  256,        257,    511,
                                    512, 1023, 1024, 4095, 4096, 4097, 65536 + 13, 1 << 20};
    std::mt19937 random(12345);
    // Adds 40 lengths from 0 to 8999, which need not fall near a power of two.
    for (int i = 0; i < 40; ++i) result.push_back(random() % 9000);
    return result;
  }();
  return lengths;
}

TEST(Crc32Test, StartValueAndCheckValueAreZlibs) {
  EXPECT_EQ(Value(kCrc32OfNothing), static_cast<std::uint32_t>(::crc32(0, Z_NULL, 0)));
  const std::string check = "123456789";
  EXPECT_EQ(Value(ExtendCrc32(kCrc32OfNothing, reinterpret_cast<const std::byte*>(check.data()),
                              check.size())),
            0xCBF43926u);
}

TEST(Crc32Test, MatchesZlibAtEveryLengthAndAlignment) {
  std::mt19937 random(2024);
  // The 64 spare bytes leave room for the longest length, 1 << 20, at the largest offset, 15.
  const std::vector<std::byte> bytes = RandomBytes((1 << 20) + 64, random);
  for (const std::size_t length : LengthsToCheck()) {
    // Sixteen consecutive offsets reach every address modulo 16, wherever the vector's storage
    // begins.
    for (std::size_t offset = 0; offset < 16; ++offset) {
      SCOPED_TRACE("length " + std::to_string(length) + ", offset " + std::to_string(offset));
      const std::byte* data = bytes.data() + offset;
      ASSERT_EQ(Value(ExtendCrc32(kCrc32OfNothing, data, length)), ZlibCrc32(0, data, length));
    }
  }
}

TEST(Crc32Test, ChainsLikeZlibFromAnyValueAndAtAnySplit) {
  std::mt19937 random(7);
  const std::vector<std::byte> bytes = RandomBytes(70000, random);
  for (const std::size_t length : LengthsToCheck()) {
    // Offsets go up to 7, so a length must leave 8 bytes spare: 65549 fits within 69992, and 1 <<
    // 20 is skipped.
    if (length > bytes.size() - 8) continue;
    const std::size_t offset = random() % 8;
    const std::byte* data = bytes.data() + offset;
    const std::uint32_t whole = ZlibCrc32(0, data, length);
    // Splits at 0 and at the full length make one of the two calls empty, which must leave the CRC
    // unchanged. Length 0 is singled out because a remainder by zero is undefined.
    const std::size_t splits[] = {0, length / 2, length == 0 ? 0 : random() % length, length};
    for (const std::size_t split : splits) {
      SCOPED_TRACE("length " + std::to_string(length) + ", split " + std::to_string(split));
      const Crc32 head = ExtendCrc32(kCrc32OfNothing, data, split);
      EXPECT_EQ(Value(ExtendCrc32(head, data + split, length - split)), whole);
    }
    // A start value that no prefix of these bytes produced: the chaining itself must agree.
    const std::uint32_t start = static_cast<std::uint32_t>(random());
    SCOPED_TRACE("length " + std::to_string(length) + ", start " + std::to_string(start));
    EXPECT_EQ(Value(ExtendCrc32(Crc32{start}, data, length)), ZlibCrc32(start, data, length));
  }
}

}  // namespace
}  // namespace kyv::crc32
