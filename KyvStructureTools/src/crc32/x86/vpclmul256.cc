// The 256-bit kernel: VPCLMULQDQ folds two lanes per instruction. Four independent accumulators
// (eight lanes, 128 bytes) keep the multiplier busy: one alone would wait on its own chain.
#include <immintrin.h>

#include "crc32/x86/copy_ahead.h"
#include "crc32/x86/fold128.h"
#include "crc32/x86/fold256.h"
#include "crc32/x86/kernels.h"

namespace kyv::crc32 {
namespace {

// Reads this far ahead of the folds keep a message beyond the caches streaming.
constexpr std::size_t kPrefetchDistance = 2048;

static_assert(kLongestResidueCheck <= kMaximumShort);

// Beyond kMaximumShort bytes. A function of its own, so that the short paths do without the set-up
// its registers need (on 32-bit x86 a realigned stack).
__attribute__((KYV_CRC32_VPCLMUL_TARGET, noinline)) std::uint32_t ExtendLong(
    std::uint32_t crc, const std::byte* data, std::size_t length) noexcept {
  // Four accumulators, named so that they stay in registers (eight on 32-bit x86 suffice).
  __m256i lanes0 = _mm256_xor_si256(
      Load256(data), _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  __m256i lanes1 = Load256(data + 32), lanes2 = Load256(data + 64), lanes3 = Load256(data + 96);
  data += 128;
  length -= 128;
  const __m256i by1024 = Constants256(FoldBy(1024));
  for (; length >= 128; data += 128, length -= 128) {
    _mm_prefetch(reinterpret_cast<const char*>(data + kPrefetchDistance), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(data + kPrefetchDistance + 64), _MM_HINT_T0);
    lanes0 = Fold256(lanes0, by1024, Load256(data));
    lanes1 = Fold256(lanes1, by1024, Load256(data + 32));
    lanes2 = Fold256(lanes2, by1024, Load256(data + 64));
    lanes3 = Fold256(lanes3, by1024, Load256(data + 96));
  }
  // The eight lanes in flight and the whole 32-byte pieces left, each multiplied straight onto
  // the 96 bits by the constants of its distance from the end: no chain of folds.
  __m256i sum256 = _mm256_xor_si256(
      _mm256_xor_si256(Multiplied256(lanes0, length + 128), Multiplied256(lanes1, length + 96)),
      _mm256_xor_si256(Multiplied256(lanes2, length + 64), Multiplied256(lanes3, length + 32)));
  for (; length >= 32; data += 32, length -= 32) {
    sum256 = _mm256_xor_si256(sum256, Multiplied256(Load256(data), length));
  }
  __m128i sum = AddHalves(sum256);
  if (length > 0) sum = _mm_xor_si128(sum, TailTo96(data, length, _mm_setzero_si128()));
  return Barrett96(sum);
}

// The copy that loads ahead, in 256-bit registers.
__attribute__((KYV_CRC32_VPCLMUL_TARGET)) void CopyAhead256(std::byte* destination,
                                                            const std::byte* source,
                                                            std::size_t length) noexcept {
  CopyAhead<32>(destination, source, length);
}

}  // namespace

__attribute__((KYV_CRC32_VPCLMUL_TARGET)) std::uint32_t ExtendVpclmul(std::uint32_t crc,
                                                                      const std::byte* data,
                                                                      std::size_t length) noexcept {
  if (length < 16) return ExtendPortableInline(crc, data, length);
  if (length <= 32) return Extend128(crc, data, length);
  if (length <= kMaximumShort) return ExtendShort(crc, data, length);
  return ExtendLong(crc, data, length);
}

constexpr Kernels kVpclmulKernels{ExtendVpclmul, MakeResidueChecks<ShortResidueChecks>(),
                                  MakeResidueCopies<ShortResidueChecks>(), CopyAhead256,
                                  MakeSealedBytesCrcs<ShortResidueChecks>()};

}  // namespace kyv::crc32
