// The cache sizes the copy's thresholds come from: CPUID's cache descriptions decoded, and what
// this machine reports.
#include "cpu/caches.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace kyv::cpu {
namespace {

// Subleaves of CPUID leaf 4 as an Intel Xeon (family 6, model 0xCF) returns them: 48 KiB level-1
// data, 32 KiB level-1 instructions, 2 MiB level 2, 300 MiB level 3; then the end of the list.
TEST(CachesTest, DecodesCpuidsCacheDescriptions) {
  struct Case {
    std::uint32_t eax, ebx, ecx;
    CpuidCache expected;
  };
  const Case cases[] = {
      {0x38000121, 0x02C0003F, 0x3F, {1, 48 << 10}},
      {0x38000122, 0x01C0003F, 0x3F, {1, 0}},  // instructions: no size counted
      {0x38000143, 0x03C0003F, 0x7FF, {2, 2 << 20}},
      {0x38038163, 0x04C0003F, 0x3BFFF, {3, std::size_t{300} << 20}},
      {0, 0, 0, {0, 0}},
      // Partitions count too: 2 x 16 ways x 64 B x 1024 sets.
      {0x00000163, 0x03C0103F, 0x3FF, {3, 2 << 20}},
  };
  CpuidCache decoded[std::size(cases)];
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    decoded[i] = DecodeCpuidCache(cases[i].eax, cases[i].ebx, cases[i].ecx);
    EXPECT_EQ(decoded[i].level, cases[i].expected.level);
    EXPECT_EQ(decoded[i].bytes, cases[i].expected.bytes);
  }
  // The largest of each level counts.
  EXPECT_EQ(CacheSizesOf(decoded, std::size(cases)),
            (CacheSizes{std::size_t{2} << 20, std::size_t{300} << 20}));
  EXPECT_EQ(CacheSizesOf(decoded, 2), CacheSizes{});
}

// Whatever this machine reports is a plausible cache: none, or between 64 KiB and 4 GiB, the
// level-3 cache no smaller than the level-2 one where both are known.
TEST(CachesTest, ThisMachinesAreNoneOrPlausible) {
  const CacheSizes& sizes = ProcessorCaches();
  for (const std::size_t size : {sizes.level2, sizes.level3}) {
    if (size == 0) continue;
    EXPECT_GE(std::uint64_t{size}, std::uint64_t{64} << 10);
    EXPECT_LE(std::uint64_t{size}, std::uint64_t{4} << 30);
  }
  if (sizes.level2 != 0 && sizes.level3 != 0) {
    EXPECT_GE(sizes.level3, sizes.level2);
  }
  EXPECT_EQ(&ProcessorCaches(), &sizes);
}

#if defined(__linux__) && (defined(__x86_64__) || defined(__i386__))
// The level-3 cache is the one a core reaches, as the kernel lists it for core 0 (from the same
// CPUID leaves), not the whole package's: on processors of several core complexes the C library's
// sysconf reports a multiple of it, which would move the copy's thresholds far beyond the cache.
TEST(CachesTest, TheLastLevelIsTheOneACoreReaches) {
  // Linux lists what the same leaves describe only where the processor has them.
  if (CpuidCaches().level3 == 0) GTEST_SKIP() << "CPUID describes no level-3 cache here";
  std::size_t listed = 0;
  for (int index = 0; index < 8; ++index) {
    const std::string cache = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index);
    std::ifstream levelFile(cache + "/level"), sizeFile(cache + "/size");
    int level = 0;
    std::size_t kib = 0;
    char unit = 0;
    if (!(levelFile >> level) || !(sizeFile >> kib >> unit) || unit != 'K') continue;
    if (level == 3 && (kib << 10) > listed) listed = kib << 10;
  }
  if (listed == 0) GTEST_SKIP() << "the kernel lists no level-3 cache for core 0";
  EXPECT_EQ(ProcessorCaches().level3, listed);
}
#endif

}  // namespace
}  // namespace kyv::cpu
