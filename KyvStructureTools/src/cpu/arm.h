// What a 64-bit ARM processor offers the CRC engine, as Linux reports it (getauxval(AT_HWCAP)),
// decided from those bits alone so that every combination can be tested.
#ifndef KYV_CPU_ARM_H_
#define KYV_CPU_ARM_H_

#include <cstdint>

namespace kyv::cpu {

struct ArmFeatures {
  bool crc32 = false;  // the CRC-32 instructions, HWCAP_CRC32
  bool pmull = false;  // the 64-bit carry-less multiply, HWCAP_PMULL
};

// The features in the bits of AT_HWCAP.
ArmFeatures ArmFeaturesOf(std::uint64_t hwcap) noexcept;

// What this processor has, read once.
const ArmFeatures& ProcessorArmFeatures() noexcept;

}  // namespace kyv::cpu

#endif  // KYV_CPU_ARM_H_
