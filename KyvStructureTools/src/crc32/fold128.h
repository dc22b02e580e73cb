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
// remain), then Barrett: mu = floor(x^96 / P) without its x^64 term, and P itself in 33 bits.
inline constexpr std::uint64_t kReduce96 = Reflect(XPowerModP(95), 32);
inline constexpr std::uint64_t kBarrettMu = Reflect(QuotientBelowTop(64), 64);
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

// The zlib result of the message whose lanes folded into `lane`.
KYV_CRC32_FOLD128 std::uint32_t Reduce128(__m128i lane) {
  const __m128i constants =
      _mm_set_epi64x(static_cast<long long>(kBarrettMu), static_cast<long long>(kReduce96));
  const __m128i polynomial = _mm_set_epi64x(0, static_cast<long long>(kBarrettPolynomial));
  // 96 bits: the first half times x^95 mod P onto the second half, moved to the front.
  const __m128i folded =
      _mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x00), _mm_srli_si128(lane, 8));
  // Barrett: the quotient of the first 64 bits is they themselves plus the top of their product
  // with mu (moved up one bit to its place); the CRC is the last 32 bits minus quotient times P.
  const __m128i product = _mm_clmulepi64_si128(folded, constants, 0x10);
  const __m128i quotient = _mm_xor_si128(folded, _mm_slli_epi64(product, 1));
  const __m128i remainder = _mm_xor_si128(folded, _mm_clmulepi64_si128(quotient, polynomial, 0x00));
  return ~static_cast<std::uint32_t>(_mm_extract_epi32(remainder, 2));
}

// The message from `data` on in 16-byte lanes, `lane` holding what came before: four lanes at a
// time while 64 bytes remain, then one, then the tail; the result reduced.
KYV_CRC32_FOLD128 std::uint32_t FoldRest128(__m128i lane, const std::byte* data,
                                            std::size_t length) {
  const __m128i by128 = Constants128(FoldBy(128));
  if (length >= 48) {
    __m128i lanes[4] = {lane, Load128(data), Load128(data + 16), Load128(data + 32)};
    data += 48;
    length -= 48;
    const __m128i by512 = Constants128(FoldBy(512));
    for (; length >= 64; data += 64, length -= 64) {
      for (int i = 0; i < 4; ++i) lanes[i] = Fold128(lanes[i], by512, Load128(data + 16 * i));
    }
    const __m128i by384 = Constants128(FoldBy(384));
    const __m128i by256 = Constants128(FoldBy(256));
    lane = _mm_xor_si128(Fold128(lanes[0], by384, Fold128(lanes[1], by256, lanes[3])),
                         Fold128(lanes[2], by128, _mm_setzero_si128()));
  }
  for (; length >= 16; data += 16, length -= 16) lane = Fold128(lane, by128, Load128(data));
  if (length > 0) lane = FoldTail(lane, data + length, length, by128);
  return Reduce128(lane);
}

// A message of at least 16 bytes, `crc` the result before it.
KYV_CRC32_FOLD128 std::uint32_t Extend128(std::uint32_t crc, const std::byte* data,
                                          std::size_t length) {
  const __m128i first = _mm_xor_si128(Load128(data), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  return FoldRest128(first, data + 16, length - 16);
}

}  // namespace kyv::crc32

#endif  // KYV_CRC32_FOLD128_H_
