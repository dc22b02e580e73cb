#include "crc32/combine.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kyv::crc32 {
namespace {

// The CRC of bytes[from, to) computed afresh from zlib's start value; an empty range such as
// 12345..12345 gives that start value back.
std::uint32_t Zlib(const std::vector<unsigned char>& bytes, std::size_t from, std::size_t to) {
  return static_cast<std::uint32_t>(
      crc32_z(::crc32(0, Z_NULL, 0), bytes.data() + from, static_cast<z_size_t>(to - from)));
}

// The CRC of every kind of range, from zlib's CRCs of the two prefixes around it.
TEST(CrcCombineTest, RangeFromItsTwoPrefixes) {
  std::mt19937 random(5);
  std::vector<unsigned char> bytes(70000);
  for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
  const struct {
    std::size_t from;
    std::size_t to;
  } ranges[] = {{0, 0},    {0, 1},     {7, 8},     {0, 48},        {100, 356},
                {1, 4097}, {3, 65539}, {0, 70000}, {69999, 70000}, {12345, 12345}};
  for (const auto& range : ranges) {
    SCOPED_TRACE(std::to_string(range.from) + ".." + std::to_string(range.to));
    const Crc32 before{Zlib(bytes, 0, range.from)};
    const Crc32 after{Zlib(bytes, 0, range.to)};
    // The factor depends on the length of the range alone, not its position: 100..356 needs the
    // factor for 256 bytes.
    const auto length = static_cast<std::uint32_t>(range.to - range.from);
    EXPECT_EQ(static_cast<std::uint32_t>(CrcBetween(before, after, ShiftPast(length))),
              Zlib(bytes, range.from, range.to));
    ShiftTable table;
    // The table is filled from the same factor, so both routes must give the same CRC.
    table.Fill(ShiftPast(length));
    EXPECT_EQ(static_cast<std::uint32_t>(table.CrcBetween(before, after)),
              Zlib(bytes, range.from, range.to));
  }
}

// The factor for a length is the product of the factors of its parts, at every byte of it.
TEST(CrcCombineTest, FactorsMultiplyAsTheirLengthsAdd) {
  const std::uint32_t lengths[] = {0,     1,          255,        256,       65535,
                                   65536, 0x00FFFFFF, 0x7FFFFFFF, 0xFFFFFFF8};
  for (const std::uint32_t a : lengths) {
    for (const std::uint32_t b : {1u, 8u, 300u, 0x10000u, 0x01000001u}) {
      SCOPED_TRACE(std::to_string(a) + " + " + std::to_string(b));
      // Skips sums that do not fit 32 bits: 0xFFFFFFF8 + 8 would wrap to 0, while 0xFFFFFFF8 + 1
      // is still checked.
      if (a > 0xFFFFFFFFu - b) continue;
      EXPECT_EQ(MultiplyModP(static_cast<std::uint32_t>(ShiftPast(a)),
                             static_cast<std::uint32_t>(ShiftPast(b))),
                static_cast<std::uint32_t>(ShiftPast(a + b)));
    }
  }
}

// The processor's carry-less product, where the build has one, is the product bit by bit: at the
// edges of the 32-bit values and on random pairs.
TEST(CrcCombineTest, TheProcessorsProductIsTheProductBitByBit) {
  const CarrylessProduct product = PlatformCarrylessProduct();
  if (product == nullptr) GTEST_SKIP() << "no carry-less multiply of the processor's in this build";
  const auto bitByBit = [](std::uint32_t a, std::uint32_t b) {
    std::uint64_t sum = 0;
    for (unsigned bit = 0; bit < 32; ++bit) {
      if (((a >> bit) & 1u) != 0) sum ^= std::uint64_t{b} << bit;
    }
    return sum << 1;
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (const std::uint32_t a : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x12345678u}) {
    for (const std::uint32_t b : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0xEDB88320u}) {
      pairs.emplace_back(a, b);
    }
  }
  std::mt19937 random(11);
  for (int i = 0; i < 100000; ++i) pairs.emplace_back(random(), random());
  for (const auto& [a, b] : pairs) {
    ASSERT_EQ(product(a, b), bitByBit(a, b)) << std::hex << a << " * " << b;
  }
}

}  // namespace
}  // namespace kyv::crc32
