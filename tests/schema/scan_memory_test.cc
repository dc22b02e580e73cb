// The scan's memory as its header states it: at most a sixteenth of the span its stored prefixes
// cover (never more than the image, nor than the largest block), plus a fixed part, counted with
// every container's own overhead by a replaced operator new; and the prefixes released behind the
// search as it goes. A program of its own, so that the replacement reaches no other test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "crc32/crc32.h"
#include "schema/scan.h"
#include "support/sanitizers.h"

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace {

// Bytes asked for and not yet given back, and their peak since the last reset.
std::atomic<std::size_t> inUse{0};
std::atomic<std::size_t> peak{0};

// Each allocation carries its size before it, so that every form of delete gives it back.
constexpr std::size_t kHeader = 16;

void* Allocate(std::size_t size) {
  auto* memory = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (memory == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(memory) = size;
  const std::size_t now = inUse += size;
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return memory + kHeader;
}

void Free(void* pointer) noexcept {
  if (pointer == nullptr) return;
  unsigned char* memory = static_cast<unsigned char*>(pointer) - kHeader;
  inUse -= *reinterpret_cast<std::size_t*>(memory);
  std::free(memory);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* pointer) noexcept { Free(pointer); }
void operator delete[](void* pointer) noexcept { Free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { Free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { Free(pointer); }

namespace kyv::schema {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
// The scan's fixed part, whatever the image: the size slots and their tables, two chunks of
// candidates, the smallest batch of trailers read in order of where they lie (16384 candidates,
// all that images up to 64 MiB take), the stored prefixes' partial pages and their ring.
constexpr std::size_t kFixed = 2 * kMiB;
constexpr std::uint32_t kUnstampedType = 0x80000001;

void Store32(std::byte* at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) at[i] = std::byte(value >> (8 * i));
}

struct Scanned {
  std::vector<FoundBlock> found;
  std::size_t peakBytes;
};

// The blocks found, and the peak of the bytes allocated during the scan beyond those before it.
Scanned ScanCounting(const std::byte* image, std::size_t length, ScanTuning tuning = {}) {
  Scanned scanned;
  scanned.found.reserve(64);
  const std::size_t before = inUse.load();
  peak = before;
  ScanForBlocks(
      image, length, {length, 1},
      [](void* context, FoundBlock block) {
        auto& found = *static_cast<std::vector<FoundBlock>*>(context);
        if (found.size() < found.capacity()) found.push_back(block);
        return true;
      },
      &scanned.found, tuning);
  scanned.peakBytes = peak.load() - before;
  return scanned;
}

// One block of 0xFFFFFFF8 bytes at offset 16 of an image of 4 GiB + 4 KiB: its prefixes cover
// 4 GiB, so they take 256 MiB, and the rest is the fixed part. The image is zero pages that are
// never written but around the block's header and trailer, so that it costs no memory.
TEST(ScanMemoryTest, TheLargestBlockTakesASixteenthOfItsSpan) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs 4 GiB of address space reserved without commitment (Linux only here)";
#else
  // ThreadSanitizer keeps shadow memory for every byte the CRC reads: some 12 GiB here.
  if constexpr (kyv::testing::kThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer's shadow of 4 GiB read exceeds the machine's memory";
  }
  if constexpr (sizeof(std::size_t) < 8) GTEST_SKIP() << "needs a 64-bit address space";
  constexpr std::size_t kLength = (std::size_t{4} << 30) + 4 * kKiB;
  constexpr std::uint32_t kSize = 0xFFFFFFF8;
  constexpr std::size_t kOffset = 16;
  void* mapped = mmap(nullptr, kLength, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) GTEST_SKIP() << "4 GiB of address space could not be mapped";
  auto* image = static_cast<std::byte*>(mapped);
  std::byte* block = image + kOffset;
  Store32(block, kSize);
  Store32(block + 4, kUnstampedType);
  Store32(block + kSize - 8, kSize);
  Store32(block + kSize - 4,
          static_cast<std::uint32_t>(crc32::ExtendCrc32(crc32::kCrc32OfNothing, block, kSize - 4)));
  const Scanned scanned = ScanCounting(image, kLength);
  munmap(mapped, kLength);
  ASSERT_EQ(scanned.found.size(), 1u);
  EXPECT_EQ(scanned.found[0].offset, kOffset);
  EXPECT_EQ(scanned.found[0].size, kSize);
  EXPECT_LE(scanned.peakBytes, (std::size_t{4} << 30) / 16 + kFixed);
#endif
}

// A candidate at every eighth offset of the first half whose size reaches nearly to the image's
// end, each size another: the span is the whole image.
TEST(ScanMemoryTest, CandidatesNearTheLengthTakeASixteenthOfTheImage) {
  constexpr std::size_t kLength = 16 * kMiB;
  std::vector<std::byte> image(kLength);
  for (std::size_t k = 0; 16 * k + 16 < kLength; ++k) {
    const auto size = static_cast<std::uint32_t>(kLength - 8 - 16 * k);
    Store32(image.data() + 8 * k, size);
    Store32(image.data() + 8 * k + 4, kUnstampedType);
    Store32(image.data() + 8 * k + size - 8, size);
  }
  const Scanned scanned = ScanCounting(image.data(), kLength);
  EXPECT_TRUE(scanned.found.empty());
  EXPECT_LE(scanned.peakBytes, kLength / 16 + kFixed);
  EXPECT_GE(scanned.peakBytes, kLength / 16 / 2) << "the prefixes were not stored: no test";
}

// Random sizes that fit at every eighth offset, whose trailers almost never match: they are read
// in batches of a candidate for every 1280 bytes of the image (at least 16384), which take 4 bytes
// a candidate and room for the spans' last blocks beside the fixed part: nothing more at 16 MiB, a
// 256th of the image at 80 MiB.
TEST(ScanMemoryTest, BatchesOfTrailersTakeAFixedPartAndA256thOfTheImage) {
  for (const std::size_t length : {16 * kMiB, 80 * kMiB}) {
    SCOPED_TRACE(length);
    std::vector<std::byte> image(length);
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (std::size_t i = 0; i + 8 <= length; i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      Store32(image.data() + i, static_cast<std::uint32_t>(48 + 8 * (state % (length / 16))));
      Store32(image.data() + i + 4, static_cast<std::uint32_t>(state >> 32) | 1u);
    }
    ScanWork work;
    ScanTuning tuning;
    tuning.work = &work;
    const Scanned scanned = ScanCounting(image.data(), length, tuning);
    EXPECT_GE(work.trailerBatches, 4u) << "no batches: no test";
    EXPECT_LE(scanned.peakBytes, kFixed + (length > 64 * kMiB ? length / 256 : 0));
  }
}

// Blocks of 512 KiB, one each MiB of 64 MiB, all decided from prefixes: the prefixes behind each
// are released, so the search holds a few pages and its fixed part, not a sixteenth of the image.
TEST(ScanMemoryTest, PrefixesAreReleasedBehindTheSearch) {
  constexpr std::size_t kLength = 64 * kMiB;
  constexpr std::uint32_t kSize = 512 * kKiB;
  std::vector<std::byte> image(kLength);
  std::vector<std::size_t> planted;
  for (std::size_t offset = 8; offset + kSize <= kLength; offset += kMiB) {
    std::byte* block = image.data() + offset;
    Store32(block, kSize);
    Store32(block + 4, kUnstampedType);
    Store32(block + kSize - 8, kSize);
    Store32(block + kSize - 4, static_cast<std::uint32_t>(
                                   crc32::ExtendCrc32(crc32::kCrc32OfNothing, block, kSize - 4)));
    planted.push_back(offset);
  }
  ScanTuning prefixesOnly;
  prefixesOnly.directLength = 0;
  prefixesOnly.directBudgetBase = 0;
  prefixesOnly.directBudgetPerOffset = 0;
  const Scanned scanned = ScanCounting(image.data(), kLength, prefixesOnly);
  ASSERT_EQ(scanned.found.size(), planted.size());
  for (std::size_t i = 0; i < planted.size(); ++i) EXPECT_EQ(scanned.found[i].offset, planted[i]);
  EXPECT_LE(scanned.peakBytes, 512 * kKiB);
}

}  // namespace
}  // namespace kyv::schema
