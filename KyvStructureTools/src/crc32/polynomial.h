// GF(2) arithmetic on the CRC-32 generator, evaluated by the compiler: the tables of the portable
// kernel and the fold and reduction constants of the vector kernels all come from here.
#ifndef KYV_CRC32_POLYNOMIAL_H_
#define KYV_CRC32_POLYNOMIAL_H_

#include <cstddef>
#include <cstdint>

namespace kyv::crc32 {

// P = x^32 + x^26 + x^23 + x^22 + x^16 + x^12 + x^11 + x^10 + x^8 + x^7 + x^5 + x^4 + x^2 + x + 1,
// without its x^32 term; bit k is the coefficient of x^k.
inline constexpr std::uint32_t kPolynomial = 0x04C11DB7;

// The bits of `value` in reverse order: the CRC is reflected, so the first bit of a byte (its bit
// 0) is the highest power of x.
constexpr std::uint64_t Reflect(std::uint64_t value, unsigned width) {
  std::uint64_t result = 0;
  for (unsigned i = 0; i < width; ++i) result |= ((value >> i) & 1) << (width - 1 - i);
  return result;
}

// value * x^n mod P for a remainder `value`, bit k the coefficient of x^k: n times "multiply by x,
// subtract P when x^32 appears".
constexpr std::uint32_t TimesXPowerModP(std::uint32_t value, unsigned n) {
  for (unsigned i = 0; i < n; ++i) {
    const bool carry = (value >> 31) != 0;
    value = (value << 1) ^ (carry ? kPolynomial : 0);
  }
  return value;
}

// x^n mod P.
constexpr std::uint32_t XPowerModP(unsigned n) { return TimesXPowerModP(1, n); }

// floor(x^(32 + m) / P) without its x^m term (which is 1), for m <= 64: long division, one quotient
// bit per step, starting from x^32 - P, the remainder after the quotient's leading term.
constexpr std::uint64_t QuotientBelowTop(unsigned m) {
  std::uint32_t remainder = kPolynomial;
  std::uint64_t quotient = 0;
  for (unsigned bit = m; bit-- > 0;) {
    const bool carry = (remainder >> 31) != 0;
    remainder = (remainder << 1) ^ (carry ? kPolynomial : 0);
    if (carry) quotient |= std::uint64_t{1} << bit;
  }
  return quotient;
}

// The published check values of this polynomial: x^32 mod P is P itself, and floor(x^64 / P) is
// 0x104D101DF.
static_assert(XPowerModP(32) == kPolynomial);
static_assert(QuotientBelowTop(32) == 0x04D101DF);

// The byte table of the reflected CRC: entry b is the CRC register after shifting byte b out.
constexpr std::uint32_t ByteTableEntry(std::uint32_t byte) {
  constexpr auto kReflected = static_cast<std::uint32_t>(Reflect(kPolynomial, 32));
  std::uint32_t value = byte;
  for (int i = 0; i < 8; ++i) value = (value >> 1) ^ ((value & 1) != 0 ? kReflected : 0);
  return value;
}

static_assert(ByteTableEntry(1) == 0x77073096);

// zlib's crc32 of `length` zero bytes: the start value's share of any message's CRC, since the CRC
// of a message is that of its bytes from a register of zero plus that of as many zero bytes.
constexpr std::uint32_t CrcOfZeros(std::size_t length) {
  std::uint32_t value = 0xFFFFFFFF;
  for (std::size_t i = 0; i < length; ++i) value = (value >> 8) ^ ByteTableEntry(value & 0xFF);
  return ~value;
}

static_assert(CrcOfZeros(32) == 0x190A55AD);

}  // namespace kyv::crc32

#endif  // KYV_CRC32_POLYNOMIAL_H_
