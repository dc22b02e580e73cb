// The constants of folding and of the final reduction, for every kernel that folds 128-bit lanes
// with a 64-bit carry-less multiply, whatever its instruction set. See engine.cc for how folding
// works and where the constants come from.
#ifndef KYV_CRC32_FOLD_CONSTANTS_H_
#define KYV_CRC32_FOLD_CONSTANTS_H_

#include <cstddef>
#include <cstdint>

#include "crc32/polynomial.h"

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

// Lanes multiplied straight onto the 96 bits: a lane d bytes before the end of the message stands
// for its first half times x^(8d - 32) and its second half times x^(8d - 96) there (the 32 for
// the CRC's x^32); a product lands one bit short, hence 33 and 97. Each lane is independent of
// the others, so the end of a message costs no chain of folds.
struct LaneConstants {
  FoldConstants byDistance[257];
};

constexpr LaneConstants MakeLaneConstants() {
  LaneConstants constants{};
  // From d = 16 on, each distance's powers are the previous ones times x^8.
  std::uint32_t first = XPowerModP(8 * 16 - 33);
  std::uint32_t second = XPowerModP(8 * 16 - 97);
  for (unsigned d = 16; d <= 256; ++d) {
    constants.byDistance[d] = {Reflect(first, 32), Reflect(second, 32)};
    first = TimesXPowerModP(first, 8);
    second = TimesXPowerModP(second, 8);
  }
  return constants;
}

alignas(16) inline constexpr LaneConstants kLaneConstants = MakeLaneConstants();

}  // namespace kyv::crc32

#endif  // KYV_CRC32_FOLD_CONSTANTS_H_
