// The x86 kernels, offered when the CPU has their instructions and the operating system saves the
// registers they use. Compiled for x86 targets only (cmake/CrcBackend.cmake).
#include <cpuid.h>

#include <cstdint>

#include "crc32/engine.h"
#include "crc32/x86_kernels.h"

namespace kyv::crc32 {
namespace {

struct Features {
  bool pclmul = false;
  bool vpclmul = false;
};

// The extended control register 0: which register states the operating system saves.
std::uint32_t EnabledStates() noexcept {
  std::uint32_t low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return low;
}

Features ReadFeatures() noexcept {
  Features features;
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return features;
  const bool ssse3 = (ecx & bit_SSSE3) != 0;
  const bool sse41 = (ecx & bit_SSE4_1) != 0;
  features.pclmul = (ecx & bit_PCLMUL) != 0 && ssse3 && sse41;
  // AVX state (SSE and the upper halves of the 256-bit registers) saved by the system.
  const bool avx =
      (ecx & bit_AVX) != 0 && (ecx & bit_OSXSAVE) != 0 && (EnabledStates() & 0x6) == 0x6;
  if (!features.pclmul || !avx || __get_cpuid_max(0, nullptr) < 7) return features;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  features.vpclmul = (ebx & bit_AVX2) != 0 && (ecx & bit_VPCLMULQDQ) != 0;
  return features;
}

}  // namespace

const Kernels* PlatformKernels(KernelId id) noexcept {
  static const Features features = ReadFeatures();
  switch (id) {
    case KernelId::kPclmul:
      return features.pclmul ? &kPclmulKernels : nullptr;
    case KernelId::kVpclmul:
      return features.vpclmul ? &kVpclmulKernels : nullptr;
    default:  // the portable kernel, and other processors'
      break;
  }
  return nullptr;
}

}  // namespace kyv::crc32
