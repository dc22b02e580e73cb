#include "crc32/combine.h"

#include <array>
#include <cstddef>

#include "crc32/polynomial.h"

namespace kyv::crc32 {
namespace {

// x^n mod P in reflected form.
constexpr std::uint32_t ReflectedXPower(unsigned n) {
  return static_cast<std::uint32_t>(Reflect(XPowerModP(n), 32));
}

// x^0, the factor that changes nothing.
constexpr std::uint32_t kOne = ReflectedXPower(0);
static_assert(kOne == 0x80000000);

// The carry-less product of two reflected values, shifted left by one: then bit i stands for
// x^(63 - i), so that the high half already is the low-degree part in reflected form. Four bits
// of `a` at a time against the sixteen multiples of `b`.
constexpr std::uint64_t ReflectedProduct(std::uint32_t a, std::uint32_t b) noexcept {
  std::array<std::uint64_t, 16> multiples{};
  for (unsigned i = 1; i < 16; ++i) {
    multiples[i] = (multiples[i >> 1] << 1) ^ ((i & 1) != 0 ? std::uint64_t{b} : 0);
  }
  std::uint64_t product = 0;
  for (int shift = 28; shift >= 0; shift -= 4) {
    product = (product << 4) ^ multiples[(a >> shift) & 15];
  }
  return product << 1;
}

// The low half of a reflected product holds x^32 to x^63 (bit i: x^(63 - i)); for each of its
// bytes, the remainders of those powers.
using ReductionTables = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr ReductionTables MakeReductionTables() {
  ReductionTables tables{};
  for (unsigned byte = 0; byte < 4; ++byte) {
    for (unsigned value = 0; value < 256; ++value) {
      std::uint32_t sum = 0;
      for (unsigned bit = 0; bit < 8; ++bit) {
        if (((value >> bit) & 1) != 0) sum ^= ReflectedXPower(63 - (8 * byte + bit));
      }
      tables[byte][value] = sum;
    }
  }
  return tables;
}

constexpr ReductionTables kReduction = MakeReductionTables();

constexpr std::uint32_t Reduce(std::uint64_t product) noexcept {
  const auto low = static_cast<std::uint32_t>(product);
  return static_cast<std::uint32_t>(product >> 32) ^ kReduction[0][low & 0xFF] ^
         kReduction[1][(low >> 8) & 0xFF] ^ kReduction[2][(low >> 16) & 0xFF] ^
         kReduction[3][low >> 24];
}

constexpr std::uint32_t Multiply(std::uint32_t a, std::uint32_t b) {
  return Reduce(ReflectedProduct(a, b));
}

static_assert(Multiply(kOne, 0x12345678) == 0x12345678);
static_assert(Multiply(ReflectedXPower(20), ReflectedXPower(25)) == ReflectedXPower(45));
static_assert(Multiply(ReflectedXPower(31), ReflectedXPower(31)) == ReflectedXPower(62));

// x^(8 b 256^k) mod P for each byte b of a length's byte k: a length's factor is the product of
// four entries.
using PowerTables = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr PowerTables MakePowerTables() {
  PowerTables tables{};
  std::uint32_t step = ReflectedXPower(8);  // x^(8 * 256^k)
  for (auto& table : tables) {
    table[0] = kOne;
    for (std::size_t b = 1; b < 256; ++b) table[b] = Multiply(table[b - 1], step);
    step = Multiply(table[255], step);
  }
  return tables;
}

constexpr PowerTables kPowers = MakePowerTables();

static_assert(kPowers[0][4] == ReflectedXPower(32));
static_assert(kPowers[1][0] == kOne);

// The product every multiplication takes, chosen once: a size new to a search takes four of them
// (the sizes-near-the-length row of bench/scan_benchmark.cc), and the processor's instruction
// takes the place of the portable product's table steps.
CarrylessProduct ChosenProduct() noexcept {
  static const CarrylessProduct chosen = [] {
    const CarrylessProduct platform = PlatformCarrylessProduct();
    return platform != nullptr ? platform : ReflectedProduct;
  }();
  return chosen;
}

}  // namespace

std::uint32_t MultiplyModP(std::uint32_t a, std::uint32_t b) noexcept {
  return Reduce(ChosenProduct()(a, b));
}

CrcShift ShiftPast(std::uint32_t length) noexcept {
  const CarrylessProduct product = ChosenProduct();
  const std::uint32_t low =
      Reduce(product(kPowers[0][length & 0xFF], kPowers[1][(length >> 8) & 0xFF]));
  const std::uint32_t high =
      Reduce(product(kPowers[2][(length >> 16) & 0xFF], kPowers[3][length >> 24]));
  return CrcShift{Reduce(product(low, high))};
}

void ShiftTable::Fill(CrcShift shift) noexcept {
  const auto factor = static_cast<std::uint32_t>(shift);
  for (unsigned place = 0; place < 4; ++place) {
    auto& products = products_[place];
    products[0] = 0;
    // The product is linear in the byte: each entry from the one without its lowest bit.
    for (unsigned bit = 0; bit < 8; ++bit) {
      const unsigned single = 1u << bit;
      products[single] = MultiplyModP(std::uint32_t{single} << (8 * place), factor);
      for (unsigned rest = 1; rest < single; ++rest) {
        products[single | rest] = products[single] ^ products[rest];
      }
    }
  }
}

Crc32 CrcBetween(Crc32 prefixBefore, Crc32 prefixAfter, CrcShift shiftBetween) noexcept {
  return Crc32{static_cast<std::uint32_t>(prefixAfter) ^
               MultiplyModP(static_cast<std::uint32_t>(prefixBefore),
                            static_cast<std::uint32_t>(shiftBetween))};
}

}  // namespace kyv::crc32
