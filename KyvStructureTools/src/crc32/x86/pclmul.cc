// The 128-bit kernel: PCLMULQDQ folding of four lanes, for x86 CPUs without 256-bit multiplies.
#include "crc32/x86/kernels.h"

#include "crc32/engine.h"
#include "crc32/x86/fold128.h"

namespace kyv::crc32 {

__attribute__((target("pclmul,sse4.1"))) std::uint32_t ExtendPclmul(std::uint32_t crc,
                                                                    const std::byte* data,
                                                                    std::size_t length) noexcept {
  // Extend128 loads the last lane from data + length - 16, which for a shorter message would lie
  // before its start.
  if (length < 16) return ExtendPortableInline(crc, data, length);
  return Extend128(crc, data, length);
}

constexpr Kernels kPclmulKernels{ExtendPclmul, MakeResidueChecks<ResidueThrough<ExtendPclmul>>()};

__attribute__((target("pclmul,sse4.1"))) std::uint64_t CarrylessProductPclmul(
    std::uint32_t a, std::uint32_t b) noexcept {
  const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi32_si128(static_cast<int>(a)),
                                               _mm_cvtsi32_si128(static_cast<int>(b)), 0x00);
  std::uint64_t low;
  // A store, since 32-bit x86 has no move of 64 bits into one general register.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(&low), product);
  // Two 32-bit factors give at most 63 bits, so the shift drops nothing: 0x80000000 times itself
  // sets bit 62, returned as bit 63.
  return low << 1;
}

}  // namespace kyv::crc32
