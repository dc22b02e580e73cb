// The scan's header filters: each keeps exactly the offsets whose size may fit, in order, reads no
// byte past the run's last offset plus three, and writes no distance past the room it is given
// (both bounds exact, so that AddressSanitizer sees a step too far).
#include "schema/scan_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "support/random_bytes.h"

#if defined(KYV_X86_FEATURES)
#include "cpu/x86.h"
#endif

namespace kyv::schema {
namespace {

struct NamedFilter {
  const char* name;
  HeaderFilter filter;
  bool runsHere;
};

std::vector<NamedFilter> Filters() {
  std::vector<NamedFilter> filters{{"portable", FilterHeadersPortable, true}};
#if defined(KYV_X86_FEATURES)
  filters.push_back({"avx2", FilterHeaders256, cpu::ProcessorFeatures().avx2});
  filters.push_back({"avx512", FilterHeaders512, cpu::ProcessorFeatures().avx512vbmi2});
#endif
  return filters;
}

enum class Fill { kRandom, kZeros, kOnes, kTopBytesAtTheLimit, kSmallSizes };

std::vector<std::byte> Bytes(Fill fill, std::size_t size, unsigned topByteLimit) {
  std::mt19937 random(static_cast<std::uint32_t>(size));
  std::vector<std::byte> bytes = kyv::testing::RandomBytes(size, random);
  switch (fill) {
    case Fill::kRandom:
      break;
    case Fill::kSmallSizes:
      // Sizes 0 to 56 in steps of 8 at every fourth offset: those of 48 and up pass.
      for (std::size_t at = 0; at + 4 <= size; at += 4) {
        bytes[at] = static_cast<std::byte>(8 * (random() % 8));
        bytes[at + 1] = bytes[at + 2] = bytes[at + 3] = std::byte{0};
      }
      break;
    case Fill::kZeros:
      bytes.assign(size, std::byte{0});
      break;
    case Fill::kOnes:
      bytes.assign(size, std::byte{0xFF});
      break;
    case Fill::kTopBytesAtTheLimit:
      // Sizes that are multiples of 8 at every fourth offset, their top bytes one below, at and
      // one above the limit.
      for (std::size_t at = 0; at + 4 <= size; at += 4) {
        bytes[at] &= std::byte{0xF8};
        bytes[at + 3] = static_cast<std::byte>(topByteLimit - 1 + random() % 3);
      }
      break;
  }
  return bytes;
}

TEST(ScanFilterTest, EveryFilterKeepsExactlyTheOffsetsWhoseSizeMayFit) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  struct Case {
    const char* name;
    Fill fill;
    std::size_t first;
    std::size_t end;
    std::uint64_t lengthBeyond;  // image bytes claimed past the ones the filter may read
  };
  std::vector<Case> cases = {
      {"random, a whole run", Fill::kRandom, 0, kFilterRun, 1024 * kMiB},
      {"random, odd first offset and a tail", Fill::kRandom, 5, 5 + 1000 + 37, 256 * kMiB},
      {"every offset passes, a whole run", Fill::kZeros, 0, kFilterRun, 0},
      {"no offset passes", Fill::kOnes, 3, 3 + 4096, 0},
      {"fewer offsets than a step", Fill::kRandom, 0, 40, 0},
      {"one offset short of whole steps", Fill::kZeros, 0, 3 * 64 - 1, 0},
      {"no offsets", Fill::kRandom, 10, 10, 0},
      {"top bytes at the limit of 1 GiB", Fill::kTopBytesAtTheLimit, 64, 64 + 20000, 1024 * kMiB},
      {"top bytes at the limit of 16 MiB", Fill::kTopBytesAtTheLimit, 1, 1 + 9000, 16 * kMiB},
      {"sizes below the smallest block", Fill::kSmallSizes, 0, 5000, 0},
  };
  if constexpr (sizeof(std::size_t) > 4) {
    // From 4 GiB on the limit is the largest top byte.
    cases.push_back({"random, 5 GiB", Fill::kRandom, 7, 7 + 3000, 5 * 1024 * kMiB});
  }
  for (const NamedFilter& named : Filters()) {
    SCOPED_TRACE(named.name);
    if (!named.runsHere) {
      std::printf("%s: not on this processor\n", named.name);
      continue;
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::size_t readable = c.end + 3;
      const auto length = static_cast<std::size_t>(readable + c.lengthBeyond);
      const unsigned topByteLimit = TopByteLimit(length, c.first);
      const std::vector<std::byte> image = Bytes(c.fill, readable, topByteLimit);
      // The largest size that fits in the bytes left at the first offset, and its top byte.
      const std::uint64_t largest = std::min<std::uint64_t>(length - c.first, 0xFFFFFFFF);
      std::vector<std::uint16_t> expected;
      for (std::size_t offset = c.first; offset < c.end; ++offset) {
        std::uint32_t size = 0;
        std::memcpy(&size, image.data() + offset, 4);
        if (size % 8 == 0 && size >= 48 && (size >> 24) <= (largest >> 24))
          expected.push_back(static_cast<std::uint16_t>(offset - c.first));
      }
      std::vector<std::uint16_t> kept(c.end - c.first);
      const std::size_t count = named.filter(image.data(), length, c.first, c.end, kept.data());
      kept.resize(count);
      EXPECT_EQ(kept, expected);
    }
  }
}

// The top byte of the largest size that fits, at the edges where it changes.
TEST(ScanFilterTest, TheTopByteLimitIsThatOfTheLargestSizeThatFits) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  struct Case {
    std::size_t length;
    std::size_t offset;
    unsigned limit;
  };
  std::vector<Case> cases = {
      {16 * kMiB - 1, 0, 0},
      {16 * kMiB, 0, 1},
      {16 * kMiB + 8, 8, 1},
      {16 * kMiB + 8, 9, 0},
      {1024 * kMiB, 0, 64},
      {1024 * kMiB - 1, 0, 63},
      {48, 0, 0},
  };
  if constexpr (sizeof(std::size_t) > 4) {
    cases.push_back({4096 * kMiB - 1, 0, 255});
    cases.push_back({4096 * kMiB, 0, 255});
    cases.push_back({8192 * kMiB, 5, 255});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(TopByteLimit(c.length, c.offset), c.limit) << c.length << " bytes at " << c.offset;
  }
}

}  // namespace
}  // namespace kyv::schema
