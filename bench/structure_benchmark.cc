// Throughput of the exported operations beside what they are made of: the raw CRC-32 of zlib and
// of libdeflate, memcpy and memset of the same bytes, and one clock reading. bench/ratios.py turns
// a JSON run into the ratios the library is held to.
#include <KyvStructureTools.h>
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#ifdef KYV_BENCHMARK_LIBDEFLATE
#include <libdeflate.h>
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

void CopyStructure(benchmark::State& state) {
  const Buffer source = SealedBlock(BlockSize(state));
  const Buffer destination(source.size());
  schema::OpenStructure(destination.header(), kBlockType, static_cast<unsigned int>(source.size()));
  for (auto _ : state) {
    schema::CopyStructure(destination.header(), source.header());
    benchmark::ClobberMemory();
  }
  if (!schema::IsStructureValid(destination.header())) state.SkipWithError("copy is not valid");
  CountBytes(state);
}

void ZlibCrc32(benchmark::State& state) {
  const Buffer block(BlockSize(state));
  const auto* data = reinterpret_cast<const Bytef*>(block.data());
  const auto length = static_cast<z_size_t>(block.size());
  for (auto _ : state) benchmark::DoNotOptimize(crc32_z(0, data, length));
  CountBytes(state);
}

#ifdef KYV_BENCHMARK_LIBDEFLATE
void LibdeflateCrc32(benchmark::State& state) {
  const Buffer block(BlockSize(state));
  for (auto _ : state) benchmark::DoNotOptimize(libdeflate_crc32(0, block.data(), block.size()));
  CountBytes(state);
}
#endif

void Memcpy(benchmark::State& state) {
  const Buffer source(BlockSize(state));
  const Buffer destination(source.size());
  for (auto _ : state) {
    std::byte* to = destination.data();
    benchmark::DoNotOptimize(to);
    std::memcpy(to, source.data(), source.size());
    benchmark::ClobberMemory();
  }
  CountBytes(state);
}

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

void BlockSizes(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t size : {48, 256, 4 << 10, 64 << 10, 1 << 20, 16 << 20}) {
    benchmark->Arg(size);
  }
}

BENCHMARK(IsStructureValid)->Apply(BlockSizes);
BENCHMARK(CloseStructure<false>)->Name("CloseStructureKeepingTime")->Apply(BlockSizes);
BENCHMARK(CloseStructure<true>)->Name("CloseStructureWithNewTime")->Apply(BlockSizes);
BENCHMARK(OpenStructure)->Apply(BlockSizes);
BENCHMARK(OpenAndCloseStructure)->Apply(BlockSizes);
BENCHMARK(CopyStructure)->Apply(BlockSizes);
BENCHMARK(ZlibCrc32)->Apply(BlockSizes);
#ifdef KYV_BENCHMARK_LIBDEFLATE
BENCHMARK(LibdeflateCrc32)->Apply(BlockSizes);
#endif
BENCHMARK(Memcpy)->Apply(BlockSizes);
BENCHMARK(Memset)->Apply(BlockSizes);
BENCHMARK(ClockReading);

}  // namespace
