// 128-bit folding and the final reduction with PCLMULQDQ, shared by the 128-bit and the 256-bit
// kernel. See engine.cc for how folding works and where the constants come from.
#ifndef KYV_CRC32_FOLD128_H_
#define KYV_CRC32_FOLD128_H_

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crc32/polynomial.h"
#include "crc32/portable.h"

// Every function here is inlined into a kernel compiled for at least these features.
#define KYV_CRC32_FOLD128 __attribute__((target("pclmul,sse4.1"), always_inline)) inline

namespace kyv::crc32 {

// The constant pair that moves a 128-bit lane `bits` further along the message: the lane's first
// half times x^(bits + 31) mod P, its second half times x^(bits - 33) mod P, each reflected in 32
// bits. The 33 bits between the product's place and the lane's are absorbed in the exponents.
struct FoldConstants {
  std::uint64_t first;
  std::uint64_t second;
};

constexpr FoldConstants FoldBy(unsigned bits) {
  return {Reflect(XPowerModP(bits + 31), 32), Reflect(XPowerModP(bits - 33), 32)};
}

// The final reduction: x^95 mod P folds the first 64 bits of the last lane onto the rest (96 bits
// remain), then Barrett: mu = floor(x^96 / P) without its x^0 term (which cannot reach a quotient
// of 64 bits), so that its x^64 term fits and the quotient lands in place; and P itself in 33 bits
// (reflected, bit 0 its x^32 term).
inline constexpr std::uint64_t kReduce96 = Reflect(XPowerModP(95), 32);
inline constexpr std::uint64_t kBarrettMu =
    Reflect((std::uint64_t{1} << 63) | (QuotientBelowTop(64) >> 1), 64);
inline constexpr std::uint64_t kBarrettPolynomial =
    Reflect((std::uint64_t{1} << 32) | kPolynomial, 33);

// Shuffle controls for the tail: 16 bytes 0..15, then 16 bytes 0x80 (a shuffle writes zero), then
// 0..15 again; loaded at an offset they shift a register by whole bytes.
alignas(16) inline constexpr unsigned char kShiftTable[48] = {
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15};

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

// The lane followed by the last 1 to 15 bytes of the message, which ends at `end` (the message has
// at least 16 bytes before it, so the 16 bytes before `end` may be read). The last 16 bytes of the
// lane and tail together form the new lane; the first `length` bytes of the old lane, pushed out,
// fold into it from 128 bits before.
KYV_CRC32_FOLD128 __m128i FoldTail(__m128i lane, const std::byte* end, std::size_t length,
                                   __m128i constants128) {
  const __m128i pushedOut = _mm_shuffle_epi8(
      lane, Load128(reinterpret_cast<const std::byte*>(kShiftTable + 16 + length)));
  const __m128i shiftDown = Load128(reinterpret_cast<const std::byte*>(kShiftTable + length));
  const __m128i kept = _mm_shuffle_epi8(lane, shiftDown);
  // Where shiftDown holds 0x80 the tail's bytes go in; elsewhere the kept bytes of the lane.
  const __m128i joined =
      _mm_blendv_epi8(Load128(end - 16), kept, _mm_xor_si128(shiftDown, _mm_set1_epi8(-128)));
  return Fold128(pushedOut, constants128, joined);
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

KYV_CRC32_FOLD128 std::uint32_t Reduce128(__m128i lane) { return Barrett96(LastLaneTo96(lane)); }

// A message of 16 to 64 bytes at once, with no loop: every 16-byte lane from the start is
// multiplied onto the 96 bits directly by the constants of its distance from the end (each lane
// independent of the others), the last 16 bytes of the message, cut where they overlap the lanes
// before, go in as LastLaneTo96 does, and Barrett reduces the sum.
struct ShortLaneConstants {
  FoldConstants byDistance[65];
};

constexpr ShortLaneConstants MakeShortLaneConstants() {
  ShortLaneConstants constants{};
  // A lane d bytes before the end: its first half stands for x^(8d - 32) in the 96 bits, its
  // second half for x^(8d - 96); a product lands one bit short, hence 33 and 97.
  for (unsigned d = 17; d <= 64; ++d) {
    constants.byDistance[d] = {Reflect(XPowerModP(8 * d - 33), 32),
                               Reflect(XPowerModP(8 * d - 97), 32)};
  }
  return constants;
}

alignas(16) inline constexpr ShortLaneConstants kShortLaneConstants = MakeShortLaneConstants();

// 16 zero bytes, then 16 of 0xFF: loaded 16 - k bytes in, a mask that clears the first k bytes.
alignas(16) inline constexpr unsigned char kClearFirstBytes[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

KYV_CRC32_FOLD128 __m128i MultipliedLane(__m128i lane, std::size_t distance) {
  const __m128i constants =
      _mm_load_si128(reinterpret_cast<const __m128i*>(&kShortLaneConstants.byDistance[distance]));
  return _mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x00),
                       _mm_clmulepi64_si128(lane, constants, 0x11));
}

KYV_CRC32_FOLD128 std::uint32_t ExtendShort(std::uint32_t crc, const std::byte* data,
                                            std::size_t length) {
  const __m128i start = _mm_cvtsi32_si128(static_cast<int>(~crc));
  const std::size_t fullLanes = (length - 1) / 16;
  const std::size_t overlap = 16 * (fullLanes + 1) - length;
  __m128i last =
      _mm_and_si128(Load128(data + length - 16),
                    Load128(reinterpret_cast<const std::byte*>(kClearFirstBytes + 16 - overlap)));
  if (fullLanes == 0) last = _mm_xor_si128(last, start);
  // With 8 bytes or more cut, the last lane's first half is zero and needs no product.
  __m128i sum = overlap < 8 ? LastLaneTo96(last) : _mm_srli_si128(last, 8);
  if (fullLanes >= 1)
    sum = _mm_xor_si128(sum, MultipliedLane(_mm_xor_si128(Load128(data), start), length));
  if (fullLanes >= 2) sum = _mm_xor_si128(sum, MultipliedLane(Load128(data + 16), length - 16));
  if (fullLanes >= 3) sum = _mm_xor_si128(sum, MultipliedLane(Load128(data + 32), length - 32));
  return Barrett96(sum);
}

// The message from `data` on in 16-byte lanes, `lane` holding what came before: four lanes at a
// time while 64 bytes remain, then one at a time, then the tail; the result reduced. The four
// lanes are named, not an array, so that they stay in registers.
KYV_CRC32_FOLD128 std::uint32_t FoldRest128(__m128i lane, const std::byte* data,
                                            std::size_t length) {
  const __m128i by128 = Constants128(FoldBy(128));
  if (length >= 48) {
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
    lane = _mm_xor_si128(
        Fold128(lane, Constants128(FoldBy(384)), Fold128(lane1, Constants128(FoldBy(256)), lane3)),
        Fold128(lane2, by128, _mm_setzero_si128()));
  }
  // At most three lanes remain.
  for (; length >= 16; data += 16, length -= 16) lane = Fold128(lane, by128, Load128(data));
  if (length > 0) lane = FoldTail(lane, data + length, length, by128);
  return Reduce128(lane);
}

// A message of at least 16 bytes, `crc` the result before it.
KYV_CRC32_FOLD128 std::uint32_t Extend128(std::uint32_t crc, const std::byte* data,
                                          std::size_t length) {
  if (length <= 64) return ExtendShort(crc, data, length);
  const __m128i first = _mm_xor_si128(Load128(data), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  return FoldRest128(first, data + 16, length - 16);
}

}  // namespace kyv::crc32

#endif  // KYV_CRC32_FOLD128_H_
