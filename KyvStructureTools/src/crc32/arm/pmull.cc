// The folding kernel on ARMv8's 64-bit carry-less multiply: the 128-bit kernel's method (engine.cc)
// with pmull for the first halves of lanes and pmull2 for the second, on the same constants
// (fold_constants.h). Lanes are loaded as two little-endian 64-bit halves, as on x86.
#include <arm_neon.h>

#include "crc32/arm/kernels.h"
#include "crc32/engine.h"
#include "crc32/fold_constants.h"
#include "crc32/portable.h"

#define KYV_CRC32_ARM_PMULL_TARGET target("+crypto")
#define KYV_CRC32_ARM_PMULL __attribute__((KYV_CRC32_ARM_PMULL_TARGET, always_inline)) inline

namespace kyv::crc32 {
namespace {

using Lane = uint64x2_t;

KYV_CRC32_ARM_PMULL Lane Load(const std::byte* data) {
  return vreinterpretq_u64_u8(vld1q_u8(reinterpret_cast<const std::uint8_t*>(data)));
}

KYV_CRC32_ARM_PMULL Lane Pair(std::uint64_t first, std::uint64_t second) {
  return vcombine_u64(vcreate_u64(first), vcreate_u64(second));
}

KYV_CRC32_ARM_PMULL Lane Constants(FoldConstants constants) {
  return Pair(constants.first, constants.second);
}

// The first halves multiplied.
KYV_CRC32_ARM_PMULL Lane MultiplyFirst(Lane a, Lane b) {
  return vreinterpretq_u64_p128(vmull_p64(vgetq_lane_u64(a, 0), vgetq_lane_u64(b, 0)));
}

// The second halves multiplied.
KYV_CRC32_ARM_PMULL Lane MultiplySecond(Lane a, Lane b) {
  return vreinterpretq_u64_p128(vmull_high_p64(vreinterpretq_p64_u64(a), vreinterpretq_p64_u64(b)));
}

// Both halves times their constants, added: the lane moved along, or its 96 bits at the end.
KYV_CRC32_ARM_PMULL Lane Multiplied(Lane lane, Lane constants) {
  return veorq_u64(MultiplyFirst(lane, constants), MultiplySecond(lane, constants));
}

KYV_CRC32_ARM_PMULL Lane Fold(Lane lane, Lane constants, Lane next) {
  return veorq_u64(Multiplied(lane, constants), next);
}

// The second half alone, moved to the front.
KYV_CRC32_ARM_PMULL Lane SecondHalf(Lane lane) { return Pair(vgetq_lane_u64(lane, 1), 0); }

// Barrett's reduction of the 96 bits at the front of `value`, inverted for zlib.
KYV_CRC32_ARM_PMULL std::uint32_t Barrett96(Lane value) {
  const Lane quotient = MultiplyFirst(value, Pair(kBarrettMu, 0));
  const Lane remainder = veorq_u64(value, MultiplyFirst(quotient, Pair(kBarrettPolynomial, 0)));
  return ~static_cast<std::uint32_t>(vgetq_lane_u64(remainder, 1));
}

// The 96 bits of the last lane of a message.
KYV_CRC32_ARM_PMULL Lane LastLaneTo96(Lane lane) {
  return veorq_u64(MultiplyFirst(lane, Pair(kReduce96, 0)), SecondHalf(lane));
}

// The 96 bits of the lane that lies `distance` (16 to 256) bytes before the end.
KYV_CRC32_ARM_PMULL Lane MultipliedLane(Lane lane, std::size_t distance) {
  return Multiplied(lane, Constants(kLaneConstants.byDistance[distance]));
}

// 16 zero bytes, then 16 of 0xFF: loaded 16 - k bytes in, a mask that clears the first k bytes.
alignas(16) constexpr unsigned char kClearFirstBytes[32] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// The last 16 bytes of a message that ends at data + length, the first `overlap` of them cleared:
// they belong to the lanes before.
KYV_CRC32_ARM_PMULL Lane LastLane(const std::byte* data, std::size_t length, std::size_t overlap) {
  return vandq_u64(Load(data + length - 16),
                   Load(reinterpret_cast<const std::byte*>(kClearFirstBytes + 16 - overlap)));
}

// The 96 bits of the last 1 to 64 bytes of a message, with no loop: the whole lanes from `data`
// on, then the last 16 bytes. `start` is added to the first 16 bytes from `data`.
KYV_CRC32_ARM_PMULL Lane TailTo96(const std::byte* data, std::size_t length, Lane start) {
  const std::size_t wholeLanes = (length - 1) / 16;
  const std::size_t overlap = 16 * (wholeLanes + 1) - length;
  Lane last = LastLane(data, length, overlap);
  if (wholeLanes == 0) last = veorq_u64(last, start);
  // With 8 bytes or more cleared the first half is zero and needs no product.
  Lane sum = overlap < 8 ? LastLaneTo96(last) : SecondHalf(last);
  if (wholeLanes >= 1) sum = veorq_u64(sum, MultipliedLane(veorq_u64(Load(data), start), length));
  if (wholeLanes >= 2) sum = veorq_u64(sum, MultipliedLane(Load(data + 16), length - 16));
  if (wholeLanes >= 3) sum = veorq_u64(sum, MultipliedLane(Load(data + 32), length - 32));
  return sum;
}

// `lane` followed by at least 48 more bytes: four lanes in flight, moved along 64 bytes at a
// time, then multiplied onto the 96 bits with the rest, reduced.
KYV_CRC32_ARM_PMULL std::uint32_t FoldRest(Lane lane, const std::byte* data, std::size_t length) {
  Lane lane1 = Load(data), lane2 = Load(data + 16), lane3 = Load(data + 32);
  data += 48;
  length -= 48;
  const Lane by512 = Constants(FoldBy(512));
  for (; length >= 64; data += 64, length -= 64) {
    lane = Fold(lane, by512, Load(data));
    lane1 = Fold(lane1, by512, Load(data + 16));
    lane2 = Fold(lane2, by512, Load(data + 32));
    lane3 = Fold(lane3, by512, Load(data + 48));
  }
  Lane sum =
      veorq_u64(veorq_u64(MultipliedLane(lane, length + 64), MultipliedLane(lane1, length + 48)),
                veorq_u64(MultipliedLane(lane2, length + 32), MultipliedLane(lane3, length + 16)));
  if (length > 0) sum = veorq_u64(sum, TailTo96(data, length, Pair(0, 0)));
  return Barrett96(sum);
}

}  // namespace

__attribute__((KYV_CRC32_ARM_PMULL_TARGET)) std::uint32_t ExtendArmPmull(
    std::uint32_t crc, const std::byte* data, std::size_t length) noexcept {
  if (length < 16) return ExtendPortableInline(crc, data, length);
  const Lane start = Pair(~crc, 0);
  if (length <= 64) return Barrett96(TailTo96(data, length, start));
  return FoldRest(veorq_u64(Load(data), start), data + 16, length - 16);
}

constexpr Kernels kArmPmullKernels{ExtendArmPmull,
                                   MakeResidueChecks<ResidueThrough<ExtendArmPmull>>()};

}  // namespace kyv::crc32
