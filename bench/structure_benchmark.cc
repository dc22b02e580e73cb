// Throughput of the exported operations beside what they are made of: the raw CRC-32 of zlib and
// of libdeflate, every kernel of the library's CRC engine forced, memcpy and memset of the same
// bytes, a one-core read of them (the memory's bound), and one clock reading. bench/ratios.py
// turns a JSON run into the ratios the library is held to.
#include <KyvStructureTools.h>
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "crc32/engine.h"

#ifdef KYV_BENCHMARK_LIBDEFLATE
#include <libdeflate.h>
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

constexpr std::int64_t kSizes[] = {48, 256, 4 << 10, 64 << 10, 1 << 20, 16 << 20};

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

// Distances modulo 4 KiB between source and destination.
void CopySizesAndDistances(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t size : kSizes) {
    for (const std::int64_t distance : {0, 16, 48, 2048}) benchmark->Args({size, distance});
  }
}

// Every kernel this CPU has, under its own name; the one the engine picks goes into the context.
const bool kKernelsRegistered = [] {
  namespace crc32 = kyv::crc32;
  benchmark::AddCustomContext("crc32_kernel", std::string(crc32::KernelName(crc32::BestKernel())));
  for (const crc32::KernelId id : crc32::kKernelIds) {
    if (const crc32::Kernels* kernels = crc32::KernelsFor(id); kernels != nullptr) {
      benchmark::RegisterBenchmark(("Kernel/" + std::string(crc32::KernelName(id))).c_str(),
                                   EngineKernel, kernels->extend)
          ->Apply(CrcSizes);
    }
  }
  return true;
}();

BENCHMARK(IsStructureValid)->Apply(CrcSizes);
BENCHMARK(CloseStructure<false>)->Name("CloseStructureKeepingTime")->Apply(BlockSizes);
BENCHMARK(CloseStructure<true>)->Name("CloseStructureWithNewTime")->Apply(BlockSizes);
BENCHMARK(OpenStructure)->Apply(BlockSizes);
BENCHMARK(OpenAndCloseStructure)->Apply(BlockSizes);
BENCHMARK(CopyStructure)->Apply(CopySizesAndDistances);
BENCHMARK(ZlibCrc32)->Apply(CrcSizes);
#ifdef KYV_BENCHMARK_LIBDEFLATE
BENCHMARK(LibdeflateCrc32)->Apply(CrcSizes);
#endif
#ifdef KYV_BENCHMARK_X86
BENCHMARK(ReadAvx2)->Apply(CrcSizes);
#endif
BENCHMARK(Memcpy)->Apply(BlockSizes);
BENCHMARK(Memset)->Apply(BlockSizes);
BENCHMARK(ClockReading);

}  // namespace
