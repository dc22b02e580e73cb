// The scan's header filters: each keeps exactly the offsets whose size may fit, in order, reads no
// byte past the run's last offset plus three, and writes no distance past the room it is given
// (both bounds exact, so that AddressSanitizer sees a step too far).
#include "schema/scan_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "support/random_bytes.h"

#if defined(KYV_X86_FEATURES)
#include "crc32/x86_features.h"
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
  filters.push_back({"avx2", FilterHeaders256, crc32::ProcessorFeatures().avx2});
  filters.push_back({"avx512", FilterHeaders512, crc32::ProcessorFeatures().avx512vbmi2});
#endif
  return filters;
}

enum class Fill { kRandom, kZeros, kOnes, kTopBytesAtTheLimit };

std::vector<std::byte> Bytes(Fill fill, std::size_t size, unsigned topByteLimit) {
  std::mt19937 random(static_cast<std::uint32_t>(size));
  std::vector<std::byte> bytes = kyv::testing::RandomBytes(size, random);
  switch (fill) {
    case Fill::kRandom:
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
      std::vector<std::uint16_t> expected;
      for (std::size_t offset = c.first; offset < c.end; ++offset) {
        if (SizeMayFit(reinterpret_cast<const unsigned char*>(image.data()) + offset, topByteLimit))
          expected.push_back(static_cast<std::uint16_t>(offset - c.first));
      }
      std::vector<std::uint16_t> kept(c.end - c.first);
      const std::size_t count = named.filter(image.data(), length, c.first, c.end, kept.data());
      kept.resize(count);
      EXPECT_EQ(kept, expected);
    }
  }
}

}  // namespace
}  // namespace kyv::schema
