// Throughput of the exported operations beside what they are made of: the raw CRC-32 of zlib, of
// libdeflate and of ISA-L, every kernel of the library's CRC engine forced, memcpy and memset of
// the same bytes, one-core reads of them with 256-bit and 512-bit loads (the memory's bound), the
// carry-less multiplier's issue rate (the folding's bound), and one clock reading. The operations
// also on blocks that begin right after an unreadable page, and copies between close neighbours.
// bench/ratios.py turns a JSON run into the ratios the library is held to.
#include <KyvStructureTools.h>
#include <benchmark/benchmark.h>
#include <kyv_structure_tools.h>
#include <zlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "crc32/engine.h"

#ifdef KYV_BENCHMARK_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef KYV_BENCHMARK_ISAL
#include <isa-l/crc.h>
#endif
#ifdef KYV_BENCHMARK_X86
#include <immintrin.h>
#endif

namespace {

namespace schema = kyv::configuration::schema;

// The top bit exempts a block from the stamp checks, so blocks validate whatever the machine
// identity is.
constexpr unsigned int kBlockType = 0x80000001;

struct FreeDeleter {
  void operator()(std::byte* bytes) const noexcept { std::free(bytes); }
};

// Cache-line aligned memory, so that every benchmark of a size sees the same alignment.
class Buffer {
 public:
  explicit Buffer(std::size_t size)
      : size_(size),
        bytes_(static_cast<std::byte*>(std::aligned_alloc(64, (size + 63) / 64 * 64))) {
    if (bytes_ == nullptr) std::abort();
    for (std::size_t i = 0; i < size; ++i) bytes_.get()[i] = static_cast<std::byte>(i * 131 + 7);
  }

  std::byte* data() const noexcept { return bytes_.get(); }
  std::size_t size() const noexcept { return size_; }
  KyvHeader* header() const noexcept { return reinterpret_cast<KyvHeader*>(bytes_.get()); }

 private:
  std::size_t size_;
  std::unique_ptr<std::byte, FreeDeleter> bytes_;
};

std::size_t BlockSize(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0));
}

// An opened block with a payload pattern, sealed.
Buffer SealedBlock(std::size_t size) {
  Buffer block(size);
  schema::OpenStructure(block.header(), kBlockType, static_cast<unsigned int>(size));
  for (std::size_t i = sizeof(KyvHeader); i + 8 < size; ++i) {
    block.data()[i] = static_cast<std::byte>(i * 131 + 7);
  }
  schema::CloseStructure(block.header(), false);
  return block;
}

void CountBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void IsStructureValid(benchmark::State& state) {
  const Buffer block = SealedBlock(BlockSize(state));
  if (!schema::IsStructureValid(block.header())) state.SkipWithError("block does not validate");
  for (auto _ : state) benchmark::DoNotOptimize(schema::IsStructureValid(block.header()));
  CountBytes(state);
}

template <bool updateTimeStamp>
void CloseStructure(benchmark::State& state) {
  const Buffer block = SealedBlock(BlockSize(state));
  for (auto _ : state) {
    schema::CloseStructure(block.header(), updateTimeStamp);
    benchmark::ClobberMemory();
  }
  CountBytes(state);
}

void OpenStructure(benchmark::State& state) {
  const Buffer block(BlockSize(state));
  const auto size = static_cast<unsigned int>(block.size());
  for (auto _ : state) {
    schema::OpenStructure(block.header(), kBlockType, size);
    benchmark::ClobberMemory();
  }
  CountBytes(state);
}

void OpenAndCloseStructure(benchmark::State& state) {
  const Buffer block(BlockSize(state));
  const auto size = static_cast<unsigned int>(block.size());
  for (auto _ : state) {
    schema::OpenStructure(block.header(), kBlockType, size);
    schema::CloseStructure(block.header(), true);
    benchmark::ClobberMemory();
  }
  CountBytes(state);
}

// A source block on a page boundary and a destination `distance` bytes past the next page
// boundary after it, as two consecutive heap allocations of a page-multiple size lie (distance
// 16), in one allocation.
class BlockPair {
 public:
  BlockPair(std::size_t size, std::size_t distance)
      : pages_((size + 4095) / 4096 * 4096),
        region_(2 * pages_ + 4096),
        destinationOffset_(pages_ + distance) {
    std::byte* source = region_.data();
    schema::OpenStructure(Header(source), kBlockType, static_cast<unsigned int>(size));
    for (std::size_t i = sizeof(KyvHeader); i + 8 < size; ++i) {
      source[i] = static_cast<std::byte>(i * 131 + 7);
    }
    schema::CloseStructure(Header(source), false);
    schema::OpenStructure(Header(destination()), kBlockType, static_cast<unsigned int>(size));
  }

  KyvHeader* source() const noexcept { return Header(region_.data()); }
  std::byte* destination() const noexcept { return region_.data() + destinationOffset_; }

 private:
  static KyvHeader* Header(std::byte* bytes) noexcept {
    return reinterpret_cast<KyvHeader*>(bytes);
  }

  std::size_t pages_;
  Buffer region_;
  std::size_t destinationOffset_;
};

// Pages of their own with an unreadable page before and after them, as a mapping of a block file
// begins: blocks placed at their start begin right after the unreadable page.
class GuardedPages {
 public:
  explicit GuardedPages(std::size_t bytes)
      : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))),
        length_((bytes + page_ - 1) / page_ * page_ + 2 * page_) {
    void* mapping =
        ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) std::abort();
    mapping_ = static_cast<std::byte*>(mapping);
    if (::mprotect(mapping_, page_, PROT_NONE) != 0 ||
        ::mprotect(mapping_ + length_ - page_, page_, PROT_NONE) != 0) {
      std::abort();
    }
  }
  GuardedPages(const GuardedPages&) = delete;
  GuardedPages& operator=(const GuardedPages&) = delete;
  ~GuardedPages() { ::munmap(mapping_, length_); }

  // Right after the unreadable page before them.
  std::byte* start() const noexcept { return mapping_ + page_; }

 private:
  std::size_t page_;
  std::size_t length_;
  std::byte* mapping_ = nullptr;
};

// A sealed block of `size` bytes at `at`.
KyvHeader* SealAt(std::byte* at, std::size_t size) {
  auto* header = reinterpret_cast<KyvHeader*>(at);
  schema::OpenStructure(header, kBlockType, static_cast<unsigned int>(size));
  for (std::size_t i = sizeof(KyvHeader); i + 8 < size; ++i) {
    at[i] = static_cast<std::byte>(i * 131 + 7);
  }
  schema::CloseStructure(header, false);
  return header;
}

void IsStructureValidAtPageEdge(benchmark::State& state) {
  const GuardedPages pages(BlockSize(state));
  const KyvHeader* block = SealAt(pages.start(), BlockSize(state));
  if (!schema::IsStructureValid(block)) state.SkipWithError("block does not validate");
  for (auto _ : state) benchmark::DoNotOptimize(schema::IsStructureValid(block));
  CountBytes(state);
}

void CloseStructureAtPageEdge(benchmark::State& state) {
  const GuardedPages pages(BlockSize(state));
  KyvHeader* block = SealAt(pages.start(), BlockSize(state));
  for (auto _ : state) {
    schema::CloseStructure(block, false);
    benchmark::ClobberMemory();
  }
  CountBytes(state);
}

// Source and destination each right after an unreadable page.
void CopyStructureAtPageEdge(benchmark::State& state) {
  const GuardedPages from(BlockSize(state)), to(BlockSize(state));
  const KyvHeader* source = SealAt(from.start(), BlockSize(state));
  KyvHeader* destination = SealAt(to.start(), BlockSize(state));
  for (auto _ : state) {
    schema::CopyStructure(destination, source);
    benchmark::ClobberMemory();
  }
  if (!schema::IsStructureValid(destination)) state.SkipWithError("copy is not valid");
  CountBytes(state);
}

// A copy to a close neighbour of the source in one allocation: the destination `distance` bytes
// after (or, negative, before) the source, not overlapping it.
void CopyStructureToNeighbour(benchmark::State& state) {
  const std::size_t size = BlockSize(state);
  const auto distance = static_cast<std::ptrdiff_t>(state.range(1));
  const Buffer region(3 * 4096 + 4 * size + 8192);
  std::byte* source = region.data() + 4096 + 2 * size;
  KyvHeader* destination = SealAt(source + distance, size);
  const KyvHeader* block = SealAt(source, size);
  for (auto _ : state) {
    schema::CopyStructure(destination, block);
    benchmark::ClobberMemory();
  }
  if (!schema::IsStructureValid(destination)) state.SkipWithError("copy is not valid");
  CountBytes(state);
}

void CopyStructure(benchmark::State& state) {
  const auto distance = static_cast<std::size_t>(state.range(1));
  const BlockPair blocks(BlockSize(state), distance);
  KyvHeader* destination = reinterpret_cast<KyvHeader*>(blocks.destination());
  for (auto _ : state) {
    schema::CopyStructure(destination, blocks.source());
    benchmark::ClobberMemory();
  }
  if (!schema::IsStructureValid(destination)) state.SkipWithError("copy is not valid");
  CountBytes(state);
}

void ZlibCrc32(benchmark::State& state) {
  const Buffer block(BlockSize(state));
  const auto* data = reinterpret_cast<const Bytef*>(block.data());
  const auto length = static_cast<z_size_t>(block.size());
  for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0, data, length));
  CountBytes(state);
}

// A kernel of the library's engine, forced, through the engine's objects (the shared library
// exports none of it).
void EngineKernel(benchmark::State& state, kyv::crc32::Kernel kernel) {
  const Buffer block(BlockSize(state));
  for (auto _ : state) benchmark::DoNotOptimize(kernel(0, block.data(), block.size()));
  CountBytes(state);
}

#ifdef KYV_BENCHMARK_LIBDEFLATE
void LibdeflateCrc32(benchmark::State& state) {
  const Buffer block(BlockSize(state));
  for (auto _ : state) benchmark::DoNotOptimize(libdeflate_crc32(0, block.data(), block.size()));
  CountBytes(state);
}
#endif

#ifdef KYV_BENCHMARK_ISAL
void IsalCrc32(benchmark::State& state) {
  const Buffer block(BlockSize(state));
  const auto* data = reinterpret_cast<const unsigned char*>(block.data());
  for (auto _ : state) benchmark::DoNotOptimize(crc32_gzip_refl(0, data, block.size()));
  CountBytes(state);
}

// ISA-L's CRC over the bytes that sealing covers: all of the block but its last four, the CRC.
void IsalCrc32OfSealedBytes(benchmark::State& state) {
  const Buffer block(BlockSize(state));
  const auto* data = reinterpret_cast<const unsigned char*>(block.data());
  for (auto _ : state) benchmark::DoNotOptimize(crc32_gzip_refl(0, data, block.size() - 4));
  CountBytes(state);
}
#endif

// memcpy at a distance where the C library's is fast: 2 KiB past a page boundary.
void Memcpy(benchmark::State& state) {
  const BlockPair blocks(BlockSize(state), 2048);
  const auto* from = reinterpret_cast<const std::byte*>(blocks.source());
  for (auto _ : state) {
    std::byte* to = blocks.destination();
    benchmark::DoNotOptimize(to);
    std::memcpy(to, from, BlockSize(state));
    benchmark::ClobberMemory();
  }
  CountBytes(state);
}

#ifdef KYV_BENCHMARK_X86
// Reads the bytes with 256-bit loads, four independent accumulators, no other work: what one
// core gets from memory, the bound of any CRC beyond the caches.
__attribute__((target("avx2"))) void ReadAvx2(benchmark::State& state) {
  const Buffer block(BlockSize(state));
  for (auto _ : state) {
    __m256i sums[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                       _mm256_setzero_si256()};
    const std::byte* data = block.data();
    std::size_t left = block.size();
    for (; left >= 128; data += 128, left -= 128) {
      for (int i = 0; i < 4; ++i) {
        sums[i] = _mm256_xor_si256(
            sums[i], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32 * i)));
      }
    }
    for (; left > 0; ++data, --left)
      sums[0] = _mm256_xor_si256(sums[0], _mm256_set1_epi8(static_cast<char>(*data)));
    __m256i sum =
        _mm256_xor_si256(_mm256_xor_si256(sums[0], sums[1]), _mm256_xor_si256(sums[2], sums[3]));
    benchmark::DoNotOptimize(sum);
  }
  CountBytes(state);
}

// The same with 512-bit loads, four accumulators, the rest by a masked load.
__attribute__((target("avx512f,avx512bw"))) void ReadAvx512(benchmark::State& state) {
  const Buffer block(BlockSize(state));
  for (auto _ : state) {
    __m512i sum0 = _mm512_setzero_si512(), sum1 = sum0, sum2 = sum0, sum3 = sum0;
    const std::byte* data = block.data();
    std::size_t left = block.size();
    for (; left >= 256; data += 256, left -= 256) {
      sum0 = _mm512_xor_si512(sum0, _mm512_loadu_si512(data));
      sum1 = _mm512_xor_si512(sum1, _mm512_loadu_si512(data + 64));
      sum2 = _mm512_xor_si512(sum2, _mm512_loadu_si512(data + 128));
      sum3 = _mm512_xor_si512(sum3, _mm512_loadu_si512(data + 192));
    }
    for (; left > 0; data += 64, left -= std::min<std::size_t>(left, 64)) {
      const __mmask64 mask = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
      sum0 = _mm512_xor_si512(sum0, _mm512_maskz_loadu_epi8(mask, data));
    }
    __m512i sum = _mm512_xor_si512(_mm512_xor_si512(sum0, sum1), _mm512_xor_si512(sum2, sum3));
    benchmark::DoNotOptimize(sum);
  }
  CountBytes(state);
}

// The carry-less multiplier's issue rate: twelve independent chains of multiplies, enough to
// cover its latency, and nothing else. Folding takes two multiplies per register of message, so
// the bytes counted are half a register per multiply: the throughput shown is the bound of any
// folding kernel of that width.
constexpr int kChains = 12;
constexpr int kMultipliesPerIteration = kChains * 64;

void CountMultiplies(benchmark::State& state, std::size_t registerBytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kMultipliesPerIteration *
                          static_cast<std::int64_t>(registerBytes / 2));
}

__attribute__((target("vpclmulqdq,avx2"))) void MultiplierBound256(benchmark::State& state) {
  __m256i chains[kChains];
  for (int i = 0; i < kChains; ++i) chains[i] = _mm256_set1_epi32(0x5A5A5A5A + i);
  const __m256i constant = _mm256_set1_epi32(0x3C3C3C3C);
  for (auto _ : state) {
    for (int round = 0; round < kMultipliesPerIteration / kChains; ++round) {
#pragma GCC unroll 12
      for (int i = 0; i < kChains; ++i)
        chains[i] = _mm256_clmulepi64_epi128(chains[i], constant, 1);
    }
#pragma GCC unroll 12
    for (int i = 0; i < kChains; ++i) benchmark::DoNotOptimize(chains[i]);
  }
  CountMultiplies(state, sizeof(__m256i));
}

__attribute__((target("vpclmulqdq,avx512f"))) void MultiplierBound512(benchmark::State& state) {
  __m512i chains[kChains];
  for (int i = 0; i < kChains; ++i) chains[i] = _mm512_set1_epi32(0x5A5A5A5A + i);
  const __m512i constant = _mm512_set1_epi32(0x3C3C3C3C);
  for (auto _ : state) {
    for (int round = 0; round < kMultipliesPerIteration / kChains; ++round) {
#pragma GCC unroll 12
      for (int i = 0; i < kChains; ++i)
        chains[i] = _mm512_clmulepi64_epi128(chains[i], constant, 1);
    }
#pragma GCC unroll 12
    for (int i = 0; i < kChains; ++i) benchmark::DoNotOptimize(chains[i]);
  }
  CountMultiplies(state, sizeof(__m512i));
}
#endif

void Memset(benchmark::State& state) {
  const Buffer block(BlockSize(state));
  for (auto _ : state) {
    std::byte* to = block.data();
    benchmark::DoNotOptimize(to);
    std::memset(to, 0, block.size());
    benchmark::ClobberMemory();
  }
  CountBytes(state);
}

void ClockReading(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::system_clock::now());
}

constexpr std::int64_t kSizes[] = {48,      256,      512,     1 << 10, 2 << 10,
                                   4 << 10, 64 << 10, 1 << 20, 16 << 20};

void BlockSizes(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t size : kSizes) benchmark->Arg(size);
}

// The CRC's benchmarks also at sizes between the short ones, as blocks have them (multiples of 8),
// and beyond the caches.
void CrcSizes(benchmark::internal::Benchmark* benchmark) {
  BlockSizes(benchmark);
  for (const std::int64_t size : {56, 72, 120, 200}) benchmark->Arg(size);
  benchmark->Arg(std::int64_t{256} << 20);
}

// Distances modulo 4 KiB between source and destination, at every block size and beyond the
// caches.
void CopySizesAndDistances(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t size : kSizes) {
    for (const std::int64_t distance : {0, 16, 48, 2048}) benchmark->Args({size, distance});
  }
  for (const std::int64_t distance : {0, 16, 48, 2048}) {
    benchmark->Args({std::int64_t{256} << 20, distance});
  }
}

void CopySizes(benchmark::internal::Benchmark* benchmark) {
  BlockSizes(benchmark);
  benchmark->Arg(std::int64_t{256} << 20);
}

// Neighbours of the shortest block: right after or before it, 8 bytes apart, a page and 16 bytes
// away; and of a 256-byte block.
void NeighbourSizesAndDistances(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t distance : {-56, -48, 48, 56, 4096 + 16, -(4096 + 16)}) {
    benchmark->Args({48, distance});
  }
  for (const std::int64_t distance : {-264, 256, 264, 4096 + 16}) benchmark->Args({256, distance});
}

// Every kernel this CPU has, under its own name; the one the engine picks goes into the context.
const bool kKernelsRegistered = [] {
  namespace crc32 = kyv::crc32;
  // The shared library's own answer: its engine is a copy apart from the one linked here.
  benchmark::AddCustomContext("crc32_kernel", kyv_crc32_kernel());
#ifndef KYV_BENCHMARK_ISAL
  benchmark::AddCustomContext("isal", "not found (Debian libisal-dev): IsalCrc32 skipped");
#endif
  for (const crc32::KernelId id : crc32::kKernelIds) {
    if (const crc32::Kernels* kernels = crc32::KernelsFor(id); kernels != nullptr) {
      benchmark::RegisterBenchmark(("Kernel/" + std::string(crc32::KernelName(id))).c_str(),
                                   EngineKernel, kernels->extend)
          ->Apply(CrcSizes);
    }
  }
  return true;
}();

#ifdef KYV_BENCHMARK_X86
// The reads and the multiplier's loops run instructions this CPU may lack: registered only where
// it has them, and named in the context where it does not.
const bool kCpuBoundsRegistered = [] {
  const auto offer = [](const char* name, const char* features, bool available, auto function,
                        bool bySize) {
    if (!available) {
      benchmark::AddCustomContext(std::string(name) + "_skipped",
                                  std::string("this CPU lacks ") + features);
      return;
    }
    benchmark::internal::Benchmark* registered = benchmark::RegisterBenchmark(name, function);
    if (bySize) registered->Apply(CrcSizes);
  };
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  const bool avx512 =
      __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  const bool vpclmul = __builtin_cpu_supports("vpclmulqdq") != 0;
  offer("ReadAvx2", "AVX2", avx2, ReadAvx2, true);
  offer("ReadAvx512", "AVX-512 F and BW", avx512, ReadAvx512, true);
  offer("MultiplierBound256", "VPCLMULQDQ with AVX2", avx2 && vpclmul, MultiplierBound256, false);
  offer("MultiplierBound512", "VPCLMULQDQ with AVX-512", avx512 && vpclmul, MultiplierBound512,
        false);
  return true;
}();
#endif

BENCHMARK(IsStructureValid)->Apply(CrcSizes);
BENCHMARK(CloseStructure<false>)->Name("CloseStructureKeepingTime")->Apply(BlockSizes);
BENCHMARK(CloseStructure<true>)->Name("CloseStructureWithNewTime")->Apply(BlockSizes);
BENCHMARK(OpenStructure)->Apply(BlockSizes);
BENCHMARK(OpenAndCloseStructure)->Apply(BlockSizes);
BENCHMARK(CopyStructure)->Apply(CopySizesAndDistances);
BENCHMARK(CopyStructureToNeighbour)->Apply(NeighbourSizesAndDistances);
BENCHMARK(IsStructureValidAtPageEdge)->Apply(CrcSizes);
BENCHMARK(CloseStructureAtPageEdge)->Apply(BlockSizes);
BENCHMARK(CopyStructureAtPageEdge)->Apply(BlockSizes);
BENCHMARK(ZlibCrc32)->Apply(CrcSizes);
#ifdef KYV_BENCHMARK_LIBDEFLATE
BENCHMARK(LibdeflateCrc32)->Apply(CrcSizes);
#endif
#ifdef KYV_BENCHMARK_ISAL
BENCHMARK(IsalCrc32)->Apply(CrcSizes);
BENCHMARK(IsalCrc32OfSealedBytes)->Apply(BlockSizes);
#endif
BENCHMARK(Memcpy)->Apply(CopySizes);
BENCHMARK(Memset)->Apply(BlockSizes);
BENCHMARK(ClockReading);

}  // namespace
