#include "schema/scan_filter.h"

#include <bit>
#include <cstring>

#if defined(KYV_X86_FEATURES)
#include "cpu/x86.h"
#endif

namespace kyv::schema {
namespace {

// Sixteen bytes, one per offset; GCC's and clang's vector extension, which compiles to the
// processor's vector instructions where it has them.
constexpr std::size_t kLanes = 16;
using Lanes = unsigned char __attribute__((vector_size(kLanes)));
using Flags = signed char __attribute__((vector_size(kLanes)));

// The lanes from `at`, through memory: a vector is never a function's value, whose passing would
// depend on whether the target has vector registers.
void Load(Lanes& lanes, const unsigned char* at) { std::memcpy(&lanes, at, sizeof lanes); }

}  // namespace

std::size_t FilterHeadersPortable(const std::byte* image, std::size_t length, std::size_t first,
                                  std::size_t end, std::uint16_t* kept) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(image);
  const unsigned topByteLimit = TopByteLimit(length, first);
  const Lanes limit = Lanes{} + static_cast<unsigned char>(topByteLimit);
  std::size_t count = 0;
  std::size_t offset = first;
  for (; offset + kLanes <= end; offset += kLanes) {
    Lanes low, second, third, top;
    Load(low, bytes + offset);
    Load(second, bytes + offset + 1);
    Load(third, bytes + offset + 2);
    Load(top, bytes + offset + 3);
    const Flags passes = ((low & (kAlignment - 1)) == 0) & (top <= limit) &
                         ((low >= kMinimalSize) | ((second | third | top) != 0));
    std::uint64_t halves[2];
    std::memcpy(halves, &passes, sizeof halves);
    for (unsigned half = 0; half < 2; ++half) {
      std::uint64_t word = halves[half] & 0x8080808080808080u;
      while (word != 0) {
        const std::size_t lane = half * 8 + static_cast<unsigned>(std::countr_zero(word)) / 8;
        word &= word - 1;
        kept[count++] = static_cast<std::uint16_t>(offset + lane - first);
      }
    }
  }
  return KeepWhereSizeMayFit(bytes, first, offset, end, 1, topByteLimit, kept, count);
}

HeaderFilter ProcessorHeaderFilter() noexcept {
#if defined(KYV_X86_FEATURES)
  static const HeaderFilter filter = cpu::ProcessorFeatures().avx512vbmi2 ? FilterHeaders512
                                     : cpu::ProcessorFeatures().avx2      ? FilterHeaders256
                                                                          : FilterHeadersPortable;
  return filter;
#else
  return FilterHeadersPortable;
#endif
}

}  // namespace kyv::schema
