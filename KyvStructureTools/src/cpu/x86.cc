// The x86 decision and this processor's words. Compiled for x86 targets only.
//
// VPCLMULQDQ came with Ice Lake on Intel's side and Zen 3 on AMD's: Intel's earlier processors with
// AVX-512 (Skylake-X, Cascade Lake) get the 128-bit kernel, since both vector kernels need it.
#include "cpu/x86.h"

#include <cpuid.h>

namespace kyv::cpu {

X86Features DecideFeatures(const CpuidWords& words) noexcept {
  using namespace cpuid_bit;
  X86Features features;
  const auto has = [](std::uint32_t word, std::uint32_t bits) { return (word & bits) == bits; };
  const auto saves = [&](std::uint64_t states) {
    return has(words.leaf1Ecx, kOsxsave) && (words.xcr0 & states) == states;
  };
  // SSSE3 and SSE4.1 come with every later vector extension, and the compiler uses them there.
  if (!has(words.leaf1Ecx, kSsse3 | kSse41)) return features;
  features.pclmul = has(words.leaf1Ecx, kPclmul);
  if (words.maximumLeaf < 7) return features;
  const std::uint64_t avxStates = xcr0_bit::kSse | xcr0_bit::kAvx;
  const bool avx2 = has(words.leaf1Ecx, kAvx) && has(words.leaf7Ebx, kAvx2) && saves(avxStates);
  const bool avx512 =
      avx2 && has(words.leaf7Ebx, kAvx512F | kAvx512Bw | kAvx512Vl) &&
      saves(avxStates | xcr0_bit::kOpmask | xcr0_bit::kZmmHigh256 | xcr0_bit::kHigh16Zmm);
  features.vpclmul256 = features.pclmul && avx2 && has(words.leaf7Ecx, kVpclmulqdq);
  features.vpclmul512 = features.vpclmul256 && avx512;
  features.avx2 = avx2 && has(words.leaf1Ecx, kPopcnt);
  features.avx512vbmi2 =
      avx512 && has(words.leaf7Ecx, kAvx512Vbmi2) && has(words.leaf1Ecx, kPopcnt);
  return features;
}

namespace {

CpuidWords ReadCpuidWords() noexcept {
  CpuidWords words;
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  words.maximumLeaf = static_cast<std::uint32_t>(__get_cpuid_max(0, nullptr));
  if (words.maximumLeaf < 1) return words;
  __cpuid(1, eax, ebx, ecx, edx);
  words.leaf1Ecx = ecx;
  // XGETBV faults unless the operating system has enabled it.
  if ((ecx & cpuid_bit::kOsxsave) != 0) {
    std::uint32_t low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    words.xcr0 = (std::uint64_t{high} << 32) | low;
  }
  if (words.maximumLeaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    words.leaf7Ebx = ebx;
    words.leaf7Ecx = ecx;
  }
  return words;
}

}  // namespace

const X86Features& ProcessorFeatures() noexcept {
  static const X86Features features = DecideFeatures(ReadCpuidWords());
  return features;
}

}  // namespace kyv::cpu
