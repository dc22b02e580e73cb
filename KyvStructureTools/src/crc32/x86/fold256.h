// The 256-bit short path: every 16-byte lane of a message of 33 to 256 bytes multiplied straight
// onto the 96 bits, two lanes per VPCLMULQDQ, with no loop. The 256-bit kernel runs it, and the
// 512-bit kernel for the blocks shorter than one of its chunks, where it reads nothing outside
// the message either.
#ifndef KYV_CRC32_X86_FOLD256_H_
#define KYV_CRC32_X86_FOLD256_H_

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "crc32/x86/fold128.h"

#define KYV_CRC32_VPCLMUL_TARGET target("vpclmulqdq,avx2,pclmul,sse4.1")
#define KYV_CRC32_FOLD256 __attribute__((KYV_CRC32_VPCLMUL_TARGET, always_inline)) inline

namespace kyv::crc32 {

// Up to this length every lane is multiplied straight onto the 96 bits (ExtendShort); beyond it
// the four accumulators pay off.
inline constexpr std::size_t kMaximumShort = 256;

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

// The constants of the lane `d` bytes before the end and of the lane after it (d - 16), side by
// side: one 256-bit multiply serves both.
struct PairConstants {
  FoldConstants byDistance[kMaximumShort + 1][2];
};

constexpr PairConstants MakePairConstants() {
  PairConstants pairs{};
  for (std::size_t d = 32; d <= kMaximumShort; ++d) {
    pairs.byDistance[d][0] = kLaneConstants.byDistance[d];
    pairs.byDistance[d][1] = kLaneConstants.byDistance[d - 16];
  }
  return pairs;
}

alignas(32) inline constexpr PairConstants kPairConstants = MakePairConstants();

// The 96 bits of two lanes, each by its own constants.
KYV_CRC32_FOLD256 __m256i MultipliedPair(__m256i lanes, __m256i constants) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(lanes, constants, 0x00),
                          _mm256_clmulepi64_epi128(lanes, constants, 0x11));
}

// The 96 bits of two lanes, the first `distance` (32 to kMaximumShort) bytes before the end.
KYV_CRC32_FOLD256 __m256i Multiplied256(__m256i lanes, std::size_t distance) {
  return MultipliedPair(
      lanes,
      _mm256_load_si256(reinterpret_cast<const __m256i*>(kPairConstants.byDistance[distance])));
}

// The two halves of `lanes` added.
KYV_CRC32_FOLD256 __m128i AddHalves(__m256i lanes) {
  return _mm_xor_si128(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
}

// `sum` plus the 96 bits of the pair of lanes `offset` bytes into a message of `length` bytes. The
// empty asm keeps the sum in one register from pair to pair: otherwise the compiler computes every
// product first, more than 32-bit x86's eight vector registers hold.
KYV_CRC32_FOLD256 __m256i AddPair(__m256i sum, const std::byte* data, std::size_t offset,
                                  std::size_t length) {
  sum = _mm256_xor_si256(sum, Multiplied256(Load256(data + offset), length - offset));
  __asm__("" : "+x"(sum));
  return sum;
}

// 33 to kMaximumShort bytes with no loop and no chain of folds: the whole lanes two at a time, the
// last lane alone or beside the odd whole lane, each multiplied straight onto the 96 bits by the
// constants of its distance from the end; then one Barrett reduction. At 48 bytes that is five
// multiplies, at 256 bytes eighteen.
KYV_CRC32_FOLD256 std::uint32_t ExtendShort(std::uint32_t crc, const std::byte* data,
                                            std::size_t length) {
  const std::size_t wholeLanes = (length - 1) / 16;
  const std::size_t overlap = (0 - length) % 16;
  const __m128i last = LastLane(data, length, overlap);
  const __m128i start = _mm_cvtsi32_si128(static_cast<int>(~crc));
  __m256i sum256 =
      Multiplied256(_mm256_xor_si256(Load256(data), _mm256_zextsi128_si256(start)), length);
  // The further pairs, from the last one back.
  switch (wholeLanes / 2) {
    case 7:
      sum256 = AddPair(sum256, data, 192, length);
      [[fallthrough]];
    case 6:
      sum256 = AddPair(sum256, data, 160, length);
      [[fallthrough]];
    case 5:
      sum256 = AddPair(sum256, data, 128, length);
      [[fallthrough]];
    case 4:
      sum256 = AddPair(sum256, data, 96, length);
      [[fallthrough]];
    case 3:
      sum256 = AddPair(sum256, data, 64, length);
      [[fallthrough]];
    case 2:
      sum256 = AddPair(sum256, data, 32, length);
      break;
    default:
      break;
  }
  __m128i sum = AddHalves(sum256);
  if (wholeLanes % 2 == 0) {
    sum = _mm_xor_si128(sum, LastLaneSum(last, overlap));
  } else {
    // The odd whole lane and the last lane, 16 bytes before the end, in one multiply.
    const std::size_t odd = 16 * (wholeLanes - 1);
    const __m256i lanes =
        _mm256_inserti128_si256(_mm256_castsi128_si256(Load128(data + odd)), last, 1);
    const __m256i constants = _mm256_inserti128_si256(
        _mm256_castsi128_si256(Constants128(kLaneConstants.byDistance[length - odd])),
        Constants128(kLaneConstants.byDistance[16]), 1);
    sum = _mm_xor_si128(sum, AddHalves(MultipliedPair(lanes, constants)));
  }
  return Barrett96(sum);
}

// The residue check of each block size up to kMaximumShort: the short path with the length a
// constant, so that its lanes and constants lie at fixed places and it runs with no branch. It
// starts from ~0, a register of zero, so nothing is added to the first lane: the CRC from 0 is
// that one plus the CRC of as many zero bytes (less the inversion of ~0), a constant.
struct ShortResidueChecks {
  template <std::size_t length>
  __attribute__((KYV_CRC32_VPCLMUL_TARGET)) static bool Check(const std::byte* data) noexcept {
    constexpr std::uint32_t kFromZeroRegister = ~std::uint32_t{0};
    return ExtendShort(kFromZeroRegister, data, length) ==
           (kResidue ^ CrcOfZeros(length) ^ kFromZeroRegister);
  }

  // The block stays in registers from the check to the stores: whole 32-byte pieces, the last one
  // ending at the block's end, all loaded before any is stored, so that overlapping blocks copy as
  // with memmove and every load and store lies inside the block.
  template <std::size_t length>
  __attribute__((KYV_CRC32_VPCLMUL_TARGET)) static bool Copy(std::byte* destination,
                                                             const std::byte* source) noexcept {
    static_assert(length >= 32 && length <= kMaximumShort);
    constexpr std::size_t kPieces = (length + 31) / 32;
    __m256i pieces[kPieces];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kPieces; ++i) {
      pieces[i] = Load256(source + (i + 1 < kPieces ? 32 * i : length - 32));
    }
    if (!Check<length>(source)) return false;
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kPieces; ++i) {
      _mm256_storeu_si256(
          reinterpret_cast<__m256i*>(destination + (i + 1 < kPieces ? 32 * i : length - 32)),
          pieces[i]);
    }
    return true;
  }

  // The CRC from 0 of the sealed bytes of a block (44 to 252 bytes), with the length a constant.
  template <std::size_t length>
  __attribute__((KYV_CRC32_VPCLMUL_TARGET)) static std::uint32_t Crc(
      const std::byte* data) noexcept {
    static_assert(length > 32 && length <= kMaximumShort);
    return ExtendShort(0, data, length);
  }
};

}  // namespace kyv::crc32

#endif  // KYV_CRC32_X86_FOLD256_H_
