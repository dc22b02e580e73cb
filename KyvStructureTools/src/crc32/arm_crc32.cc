// The kernel on ARMv8's CRC-32 instructions: crc32x takes 8 bytes a step, but each step waits for
// the one before (2 to 3 cycles), while the CPU starts one every cycle. So a long message runs as
// three streams of equal length side by side, the second and third from a register of zero, and
// their registers are joined at the end of each round: a register r standing `distance` bytes
// before the end of the round is r * x^(8 * distance) mod P there, one carry-less multiply by a
// constant and one crc32x to reduce the product. The short rest takes the instructions one by one.
#include <arm_acle.h>
#include <arm_neon.h>

#include "common/byte_order.h"
#include "crc32/arm_kernels.h"
#include "crc32/engine.h"
#include "crc32/polynomial.h"

#define KYV_CRC32_ARM_CRC_TARGET target("+crc+crypto")
#define KYV_CRC32_ARM_CRC __attribute__((KYV_CRC32_ARM_CRC_TARGET, always_inline)) inline

namespace kyv::crc32 {
namespace {

using common::LoadLittleEndian32;
using common::LoadLittleEndian64;

// The stream lengths of a round: long rounds for long messages, where the join costs little
// beside them, short ones for blocks of a few hundred bytes.
constexpr std::size_t kLongStream = 512;
constexpr std::size_t kShortStream = 64;

// The multiplier that moves a register `distance` bytes along: crc32x of a product of two
// reflected 32-bit values multiplies it by x^33 more (x^32 for the instruction, one for the
// product's place), so x^(8 * distance - 33) mod P, reflected.
constexpr std::uint64_t ShiftConstant(std::size_t distance) {
  return Reflect(XPowerModP(static_cast<unsigned>(8 * distance - 33)), 32);
}

// The register `r` moved along by the distance of `constant`.
KYV_CRC32_ARM_CRC std::uint32_t Shift(std::uint32_t r, std::uint64_t constant) {
  const poly128_t product = vmull_p64(r, constant);
  return __crc32d(0, vgetq_lane_u64(vreinterpretq_u64_p128(product), 0));
}

// Rounds of three streams of `stream` bytes each while the message has them; returns the
// register, `data` and `length` moved past the rounds.
template <std::size_t stream>
KYV_CRC32_ARM_CRC std::uint32_t Rounds(std::uint32_t r, const std::byte*& data,
                                       std::size_t& length) {
  constexpr std::uint64_t kByTwoStreams = ShiftConstant(2 * stream);
  constexpr std::uint64_t kByOneStream = ShiftConstant(stream);
  for (; length >= 3 * stream; data += 3 * stream, length -= 3 * stream) {
    std::uint32_t r1 = 0, r2 = 0;
    for (std::size_t i = 0; i < stream; i += 8) {
      r = __crc32d(r, LoadLittleEndian64(data + i));
      r1 = __crc32d(r1, LoadLittleEndian64(data + stream + i));
      r2 = __crc32d(r2, LoadLittleEndian64(data + 2 * stream + i));
    }
    r = Shift(r, kByTwoStreams) ^ Shift(r1, kByOneStream) ^ r2;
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
