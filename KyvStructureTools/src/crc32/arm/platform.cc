// The 64-bit ARM kernels, offered when the processor has their instructions (cpu/arm.h decides).
// Compiled for 64-bit ARM Linux only (cmake/CrcBackend.cmake).
#include "cpu/arm.h"
#include "crc32/arm/kernels.h"
#include "crc32/combine.h"
#include "crc32/engine.h"

namespace kyv::crc32 {

const Kernels* ArmKernelsFor(KernelId id, cpu::ArmFeatures features) noexcept {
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
  return ArmKernelsFor(id, cpu::ProcessorArmFeatures());
}

bool PlatformBuilds(KernelId id) noexcept {
  return id == KernelId::kArmPmull || id == KernelId::kArmCrc32;
}

// The portable product: the searches that multiply most are measured on x86 only.
CarrylessProduct PlatformCarrylessProduct() noexcept { return nullptr; }

}  // namespace kyv::crc32
