// The 64-bit ARM kernels, offered when the CPU has their instructions. Compiled for 64-bit ARM
// Linux only (cmake/CrcBackend.cmake).
#include <asm/hwcap.h>
#include <sys/auxv.h>

#include "crc32/arm_kernels.h"
#include "crc32/engine.h"

namespace kyv::crc32 {

ArmFeatures ArmFeaturesOf(std::uint64_t hwcap) noexcept {
  return {.crc32 = (hwcap & HWCAP_CRC32) != 0, .pmull = (hwcap & HWCAP_PMULL) != 0};
}

const Kernels* ArmKernelsFor(KernelId id, ArmFeatures features) noexcept {
  switch (id) {
    case KernelId::kArmPmull:
      return features.pmull ? &kArmPmullKernels : nullptr;
    case KernelId::kArmCrc32:
      return features.crc32 ? &kArmCrc32Kernels : nullptr;
    default:
      return nullptr;
  }
}

const Kernels* PlatformKernels(KernelId id) noexcept {
  static const ArmFeatures features = ArmFeaturesOf(::getauxval(AT_HWCAP));
  return ArmKernelsFor(id, features);
}

}  // namespace kyv::crc32
