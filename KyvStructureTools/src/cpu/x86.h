// What an x86 processor and its operating system allow, decided from the CPUID words and XCR0
// alone, so that every combination can be tested without the processor that has it. The CRC
// engine's kernels and the scan's filters are chosen by it.
#ifndef KYV_CPU_X86_H_
#define KYV_CPU_X86_H_

#include <cstdint>

namespace kyv::cpu {

// The CPUID words the decision reads, and the extended control register 0 (which register states
// the operating system saves; read only when OSXSAVE says it may be).
struct CpuidWords {
  std::uint32_t maximumLeaf = 0;  // leaf 0, EAX
  std::uint32_t leaf1Ecx = 0;
  std::uint32_t leaf7Ebx = 0;  // leaf 7, subleaf 0
  std::uint32_t leaf7Ecx = 0;
  std::uint64_t xcr0 = 0;
};

struct X86Features {
  bool pclmul = false;       // PCLMULQDQ and SSE4.1: the CRC engine's 128-bit kernel
  bool vpclmul256 = false;   // VPCLMULQDQ and AVX2: the 256-bit kernel
  bool vpclmul512 = false;   // VPCLMULQDQ and AVX-512 F, VL, BW: the 512-bit kernel
  bool avx512vbmi2 = false;  // AVX-512 with VBMI2's compress and POPCNT: the scan's filter
  bool avx2 = false;         // AVX2 and POPCNT: the scan's filter where AVX-512 is missing
  friend bool operator==(const X86Features&, const X86Features&) = default;
};

X86Features DecideFeatures(const CpuidWords& words) noexcept;

// What this processor has, decided once.
const X86Features& ProcessorFeatures() noexcept;

// The bits it reads.
namespace cpuid_bit {
inline constexpr std::uint32_t kSsse3 = 1u << 9;        // leaf 1, ECX
inline constexpr std::uint32_t kPclmul = 1u << 1;       // leaf 1, ECX
inline constexpr std::uint32_t kSse41 = 1u << 19;       // leaf 1, ECX
inline constexpr std::uint32_t kOsxsave = 1u << 27;     // leaf 1, ECX
inline constexpr std::uint32_t kAvx = 1u << 28;         // leaf 1, ECX
inline constexpr std::uint32_t kPopcnt = 1u << 23;      // leaf 1, ECX
inline constexpr std::uint32_t kAvx2 = 1u << 5;         // leaf 7, EBX
inline constexpr std::uint32_t kAvx512F = 1u << 16;     // leaf 7, EBX
inline constexpr std::uint32_t kAvx512Bw = 1u << 30;    // leaf 7, EBX
inline constexpr std::uint32_t kAvx512Vl = 1u << 31;    // leaf 7, EBX
inline constexpr std::uint32_t kVpclmulqdq = 1u << 10;  // leaf 7, ECX
inline constexpr std::uint32_t kAvx512Vbmi2 = 1u << 6;  // leaf 7, ECX
}  // namespace cpuid_bit

// XCR0's register states.
namespace xcr0_bit {
inline constexpr std::uint64_t kSse = 1u << 1;
inline constexpr std::uint64_t kAvx = 1u << 2;         // upper halves of the 256-bit registers
inline constexpr std::uint64_t kOpmask = 1u << 5;      // k0 to k7
inline constexpr std::uint64_t kZmmHigh256 = 1u << 6;  // upper halves of zmm0 to zmm15
inline constexpr std::uint64_t kHigh16Zmm = 1u << 7;   // zmm16 to zmm31
}  // namespace xcr0_bit

}  // namespace kyv::cpu

#endif  // KYV_CPU_X86_H_
