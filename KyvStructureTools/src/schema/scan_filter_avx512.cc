// The header filter with AVX-512: sixty-four offsets per step, with no branch that depends on the
// bytes. The step's bytes and those one, two and three further give each offset's size bytes; a
// few tests and compares give a mask of the offsets that pass, in order, and VBMI2's compress
// writes their distances. A loop over the offsets that pass would mispredict its end at
// nearly every step (about one offset in 64 of random bytes passes), which costs more than the
// tests.
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdint>

#include "schema/scan_filter.h"

#define KYV_SCAN_FILTER512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,popcnt")))

namespace kyv::schema {

KYV_SCAN_FILTER512 std::size_t FilterHeaders512(const std::byte* image, std::size_t length,
                                                std::size_t first, std::size_t end,
                                                std::uint16_t* kept) noexcept {
  constexpr std::size_t kStep = 64;
  // The bytes this far ahead are asked for at every step: the hardware's own prefetch of a stream
  // in order falls behind while the scan's trailer requests fill the memory's queues (the scan
  // benchmark's random images measure the distance).
  constexpr std::size_t kStreamAhead = 8192;
  const auto* bytes = reinterpret_cast<const unsigned char*>(image);
  const unsigned topByteLimit = TopByteLimit(length, first);
  const __m512i alignmentBits = _mm512_set1_epi8(kAlignment - 1);
  const __m512i limit = _mm512_set1_epi8(static_cast<char>(topByteLimit));
  const __m512i smallest = _mm512_set1_epi8(static_cast<char>(kMinimalSize));
  // The distances of the step's first 32 offsets and of its last 32.
  const __m512i ascending =
      _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13,
                       12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i stepDistance = _mm512_set1_epi16(kStep);
  __m512i lowDistances = ascending;
  __m512i highDistances = _mm512_add_epi16(ascending, _mm512_set1_epi16(kStep / 2));
  std::size_t count = 0;
  std::size_t offset = first;
  for (; offset + kStep <= end; offset += kStep) {
    __builtin_prefetch(bytes + std::min(offset + kStreamAhead, end));
    const __m512i low = _mm512_loadu_si512(bytes + offset);
    const __m512i top = _mm512_loadu_si512(bytes + offset + 3);
    const __m512i upper = _mm512_or_si512(_mm512_or_si512(_mm512_loadu_si512(bytes + offset + 1),
                                                          _mm512_loadu_si512(bytes + offset + 2)),
                                          top);
    const __mmask64 notSmall =
        _kor_mask64(_mm512_test_epi8_mask(upper, upper), _mm512_cmpge_epu8_mask(low, smallest));
    const std::uint64_t passes = _cvtmask64_u64(_kand_mask64(
        _mm512_mask_cmple_epu8_mask(_mm512_testn_epi8_mask(low, alignmentBits), top, limit),
        notSmall));
    const auto firstHalf = static_cast<std::uint32_t>(passes);
    const auto secondHalf = static_cast<std::uint32_t>(passes >> 32);
    _mm512_storeu_si512(kept + count, _mm512_maskz_compress_epi16(firstHalf, lowDistances));
    count += static_cast<std::size_t>(std::popcount(firstHalf));
    _mm512_storeu_si512(kept + count, _mm512_maskz_compress_epi16(secondHalf, highDistances));
    count += static_cast<std::size_t>(std::popcount(secondHalf));
    lowDistances = _mm512_add_epi16(lowDistances, stepDistance);
    highDistances = _mm512_add_epi16(highDistances, stepDistance);
  }
  return KeepWhereSizeMayFit(bytes, first, offset, end, 1, topByteLimit, kept, count);
}

}  // namespace kyv::schema
