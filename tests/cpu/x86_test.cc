// Which x86 kernels the engine may run, decided from CPUID words and XCR0: every instruction set
// a kernel uses must be there, and the operating system must save every register state it
// touches, or the first vector instruction faults (or corrupts another thread's registers).
#include "cpu/x86.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kyv::cpu {
namespace {

using namespace cpuid_bit;

constexpr std::uint32_t kLeaf1 = kSsse3 | kPclmul | kSse41 | kOsxsave | kAvx | kPopcnt;
constexpr std::uint32_t kAvx512 = kAvx512F | kAvx512Bw | kAvx512Vl;
constexpr std::uint64_t kAvxStates = xcr0_bit::kSse | xcr0_bit::kAvx;
constexpr std::uint64_t kAllStates =
    kAvxStates | xcr0_bit::kOpmask | xcr0_bit::kZmmHigh256 | xcr0_bit::kHigh16Zmm;

// A CPU with everything, less what a case takes away.
constexpr CpuidWords kEverything{7, kLeaf1, kAvx2 | kAvx512, kVpclmulqdq | kAvx512Vbmi2,
                                 kAllStates};

constexpr CpuidWords Without(std::uint32_t leaf1Ecx, std::uint32_t leaf7Ebx, std::uint32_t leaf7Ecx,
                             std::uint64_t xcr0) {
  CpuidWords words = kEverything;
  words.leaf1Ecx &= ~leaf1Ecx;
  words.leaf7Ebx &= ~leaf7Ebx;
  words.leaf7Ecx &= ~leaf7Ecx;
  words.xcr0 &= ~xcr0;
  return words;
}

TEST(X86FeaturesTest, EachKernelNeedsItsInstructionsAndTheSavedRegisterStates) {
  struct Case {
    const char* name;
    CpuidWords words;
    X86Features expected;  // pclmul, 256-bit, 512-bit kernels, the scan's 512- and 256-bit filters
  };
  CpuidWords maximumLeaf1 = kEverything;
  maximumLeaf1.maximumLeaf = 1;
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
      {"AVX-512 and VBMI2 without VPCLMULQDQ",
       Without(0, 0, kVpclmulqdq, 0),
       {true, false, false, true, true}},
      {"AVX-512 without VPCLMULQDQ and VBMI2 (Skylake-X, Cascade Lake): the 128-bit kernel",
       Without(0, 0, kVpclmulqdq | kAvx512Vbmi2, 0),
       {true, false, false, false, true}},
      {"VPCLMULQDQ and AVX-512 without VBMI2",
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
    EXPECT_EQ(features.pclmul, c.expected.pclmul);
    EXPECT_EQ(features.vpclmul256, c.expected.vpclmul256);
    EXPECT_EQ(features.vpclmul512, c.expected.vpclmul512);
    EXPECT_EQ(features.avx512vbmi2, c.expected.avx512vbmi2);
    EXPECT_EQ(features.avx2, c.expected.avx2);
  }
}

// The same decision on words as a processor returns them, written out rather than built from the
// constants above, so that a wrong bit position in those constants fails here: an Intel Xeon with
// AVX-512 and VPCLMULQDQ (family 6, model 0xCF, a KVM guest), and the same words less one bit.
// VAES (leaf 7 ECX bit 9) sits beside VPCLMULQDQ (bit 10), and a processor may have one alone.
TEST(X86FeaturesTest, LiteralWordsOfAProcessor) {
  struct Case {
    const char* name;
    std::uint32_t leaf1Ecx, leaf7Ebx, leaf7Ecx;
    std::uint64_t xcr0;
    X86Features expected;
  };
  const Case cases[] = {
      {"as read", 0xFFFA3203, 0xF1BF27EB, 0x1B415F5E, 0x602E7, {true, true, true, true, true}},
      {"VAES without VPCLMULQDQ",
       0xFFFA3203,
       0xF1BF27EB,
       0x1B415B5E,
       0x602E7,
       {true, false, false, true, true}},
      {"VPCLMULQDQ without VAES",
       0xFFFA3203,
       0xF1BF27EB,
       0x1B415D5E,
       0x602E7,
       {true, true, true, true, true}},
      {"no PCLMULQDQ (leaf 1 ECX bit 1)",
       0xFFFA3201,
       0xF1BF27EB,
       0x1B415F5E,
       0x602E7,
       {false, false, false, true, true}},
      {"no VBMI2 (leaf 7 ECX bit 6)",
       0xFFFA3203,
       0xF1BF27EB,
       0x1B415F1E,
       0x602E7,
       {true, true, true, false, true}},
      {"no AVX-512 BW (leaf 7 EBX bit 30)",
       0xFFFA3203,
       0xB1BF27EB,
       0x1B415F5E,
       0x602E7,
       {true, true, false, false, true}},
      {"XCR0 without the ZMM states",
       0xFFFA3203,
       0xF1BF27EB,
       0x1B415F5E,
       0x60207,
       {true, true, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecideFeatures({32, c.leaf1Ecx, c.leaf7Ebx, c.leaf7Ecx, c.xcr0}), c.expected);
  }
}

}  // namespace
}  // namespace kyv::cpu
