// Compiled for 64-bit ARM Linux only.
#include "cpu/arm.h"

#include <asm/hwcap.h>
#include <sys/auxv.h>

namespace kyv::cpu {

ArmFeatures ArmFeaturesOf(std::uint64_t hwcap) noexcept {
  return {.crc32 = (hwcap & HWCAP_CRC32) != 0, .pmull = (hwcap & HWCAP_PMULL) != 0};
}

const ArmFeatures& ProcessorArmFeatures() noexcept {
  static const ArmFeatures features = ArmFeaturesOf(::getauxval(AT_HWCAP));
  return features;
}

}  // namespace kyv::cpu
