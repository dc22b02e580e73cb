// The scan for blocks inside an image, through the shared library's FindStructures, beside one
// CRC pass over the same bytes (the engine's active kernel, as IsStructureValid runs it) and the
// obvious scanner. Each benchmark makes its image once, times one CRC pass over it, and reports
// the scan's time as a ratio to that pass, the scan's peak heap memory, and the obvious scanner's
// time: its header and trailer checks at every offset measured, its CRC over every candidate
// extrapolated from the CRC pass's speed (it cannot finish on the crafted images).
//
// Run pinned to one core, one iteration per repetition, with huge pages and with 4 KiB pages:
//   taskset -c 12 build/release/bench/kyv_scan_benchmarks --benchmark_repetitions=3
//   KYV_SCAN_SMALL_PAGES=1 taskset -c 12 build/release/bench/kyv_scan_benchmarks
// KYV_SCAN_NO_OBVIOUS=1 leaves the obvious scanner out; --benchmark_filter picks images.
// Each repetition times a CRC pass over the image (the best of three) just before its search.
#include <KyvStructureTools.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "crc32/crc32.h"
#include "schema/layout.h"

// Heap bytes in use and their peak, for the scan's memory.
namespace {
std::atomic<std::size_t> heapInUse{0};
std::atomic<std::size_t> heapPeak{0};
}  // namespace

void* operator new(std::size_t size) {
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  const std::size_t now = heapInUse += malloc_usable_size(memory);
  std::size_t peak = heapPeak.load();
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
  return memory;
}
void operator delete(void* memory) noexcept {
  if (memory == nullptr) return;
  heapInUse -= malloc_usable_size(memory);
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept { operator delete(memory); }

namespace {

namespace library = kyv::configuration::schema;
namespace rules = kyv::schema;
namespace crc32 = kyv::crc32;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kGiB = std::size_t{1} << 30;
constexpr std::uint32_t kUnstampedType = 0x80000001;

enum class Image {
  kRandom,
  kPlanted,
  kRepeatedSizeWord,
  kRepeatedShortHeader,
  kHeaderEvery64,
  kSlotCrowding,
  kSizesSharingASlot,
  kWord256,
  kRandomThenZeros,
  kZerosThenRandom,
  kNearTheLength,
};

const char* Name(Image image) {
  switch (image) {
    case Image::kRandom:
      return "random";
    case Image::kPlanted:
      return "random+10000 blocks";
    case Image::kRepeatedSizeWord:
      return "word 0x00100000 repeated";
    case Image::kRepeatedShortHeader:
      return "{48, 0x80000001} repeated";
    case Image::kHeaderEvery64:
      return "random, header every 64 B";
    case Image::kSlotCrowding:
      return "{0x00770B00, 0x002030F0} repeated";
    case Image::kSizesSharingASlot:
      return "6 sizes sharing a hash slot";
    case Image::kWord256:
      return "word 0x00000100 repeated";
    case Image::kRandomThenZeros:
      return "1 GiB random, then zeros";
    case Image::kZerosThenRandom:
      return "zeros, then 1 GiB random";
    case Image::kNearTheLength:
      return "sizes near the length";
  }
  return "";
}

struct Random {
  std::uint64_t state;
  std::uint64_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

void Store32(std::byte* at, std::uint32_t value) { std::memcpy(at, &value, 4); }

// The obvious scanner's time, and the valid blocks it found.
struct Naive {
  double seconds;
  double found;  // -1 where it did not run
};

// One buffer, remade for each image: the machine is shared, and two images of 2 GiB do not fit.
struct Made {
  std::byte* bytes = nullptr;
  std::size_t length = 0;
  Image image{};
  double crcSeconds = 0;
  Naive naive{};
  // What a read of the image costs where it misses the caches: alone, and many in flight.
  double readLatencyNs = 0;
  double spanReadNs = 0;
};

Made made;

// The time this thread ran, for the CRC pass and the search alike: the machine is shared, and a
// thread that waits for a core would count the wait as the search's.
double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

double Seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

void Fill(Image image, std::byte* bytes, std::size_t length) {
  Random random{0x9E3779B97F4A7C15u};
  auto fillRandom = [&] {
    for (std::size_t i = 0; i + 8 <= length; i += 8) {
      const std::uint64_t value = random.Next();
      std::memcpy(bytes + i, &value, 8);
    }
  };
  switch (image) {
    case Image::kRandom:
      fillRandom();
      break;
    case Image::kPlanted:
      fillRandom();
      for (int i = 0; i < 10000; ++i) {
        const auto size = static_cast<std::uint32_t>(48 + 8 * (random.Next() % (65536 / 8 - 5)));
        const std::size_t offset = random.Next() % (length - size);
        Store32(bytes + offset, size);
        Store32(bytes + offset + 4, kUnstampedType);
        library::CloseStructure(reinterpret_cast<KyvHeader*>(bytes + offset), false);
      }
      break;
    case Image::kRepeatedSizeWord:
      for (std::size_t i = 0; i + 4 <= length; i += 4) Store32(bytes + i, 0x00100000);
      break;
    case Image::kRepeatedShortHeader:
      for (std::size_t i = 0; i + 8 <= length; i += 8) {
        Store32(bytes + i, 48);
        Store32(bytes + i + 4, kUnstampedType);
      }
      break;
    case Image::kSlotCrowding:
      // Three of its five sizes above 256 share a slot of a 32-slot cache hashed by 2^32 / phi.
      for (std::size_t i = 0; i + 8 <= length; i += 8) {
        Store32(bytes + i, 0x00770B00);
        Store32(bytes + i + 4, 0x002030F0);
      }
      break;
    case Image::kSizesSharingASlot: {
      // Six sizes, 8 more than multiples of 48, taking the 8-byte slots in turn, all with the same
      // top byte of their product with 2^32 / phi.
      std::vector<std::uint32_t> sizes;
      std::uint32_t wanted = 0;
      for (std::uint32_t size = 8 + 48 * 40; sizes.size() < 6; size += 48) {
        const std::uint32_t top = (size * 2654435769u) >> 24;
        if (sizes.empty()) wanted = top;
        if (top == wanted) sizes.push_back(size);
      }
      for (std::size_t i = 0; i + 8 <= length; i += 8) {
        Store32(bytes + i, sizes[(i / 8) % sizes.size()]);
        Store32(bytes + i + 4, kUnstampedType);
      }
      break;
    }
    case Image::kWord256:
      for (std::size_t i = 0; i + 4 <= length; i += 4) Store32(bytes + i, 0x00000100);
      break;
    case Image::kRandomThenZeros:
    case Image::kZerosThenRandom: {
      std::memset(bytes, 0, length);
      const std::size_t start = image == Image::kRandomThenZeros ? 0 : length - kGiB;
      for (std::size_t i = start; i + 8 <= start + kGiB; i += 8) {
        const std::uint64_t value = random.Next();
        std::memcpy(bytes + i, &value, 8);
      }
      break;
    }
    case Image::kHeaderEvery64:
      fillRandom();
      for (std::size_t offset = 0; offset + 65536 <= length; offset += 64) {
        const auto size = static_cast<std::uint32_t>(48 + 8 * (random.Next() % (65536 / 8 - 5)));
        Store32(bytes + offset, size);
        Store32(bytes + offset + 4, kUnstampedType);
        Store32(bytes + offset + size - 8, size);
      }
      break;
    case Image::kNearTheLength:
      // A candidate at every eighth offset of the first half, each of its own size, whose trailer
      // repeats it: the one at 8k is length - 8 - 16k long, the trailers descending as the
      // headers ascend.
      std::memset(bytes, 0, length);
      for (std::size_t k = 0; 16 * k + 16 < length; ++k) {
        const auto size = static_cast<std::uint32_t>(length - 8 - 16 * k);
        Store32(bytes + 8 * k, size);
        Store32(bytes + 8 * k + 4, kUnstampedType);
        Store32(bytes + 8 * k + size - 8, size);
      }
      break;
  }
}

// The obvious scanner's cost: its header and trailer checks at every offset, timed, and the CRC
// bytes of every candidate, at the CRC pass's speed. Where that CRC is at most four passes over
// the image it runs too, and counts the valid blocks, which the search must find as well.
Naive ObviousScanner(const std::byte* bytes, std::size_t length, double crcSeconds) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t crcBytes = 0;
  std::vector<std::size_t> candidates;
  for (std::size_t offset = 0; offset + rules::kMinimalSize <= length; ++offset) {
    const std::byte* block = bytes + offset;
    if (!rules::FitsIn(block, length - offset)) continue;
    const rules::SizeAndType fields = rules::ReadSizeAndType(block);
    if (rules::HeaderDefect(block, fields) != rules::Defect::kNone) continue;
    if (rules::BlockSize(block + fields.size - rules::kTrailerLength) != fields.size) continue;
    crcBytes += fields.size;
    if (crcBytes <= 4 * std::uint64_t{length}) candidates.push_back(offset);
  }
  const double checks = Seconds(std::chrono::steady_clock::now() - start);
  const double seconds =
      checks + static_cast<double>(crcBytes) / static_cast<double>(length) * crcSeconds;
  if (crcBytes > 4 * std::uint64_t{length}) return {seconds, -1};
  std::size_t found = 0;
  for (const std::size_t offset : candidates) {
    found += library::IsStructureValid(reinterpret_cast<const KyvHeader*>(bytes + offset),
                                       length - offset)
                 ? 1u
                 : 0u;
  }
  return {seconds, static_cast<double>(found)};
}

// One CRC pass over the image, the best of three.
double CrcPassSeconds(const std::byte* bytes, std::size_t length) {
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    const double start = ThreadSeconds();
    benchmark::DoNotOptimize(crc32::ExtendCrc32(crc32::kCrc32OfNothing, bytes, length));
    best = std::min(best, ThreadSeconds() - start);
  }
  return best;
}

// The floor under the search's trailer reads on random bytes, in the image's own pages. The
// latency: each read's place depends on the word read before it. The reads of a batch: three a
// page in a 1024th of the image (at least a page) after the other, each asked for 64 reads ahead,
// as the search reads its trailers.
void MeasureReads(Made& image) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(image.bytes);
  // Powers of two, so that no division joins the reads.
  const std::size_t reach = std::bit_floor(image.length - sizeof(std::uint32_t));
  // Places from the generator that fills the images, not from the bytes read.
  Random random{0x2545F4914F6CDD1Du};
  constexpr std::size_t kChained = std::size_t{1} << 15;
  std::uint32_t word = 0;
  double start = ThreadSeconds();
  for (std::size_t k = 0; k < kChained; ++k) {
    std::memcpy(&word, bytes + ((random.Next() + (word & 1u)) & (reach - 1)), sizeof word);
  }
  image.readLatencyNs = (ThreadSeconds() - start) / kChained * 1e9;
  benchmark::DoNotOptimize(word);
  const std::size_t span = std::max<std::size_t>(4096, reach / 1024);
  const std::size_t perSpan = span / 4096 * 16 / 5;
  constexpr std::size_t kAhead = 64;
  const std::size_t reads = std::min<std::size_t>(std::size_t{1} << 22, perSpan * (reach / span));
  // Each read's address, made before the reads are timed.
  std::vector<const unsigned char*> places(reads);
  for (std::size_t k = 0; k < reads; ++k) {
    places[k] = bytes + ((k / perSpan * span + (random.Next() & (span - 1))) & (reach - 1));
  }
  std::uint64_t sum = 0;
  start = ThreadSeconds();
  for (std::size_t k = 0; k < reads; ++k) {
    if (k + kAhead < reads) __builtin_prefetch(places[k + kAhead]);
    std::memcpy(&word, places[k], sizeof word);
    sum += word;
  }
  image.spanReadNs = (ThreadSeconds() - start) / static_cast<double>(reads) * 1e9;
  benchmark::DoNotOptimize(sum);
}

const Made& Make(Image image, std::size_t length) {
  if (made.bytes != nullptr && made.image == image && made.length == length) return made;
  std::free(made.bytes);
  made = {};
  made.bytes = static_cast<std::byte*>(std::aligned_alloc(2 * kMiB, length));
  if (made.bytes == nullptr) std::abort();
  // Huge pages unless KYV_SCAN_SMALL_PAGES is set: then 4 KiB pages, as a file's mapping gets.
  madvise(made.bytes, length,
          std::getenv("KYV_SCAN_SMALL_PAGES") ? MADV_NOHUGEPAGE : MADV_HUGEPAGE);
  made.length = length;
  made.image = image;
  Fill(image, made.bytes, length);
  made.crcSeconds = CrcPassSeconds(made.bytes, length);
  MeasureReads(made);
  // KYV_SCAN_NO_OBVIOUS skips the obvious scanner, whose checks take seconds per GiB.
  made.naive = std::getenv("KYV_SCAN_NO_OBVIOUS")
                   ? Naive{0, -1}
                   : ObviousScanner(made.bytes, length, made.crcSeconds);
  return made;
}

void BM_Scan(benchmark::State& state, Image image, std::size_t length) {
  const Made& image_ = Make(image, length);
  std::size_t found = 0;
  double seconds = 0;
  double crcSeconds = 0;
  std::size_t peak = 0;
  for (auto _ : state) {
    // The pass the search is compared with, timed just before it: the machine is shared, and its
    // memory's speed changes from one minute to the next.
    state.PauseTiming();
    crcSeconds += CrcPassSeconds(image_.bytes, image_.length);
    state.ResumeTiming();
    const std::size_t before = heapInUse.load();
    heapPeak = before;
    const double start = ThreadSeconds();
    found = library::FindStructures(image_.bytes, image_.length, 1,
                                    [](const library::StructureLocation&) { return true; });
    seconds += ThreadSeconds() - start;
    peak = std::max(peak, heapPeak.load() - before);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(length));
  state.counters["found"] = static_cast<double>(found);
  state.counters["crcPassMs"] = crcSeconds / iterations * 1e3;
  state.counters["scanOverCrcPass"] = seconds / crcSeconds;
  state.counters["peakHeapMiB"] = static_cast<double>(peak) / kMiB;
  state.counters["readLatencyNs"] = image_.readLatencyNs;
  state.counters["spanReadNs"] = image_.spanReadNs;
  state.counters["naiveSeconds"] = image_.naive.seconds;
  state.counters["naiveOverCrcPass"] = image_.naive.seconds / image_.crcSeconds;
  state.counters["naiveFound"] = image_.naive.found;
  if (image_.naive.found >= 0 && image_.naive.found != static_cast<double>(found)) {
    state.SkipWithError("the search and the obvious scanner found different counts");
  }
  state.SetLabel(Name(image));
}

void Register(Image image, std::size_t length) {
  const std::string name =
      std::string("Scan/") + Name(image) + "/" + std::to_string(length / kMiB) + "MiB";
  benchmark::RegisterBenchmark(name.c_str(), BM_Scan, image, length)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

// Every pattern at 1 GiB; those whose sizes do not depend on the image's length at each doubling
// from 256 MiB to 4 GiB; 1 GiB of random bytes at the start and at the end of 4 GiB.
const int kRegistered = [] {
  Register(Image::kRandom, kGiB);
  Register(Image::kRandom, 4 * kGiB);
  Register(Image::kRandomThenZeros, 4 * kGiB);
  Register(Image::kZerosThenRandom, 4 * kGiB);
  Register(Image::kPlanted, kGiB);
  for (const Image image : {Image::kRepeatedSizeWord, Image::kRepeatedShortHeader,
                            Image::kSlotCrowding, Image::kSizesSharingASlot, Image::kWord256}) {
    for (std::size_t length = 256 * kMiB; length <= 4 * kGiB; length *= 2) Register(image, length);
  }
  Register(Image::kHeaderEvery64, kGiB);
  Register(Image::kNearTheLength, kGiB);
  return 0;
}();

}  // namespace
