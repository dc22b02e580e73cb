// Which x86 kernels the engine may run, decided from CPUID words and XCR0: every instruction set
// a kernel uses must be there, and the operating system must save every register state it
// touches, or the first vector instruction faults (or corrupts another thread's registers).
#include "crc32/x86_features.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kyv::crc32 {
namespace {

using namespace cpuid_bit;

// The leaf 1 ECX bits; each of the six is taken away by a case of its own below.
constexpr std::uint32_t kLeaf1 = kSsse3 | kPclmul | kSse41 | kOsxsave | kAvx | kPopcnt;
// These three are leaf 7 EBX bits. VBMI2 is reported in leaf 7 ECX, so it is kept apart and
// cleared through a different argument.
constexpr std::uint32_t kAvx512 = kAvx512F | kAvx512Bw | kAvx512Vl;
constexpr std::uint64_t kAvxStates = xcr0_bit::kSse | xcr0_bit::kAvx;
constexpr std::uint64_t kAllStates =
    kAvxStates | xcr0_bit::kOpmask | xcr0_bit::kZmmHigh256 | xcr0_bit::kHigh16Zmm;

// A CPU with everything, less what a case takes away.
constexpr CpuidWords kEverything{7, kLeaf1, kAvx2 | kAvx512, kVpclmulqdq | kAvx512Vbmi2,
                                 kAllStates};

// Each argument is a mask of bits to clear from the full CPU, and 0 leaves that word alone. A
// complemented mask keeps only the named bits: ~kAvxStates as the last argument leaves just the
// SSE and AVX states in XCR0. The highest leaf number cannot be changed here.
constexpr CpuidWords Without(std::uint32_t leaf1Ecx, std::uint32_t leaf7Ebx, std::uint32_t leaf7Ecx,
                             std::uint64_t xcr0) {
  CpuidWords words = kEverything;
  words.leaf1Ecx &= ~leaf1Ecx;
  words.leaf7Ebx &= ~leaf7Ebx;
  words.leaf7Ecx &= ~leaf7Ecx;
  words.xcr0 &= ~xcr0;
  return words;
}

// Each case starts from the full CPU, so a flag that turns false is due to the bits that case
// removed. Losing AVX, OSXSAVE or an XCR0 state never costs the first kernel, while losing SSSE3
// or SSE4.1 turns off everything, the filters included.
TEST(X86FeaturesTest, EachKernelNeedsItsInstructionsAndTheSavedRegisterStates) {
  struct Case {
    const char* name;
    CpuidWords words;
    X86Features expected;  // pclmul, 256-bit, 512-bit kernels, the scan's 512- and 256-bit filters
  };
  // Only the highest leaf is lowered; the leaf 7 words keep their bits set. The case expecting
  // just the first kernel therefore passes only if those words are ignored when leaf 7 is out of
  // range.
  CpuidWords maximumLeaf1 = kEverything;
  maximumLeaf1.maximumLeaf = 1;
  // The kernels and the filters depend on different bits. Without POPCNT both filters go and all
  // three kernels stay; without VBMI2 only the 512-bit filter goes. Clearing VPCLMULQDQ alone
  // drops the two wider kernels but neither filter.
  const Case cases[] = {
      {"everything", kEverything, {true, true, true, true, true}},
      {"no CPUID leaf 1", CpuidWords{}, {false, false, false, false, false}},
      {"no PCLMULQDQ: no kernel, the filter still",
       Without(kPclmul, 0, 0, 0),
       {false, false, false, true, true}},
      {"no SSE4.1", Without(kSse41, 0, 0, 0), {false, false, false, false, false}},
      {"no SSSE3", Without(kSsse3, 0, 0, 0), {false, false, false, false, false}},
      {"no leaf 7", maximumLeaf1, {true, false, false, false, false}},
      {"no AVX", Without(kAvx, 0, 0, 0), {true, false, false, false, false}},
      {"no OSXSAVE", Without(kOsxsave, 0, 0, 0), {true, false, false, false, false}},
      {"XCR0 without AVX state",
       Without(0, 0, 0, xcr0_bit::kAvx),
       {true, false, false, false, false}},
      {"XCR0 with the SSE state alone",
       Without(0, 0, 0, ~xcr0_bit::kSse),
       {true, false, false, false, false}},
      {"XCR0 without SSE state",
       Without(0, 0, 0, xcr0_bit::kSse),
       {true, false, false, false, false}},
      {"no AVX2", Without(0, kAvx2, 0, 0), {true, false, false, false, false}},
      {"AVX2 without VPCLMULQDQ",
       Without(0, kAvx512, kVpclmulqdq, 0),
       {true, false, false, false, true}},
      {"AVX-512 without VPCLMULQDQ (before Ice Lake)",
       Without(0, 0, kVpclmulqdq, 0),
       {true, false, false, true, true}},
      {"no VBMI2 (Skylake-X, Cascade Lake)",
       Without(0, 0, kAvx512Vbmi2, 0),
       {true, true, true, false, true}},
      {"no POPCNT", Without(kPopcnt, 0, 0, 0), {true, true, true, false, false}},
      {"AVX2 and VPCLMULQDQ, no AVX-512",
       Without(0, kAvx512, 0, 0),
       {true, true, false, false, true}},
      {"no AVX-512 F", Without(0, kAvx512F, 0, 0), {true, true, false, false, true}},
      {"no AVX-512 BW", Without(0, kAvx512Bw, 0, 0), {true, true, false, false, true}},
      {"no AVX-512 VL", Without(0, kAvx512Vl, 0, 0), {true, true, false, false, true}},
      {"XCR0 without opmask state",
       Without(0, 0, 0, xcr0_bit::kOpmask),
       {true, true, false, false, true}},
      {"XCR0 without ZMM upper halves",
       Without(0, 0, 0, xcr0_bit::kZmmHigh256),
       {true, true, false, false, true}},
      {"XCR0 without zmm16 to zmm31",
       Without(0, 0, 0, xcr0_bit::kHigh16Zmm),
       {true, true, false, false, true}},
      {"XCR0 with AVX states only",
       Without(0, 0, 0, ~kAvxStates),
       {true, true, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const X86Features features = DecideFeatures(c.words);
    // Comparing field by field, without stopping at the first mismatch, shows which decisions went
    // wrong for the traced case.
    EXPECT_EQ(features.pclmul, c.expected.pclmul);
    EXPECT_EQ(features.vpclmul256, c.expected.vpclmul256);
    EXPECT_EQ(features.vpclmul512, c.expected.vpclmul512);
    EXPECT_EQ(features.avx512vbmi2, c.expected.avx512vbmi2);
    EXPECT_EQ(features.avx2, c.expected.avx2);
  }
}

}  // namespace
}  // namespace kyv::crc32
