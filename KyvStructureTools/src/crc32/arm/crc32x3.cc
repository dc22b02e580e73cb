// The kernel on ARMv8's CRC-32 instructions: crc32x takes 8 bytes a step, but each step waits for
// the one before (2 to 3 cycles), while the CPU starts one every cycle. So a long message runs as
// three streams of equal length side by side, the second and third from a register of zero, and
// their registers are joined at the end of each round: a register r standing `distance` bytes
// before the end of the round is r * x^(8 * distance) mod P there, a carry-less multiply by a
// constant, reduced. The product is linear in r, so it is the sum of one table entry per byte of r:
// four loads, where PMULL would need a feature many CRC-capable cores (Cortex-A53 and A72 without
// the cryptographic extension) lack. The short rest takes the instructions one by one.
#include <arm_acle.h>
#include <array>

#include "common/byte_order.h"
#include "crc32/arm/kernels.h"
#include "crc32/engine.h"
#include "crc32/portable.h"

#define KYV_CRC32_ARM_CRC_TARGET target("+crc")
#define KYV_CRC32_ARM_CRC __attribute__((KYV_CRC32_ARM_CRC_TARGET, always_inline)) inline

namespace kyv::crc32 {
namespace {

using common::LoadLittleEndian32;
using common::LoadLittleEndian64;

// The stream lengths of a round: long rounds for long messages, where the join costs little
// beside them, short ones for blocks of a few hundred bytes.
constexpr std::size_t kLongStream = 512;
constexpr std::size_t kShortStream = 64;

// The register moved `distance` bytes along, by the bytes of the register: entry [k][b] is the
// register b * 2^(8k) after `distance` zero bytes.
using ShiftTables = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr ShiftTables MakeShiftTables(std::size_t distance) {
  // Each bit of the register moved along first, then every byte as the sum of its bits'.
  std::array<std::uint32_t, 32> bits{};
  for (std::size_t i = 0; i < bits.size(); ++i) {
    std::uint32_t r = std::uint32_t{1} << i;
    for (std::size_t step = 0; step < distance; ++step) r = (r >> 8) ^ kSliceTables[0][r & 0xFF];
    bits[i] = r;
  }
  ShiftTables tables{};
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t b = 0; b < 256; ++b) {
      for (std::size_t bit = 0; bit < 8; ++bit) {
        if (((b >> bit) & 1) != 0) tables[k][b] ^= bits[8 * k + bit];
      }
    }
  }
  return tables;
}

KYV_CRC32_ARM_CRC std::uint32_t Shift(std::uint32_t r, const ShiftTables& tables) {
  return tables[0][r & 0xFF] ^ tables[1][(r >> 8) & 0xFF] ^ tables[2][(r >> 16) & 0xFF] ^
         tables[3][r >> 24];
}

template <std::size_t distance>
inline constexpr ShiftTables kShiftBy = MakeShiftTables(distance);

// Rounds of three streams of `stream` bytes each while the message has them; returns the
// register, `data` and `length` moved past the rounds.
template <std::size_t stream>
KYV_CRC32_ARM_CRC std::uint32_t Rounds(std::uint32_t r, const std::byte*& data,
                                       std::size_t& length) {
  for (; length >= 3 * stream; data += 3 * stream, length -= 3 * stream) {
    std::uint32_t r1 = 0, r2 = 0;
    for (std::size_t i = 0; i < stream; i += 8) {
      r = __crc32d(r, LoadLittleEndian64(data + i));
      r1 = __crc32d(r1, LoadLittleEndian64(data + stream + i));
      r2 = __crc32d(r2, LoadLittleEndian64(data + 2 * stream + i));
    }
    r = Shift(r, kShiftBy<2 * stream>) ^ Shift(r1, kShiftBy<stream>) ^ r2;
  }
  return r;
}

}  // namespace

__attribute__((KYV_CRC32_ARM_CRC_TARGET)) std::uint32_t ExtendArmCrc32(
    std::uint32_t crc, const std::byte* data, std::size_t length) noexcept {
  std::uint32_t r = ~crc;
  r = Rounds<kLongStream>(r, data, length);
  r = Rounds<kShortStream>(r, data, length);
  for (; length >= 8; data += 8, length -= 8) r = __crc32d(r, LoadLittleEndian64(data));
  if (length >= 4) {
    r = __crc32w(r, LoadLittleEndian32(data));
    data += 4;
    length -= 4;
  }
  for (; length > 0; ++data, --length) r = __crc32b(r, std::to_integer<std::uint8_t>(*data));
  return ~r;
}

constexpr Kernels kArmCrc32Kernels{ExtendArmCrc32,
                                   MakeResidueChecks<ResidueThrough<ExtendArmCrc32>>()};

}  // namespace kyv::crc32
