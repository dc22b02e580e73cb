// The x86 kernels, offered when the processor has their instructions and the operating system
// saves the registers they use (cpu/x86.h decides). Compiled for x86 targets only
// (cmake/CrcBackend.cmake).
#include "cpu/x86.h"
#include "crc32/combine.h"
#include "crc32/engine.h"
#include "crc32/x86/kernels.h"

namespace kyv::crc32 {

const Kernels* PlatformKernels(KernelId id) noexcept {
  const cpu::X86Features& features = cpu::ProcessorFeatures();
  switch (id) {
    case KernelId::kPclmul:
      return features.pclmul ? &kPclmulKernels : nullptr;
    case KernelId::kVpclmul:
      return features.vpclmul256 ? &kVpclmulKernels : nullptr;
    case KernelId::kVpclmul512:
      return features.vpclmul512 ? &kVpclmul512Kernels : nullptr;
    default:  // the portable kernel, and other processors'
      break;
  }
  return nullptr;
}

bool PlatformBuilds(KernelId id) noexcept {
  return id == KernelId::kPclmul || id == KernelId::kVpclmul || id == KernelId::kVpclmul512;
}

CarrylessProduct PlatformCarrylessProduct() noexcept {
  return cpu::ProcessorFeatures().pclmul ? CarrylessProductPclmul : nullptr;
}

}  // namespace kyv::crc32
