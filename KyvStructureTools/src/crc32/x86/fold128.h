// 128-bit folding and the final reduction with PCLMULQDQ, shared by the 128-bit and the 256-bit
// kernel. See engine.cc for how folding works and where the constants come from.
#ifndef KYV_CRC32_X86_FOLD128_H_
#define KYV_CRC32_X86_FOLD128_H_

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crc32/fold_constants.h"
#include "crc32/portable.h"

// Every function here is inlined into a kernel compiled for at least these features.
#define KYV_CRC32_FOLD128 __attribute__((target("pclmul,sse4.1"), always_inline)) inline

namespace kyv::crc32 {

KYV_CRC32_FOLD128 __m128i Constants128(FoldConstants constants) {
  return _mm_set_epi64x(static_cast<long long>(constants.second),
                        static_cast<long long>(constants.first));
}

KYV_CRC32_FOLD128 __m128i Load128(const std::byte* data) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
}

// The lane moved along by the distance of `constants`, plus `next`.
KYV_CRC32_FOLD128 __m128i Fold128(__m128i lane, __m128i constants, __m128i next) {
  const __m128i first = _mm_clmulepi64_si128(lane, constants, 0x00);
  const __m128i second = _mm_clmulepi64_si128(lane, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(first, second), next);
}

// Barrett's reduction of the 96 bits in the first 96 bits of `value` (bit i is x^(95 - i)): the
// quotient is the top half of their first 64 bits times mu; the CRC is the last 32 bits minus
// quotient times P, inverted for zlib.
KYV_CRC32_FOLD128 std::uint32_t Barrett96(__m128i value) {
  const __m128i constants = _mm_set_epi64x(static_cast<long long>(kBarrettMu),
                                           static_cast<long long>(kBarrettPolynomial));
  const __m128i quotient = _mm_clmulepi64_si128(value, constants, 0x10);
  const __m128i remainder = _mm_xor_si128(value, _mm_clmulepi64_si128(quotient, constants, 0x00));
  return ~static_cast<std::uint32_t>(_mm_extract_epi32(remainder, 2));
}

// The 96 bits of the same remainder as `lane`, the last lane of a message: its first half times
// x^95 mod P onto its second half, moved to the front.
KYV_CRC32_FOLD128 __m128i LastLaneTo96(__m128i lane) {
  const __m128i constant = _mm_set_epi64x(0, static_cast<long long>(kReduce96));
  return _mm_xor_si128(_mm_clmulepi64_si128(lane, constant, 0x00), _mm_srli_si128(lane, 8));
}

// The 96 bits of the lane that lies `distance` (16 to 256) bytes before the end.
KYV_CRC32_FOLD128 __m128i MultipliedLane(__m128i lane, std::size_t distance) {
  const __m128i constants =
      _mm_load_si128(reinterpret_cast<const __m128i*>(&kLaneConstants.byDistance[distance]));
  return _mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x00),
                       _mm_clmulepi64_si128(lane, constants, 0x11));
}

// 16 zero bytes, then 16 of 0xFF: loaded 16 - k bytes in, a mask that clears the first k bytes.
alignas(16) inline constexpr unsigned char kClearFirstBytes[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The last 16 bytes of a message that ends at data + length, the first `overlap` of them cleared:
// they belong to the lanes before (the 16 bytes before the end are always readable).
KYV_CRC32_FOLD128 __m128i LastLane(const std::byte* data, std::size_t length, std::size_t overlap) {
  return _mm_and_si128(
      Load128(data + length - 16),
      Load128(reinterpret_cast<const std::byte*>(kClearFirstBytes + 16 - overlap)));
}

// The 96 bits of that last lane. With 8 bytes or more cleared its first half is zero and needs no
// product.
KYV_CRC32_FOLD128 __m128i LastLaneSum(__m128i last, std::size_t overlap) {
  return overlap < 8 ? LastLaneTo96(last) : _mm_srli_si128(last, 8);
}

// The 96 bits of the last 1 to 64 bytes of a message, with no loop: the whole lanes from `data`
// on, then the last 16 bytes of the message. `start` is added to the first 16 bytes from `data`.
KYV_CRC32_FOLD128 __m128i TailTo96(const std::byte* data, std::size_t length, __m128i start) {
  const std::size_t wholeLanes = (length - 1) / 16;
  const std::size_t overlap = 16 * (wholeLanes + 1) - length;
  __m128i last = LastLane(data, length, overlap);
  if (wholeLanes == 0) last = _mm_xor_si128(last, start);
  __m128i sum = LastLaneSum(last, overlap);
  if (wholeLanes >= 1) {
    sum = _mm_xor_si128(sum, MultipliedLane(_mm_xor_si128(Load128(data), start), length));
  }
  if (wholeLanes >= 2) sum = _mm_xor_si128(sum, MultipliedLane(Load128(data + 16), length - 16));
  if (wholeLanes >= 3) sum = _mm_xor_si128(sum, MultipliedLane(Load128(data + 32), length - 32));
  return sum;
}

// `lane` followed by the message from `data` on, at least 48 more bytes: four lanes in flight,
// moved along 64 bytes at a time, then multiplied onto the 96 bits with the rest, reduced. The
// four lanes are named, not an array, so that they stay in registers.
KYV_CRC32_FOLD128 std::uint32_t FoldRest128(__m128i lane, const std::byte* data,
                                            std::size_t length) {
  __m128i lane1 = Load128(data), lane2 = Load128(data + 16), lane3 = Load128(data + 32);
  data += 48;
  length -= 48;
  const __m128i by512 = Constants128(FoldBy(512));
  for (; length >= 64; data += 64, length -= 64) {
    lane = Fold128(lane, by512, Load128(data));
    lane1 = Fold128(lane1, by512, Load128(data + 16));
    lane2 = Fold128(lane2, by512, Load128(data + 32));
    lane3 = Fold128(lane3, by512, Load128(data + 48));
  }
  __m128i sum = _mm_xor_si128(
      _mm_xor_si128(MultipliedLane(lane, length + 64), MultipliedLane(lane1, length + 48)),
      _mm_xor_si128(MultipliedLane(lane2, length + 32), MultipliedLane(lane3, length + 16)));
  if (length > 0) sum = _mm_xor_si128(sum, TailTo96(data, length, _mm_setzero_si128()));
  return Barrett96(sum);
}

// A message of at least 16 bytes, `crc` the result before it.
KYV_CRC32_FOLD128 std::uint32_t Extend128(std::uint32_t crc, const std::byte* data,
                                          std::size_t length) {
  const __m128i start = _mm_cvtsi32_si128(static_cast<int>(~crc));
  if (length <= 64) return Barrett96(TailTo96(data, length, start));
  return FoldRest128(_mm_xor_si128(Load128(data), start), data + 16, length - 16);
}

}  // namespace kyv::crc32

#endif  // KYV_CRC32_X86_FOLD128_H_
