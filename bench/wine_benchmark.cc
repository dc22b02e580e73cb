// The Windows DLL's CRC figures, run under wine: Google Benchmark has no mingw-w64 build here, so
// this program measures the same way on a small scale (calibrated iterations, repetitions in a
// shuffled order, medians) and writes Google Benchmark's JSON, which bench/ratios.py reads. It
// times the exported IsStructureValid and CloseStructure(false) beside zlib1.dll's crc32 and
// every kernel of the engine, forced; and CopyStructure at several distances modulo 4 KiB between
// the blocks beside memcpy at a distance where the C library's is fast, with the names that
// bench/structure_benchmark.cc gives them.
#include <KyvStructureTools.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crc32/engine.h"

namespace {

namespace schema = kyv::configuration::schema;

constexpr unsigned int kBlockType = 0x80000001;
constexpr std::size_t kSizes[] = {48, 256, 4 << 10, 64 << 10, 1 << 20, 16 << 20};
// Copies from 4 KiB on, at these distances modulo 4 KiB; memcpy at the last one.
constexpr std::size_t kShortestCopy = 4 << 10;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kDistances[] = {0, 16, 48, 2048};
constexpr std::size_t kGoodDistance = 2048;

template <typename T>
void KeepValue(const T& value) {
  __asm__ volatile("" : : "g"(value) : "memory");
}

struct Case {
  Case(std::string_view what, std::string_view kernel, std::size_t size,
       std::function<void()> runOnce)
      : name(what), run(std::move(runOnce)) {
    name.append(kernel);
    name.push_back('/');
    name.append(std::to_string(size));
  }

  std::string name;
  std::function<void()> run;
  std::uint64_t iterations = 1;
  std::vector<double> nanoseconds;
};

// Opens a block of `size` bytes, fills its payload with a pattern and seals it.
KyvHeader* SealedBlock(unsigned char* bytes, std::size_t size) {
  auto* header = reinterpret_cast<KyvHeader*>(bytes);
  schema::OpenStructure(header, kBlockType, static_cast<unsigned int>(size));
  for (std::size_t i = sizeof(KyvHeader); i + 8 < size; ++i) {
    bytes[i] = static_cast<unsigned char>(i * 131 + 7);
  }
  schema::CloseStructure(header, false);
  return header;
}

double TimeRun(Case& c) {
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < c.iterations; ++i) c.run();
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / static_cast<double>(c.iterations);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::atoi(argv[1]) : 10;
  std::vector<std::vector<unsigned char>> blocks;
  blocks.reserve(std::size(kSizes));
  std::vector<Case> cases;
  for (const std::size_t size : kSizes) {
    std::vector<unsigned char>& block = blocks.emplace_back(size);
    KyvHeader* header = SealedBlock(block.data(), size);
    const auto* bytes = reinterpret_cast<const std::byte*>(block.data());
    cases.emplace_back(Case{"IsStructureValid", "", size,
                            [header] { KeepValue(schema::IsStructureValid(header)); }});
    cases.emplace_back(Case{"CloseStructureKeepingTime", "", size, [header] {
                              schema::CloseStructure(header, false);
                              KeepValue(header);
                            }});
    cases.emplace_back(Case{"ZlibCrc32", "", size, [bytes, size] {
                              KeepValue(crc32_z(0, reinterpret_cast<const Bytef*>(bytes), size));
                            }});
    for (const kyv::crc32::KernelId id : kyv::crc32::kKernelIds) {
      if (const kyv::crc32::Kernels* kernels = kyv::crc32::KernelsFor(id); kernels != nullptr) {
        const kyv::crc32::Kernel kernel = kernels->extend;
        cases.emplace_back(Case{"Kernel/", kyv::crc32::KernelName(id), size,
                                [kernel, bytes, size] { KeepValue(kernel(0, bytes, size)); }});
      }
    }
    if (size < kShortestCopy) continue;
    // A source block on a page boundary and a destination `distance` bytes past the next page
    // boundary after it, as two consecutive heap allocations of a page-multiple size lie
    // (distance 16), in one allocation.
    const std::size_t pages = (size + kPage - 1) / kPage * kPage;
    for (const std::size_t distance : kDistances) {
      std::vector<unsigned char>& region = blocks.emplace_back(2 * pages + 2 * kPage);
      const auto start = reinterpret_cast<std::uintptr_t>(region.data());
      unsigned char* from = region.data() + (kPage - start % kPage) % kPage;
      const KyvHeader* source = SealedBlock(from, size);
      unsigned char* to = from + pages + distance;
      auto* destination = reinterpret_cast<KyvHeader*>(to);
      schema::OpenStructure(destination, kBlockType, static_cast<unsigned int>(size));
      Case& copy = cases.emplace_back(Case{"CopyStructure", "", size, [destination, source] {
                                             schema::CopyStructure(destination, source);
                                             KeepValue(destination);
                                           }});
      copy.name.push_back('/');
      copy.name.append(std::to_string(distance));
      copy.run();
      if (!schema::IsStructureValid(destination)) {
        std::fprintf(stderr, "%s: copy is not valid\n", copy.name.c_str());
        return 1;
      }
      if (distance == kGoodDistance) {
        cases.emplace_back(Case{"Memcpy", "", size, [to, from, size] {
                                  std::memcpy(to, from, size);
                                  KeepValue(to);
                                }});
      }
    }
  }
  // Iterations for about 20 ms a repetition.
  for (Case& c : cases) {
    while (TimeRun(c) * static_cast<double>(c.iterations) < 2e7) c.iterations *= 2;
  }
  std::mt19937 random(1);
  std::vector<Case*> order;
  for (Case& c : cases) order.push_back(&c);
  for (int repetition = 0; repetition < repetitions; ++repetition) {
    std::shuffle(order.begin(), order.end(), random);
    for (Case* c : order) c->nanoseconds.push_back(TimeRun(*c));
  }
  std::printf(
      "{\n  \"context\": {\"executable\": \"kyv_wine_benchmarks\", \"crc32_kernel\": \"%s\", "
      "\"repetitions\": %d},\n  \"benchmarks\": [\n",
      std::string(kyv::crc32::KernelName(kyv::crc32::BestKernel())).c_str(), repetitions);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::printf(
        "    {\"name\": \"%s_median\", \"run_name\": \"%s\", \"run_type\": \"aggregate\", "
        "\"aggregate_name\": \"median\", \"real_time\": %.3f, \"time_unit\": \"ns\"}%s\n",
        cases[i].name.c_str(), cases[i].name.c_str(), Median(cases[i].nanoseconds),
        i + 1 < cases.size() ? "," : "");
  }
  std::printf("  ]\n}\n");
  return 0;
}
