// The CRC of a range from the CRCs of its two prefixes. The CRC is linear: the CRC of A followed
// by B is CRC(A) * x^(8 |B|) mod P plus CRC(B), so CRC(B) follows from CRC(A), CRC(AB) and one
// multiplication, without reading B. Values are in the CRC's reflected form, where bit 31 stands
// for x^0 and bit 0 for x^31.
#ifndef KYV_CRC32_COMBINE_H_
#define KYV_CRC32_COMBINE_H_

#include <array>
#include <cstdint>

#include "crc32/crc32.h"

namespace kyv::crc32 {

// x^(8 n) mod P for a length of n bytes: the factor that carries a CRC past n more bytes. Kept
// apart from CRCs, which it multiplies.
enum class CrcShift : std::uint32_t {};

// The factor for `length` bytes.
CrcShift ShiftPast(std::uint32_t length) noexcept;

// The carry-less product of two reflected values, shifted left by one (bit i of the result stands
// for x^(63 - i)), before its reduction modulo P.
using CarrylessProduct = std::uint64_t (*)(std::uint32_t a, std::uint32_t b) noexcept;

// Defined by the kernel files this build compiles (see cmake/CrcBackend.cmake): the processor's
// carry-less multiply where it has one, else nullptr (the portable product then).
CarrylessProduct PlatformCarrylessProduct() noexcept;

// The CRC of the bytes between two prefixes of one message, from the prefixes' CRCs and the
// factor for the length between them.
Crc32 CrcBetween(Crc32 prefixBefore, Crc32 prefixAfter, CrcShift shiftBetween) noexcept;

// One factor's products with every byte at each of the four places: applying the factor to a CRC
// then takes four table reads. Worth its 1024 entries for a factor used many times.
class ShiftTable {
 public:
  void Fill(CrcShift shift) noexcept;
  Crc32 CrcBetween(Crc32 prefixBefore, Crc32 prefixAfter) const noexcept {
    const auto before = static_cast<std::uint32_t>(prefixBefore);
    return Crc32{static_cast<std::uint32_t>(prefixAfter) ^ products_[0][before & 0xFF] ^
                 products_[1][(before >> 8) & 0xFF] ^ products_[2][(before >> 16) & 0xFF] ^
                 products_[3][before >> 24]};
  }

 private:
  std::array<std::array<std::uint32_t, 256>, 4> products_{};
};

// a * b mod P, both in reflected form.
std::uint32_t MultiplyModP(std::uint32_t a, std::uint32_t b) noexcept;

}  // namespace kyv::crc32

#endif  // KYV_CRC32_COMBINE_H_
