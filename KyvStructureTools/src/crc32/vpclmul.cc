// The 256-bit kernel: VPCLMULQDQ folds two lanes per instruction. Four independent accumulators
// (eight lanes, 128 bytes) keep the multiplier busy: one alone would wait on its own chain.
#include <immintrin.h>

#include "crc32/fold128.h"
#include "crc32/x86_kernels.h"

#define KYV_CRC32_VPCLMUL_TARGET target("vpclmulqdq,avx2,pclmul,sse4.1")
#define KYV_CRC32_FOLD256 __attribute__((KYV_CRC32_VPCLMUL_TARGET, always_inline)) inline

namespace kyv::crc32 {
namespace {

// Below this the 128-bit path is as fast: the four accumulators and their joining do not pay off.
constexpr std::size_t kMinimum256 = 128;

// Reads this far ahead of the folds keep a message beyond the caches streaming.
constexpr std::size_t kPrefetchDistance = 2048;

KYV_CRC32_FOLD256 __m256i Constants256(FoldConstants constants) {
  return _mm256_broadcastsi128_si256(Constants128(constants));
}

KYV_CRC32_FOLD256 __m256i Load256(const std::byte* data) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
}

// Both lanes moved along by the distance of `constants`, plus `next`.
KYV_CRC32_FOLD256 __m256i Fold256(__m256i lanes, __m256i constants, __m256i next) {
  const __m256i first = _mm256_clmulepi64_epi128(lanes, constants, 0x00);
  const __m256i second = _mm256_clmulepi64_epi128(lanes, constants, 0x11);
  return _mm256_xor_si256(_mm256_xor_si256(first, second), next);
}

// 128 bytes or more. A function of its own, so that the short paths do without the set-up its
// registers need (on 32-bit x86 a realigned stack).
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
  const __m256i by256 = Constants256(FoldBy(256));
  __m256i joined = _mm256_xor_si256(Fold256(lanes0, Constants256(FoldBy(768)),
                                            Fold256(lanes1, Constants256(FoldBy(512)), lanes3)),
                                    Fold256(lanes2, by256, _mm256_setzero_si256()));
  for (; length >= 32; data += 32, length -= 32) joined = Fold256(joined, by256, Load256(data));
  const __m128i lane = Fold128(_mm256_castsi256_si128(joined), Constants128(FoldBy(128)),
                               _mm256_extracti128_si256(joined, 1));
  return FoldRest128(lane, data, length);
}

}  // namespace

__attribute__((KYV_CRC32_VPCLMUL_TARGET)) std::uint32_t ExtendVpclmul(std::uint32_t crc,
                                                                      const std::byte* data,
                                                                      std::size_t length) noexcept {
  if (length < 16) return ExtendPortableInline(crc, data, length);
  if (length < kMinimum256) return Extend128(crc, data, length);
  return ExtendLong(crc, data, length);
}

}  // namespace kyv::crc32
