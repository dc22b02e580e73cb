// The CRC-32 engine: zlib's crc32 (the reflected CRC of P = 0x104C11DB7, register inverted before
// and after) computed by the fastest kernel this CPU has.
//
// Folding. Read a message as a polynomial over GF(2), its first bit the highest power of x. The
// CRC is (M * x^32) mod P, and every step may replace a piece of the message by anything congruent
// to it modulo P. A kernel holds the message read so far in 128-bit lanes. Moving a lane X a
// distance of D bits further along the message, past bytes that will be added to it there, means
// multiplying it by x^D; with X = H * x^64 + L (H its first 64 bits),
//     X * x^D = H * x^(D + 64) + L * x^D  ==  H * (x^(D + 64) mod P) + L * (x^D mod P),
// two 64 x 32-bit carry-less products (PCLMULQDQ) whose 96-bit sum is again one lane. So the loop
// loads the next lanes, multiplies the lanes it holds by the two constants of its distance and adds
// both; several lanes in flight keep the multiplier busy. Registers hold the message reflected
// (bit i of a lane is x^(127 - i)), and a carry-less product of reflected values lands one bit
// short of its place: with 32-bit reflected constants the product sits 33 bits before the lane's
// place, so the constants are x^(D + 64 - 33) and x^(D - 33) mod P instead (fold128.h, FoldBy).
//
// The end. A lane d bytes before the end of the message stands for H * x^(8d - 32) +
// L * x^(8d - 96) in (M * x^32) mod P, so each lane left, and each lane still in flight, is
// multiplied straight onto a 96-bit sum A by the two constants of its distance (a table by
// distance), all independent of each other; the last 64 bits of a message need no product at
// all. Barrett's method then divides without division: with mu = floor(x^96 / P), the quotient
// of A is floor(A_high * mu / x^64) for the first 64 bits A_high of A (exact over GF(2)), and the
// CRC is the last 32 bits of A - quotient * P. mu has 65 bits; its x^0 term cannot reach a 64-bit
// quotient, so it is left out and the other 64 fit one operand, placed so that the quotient comes
// out in place. Two products.
//
// Constants. polynomial.h derives every constant from P at compile time: x^n mod P by n steps of
// "times x, minus P on overflow", mu by long division, and the portable kernel's tables by
// shifting bytes through the register. Nothing is copied from published tables; polynomial.h
// checks its results against published values by static_assert.
//
// Dispatch. The CPU's features (CPUID, and XGETBV for which register states the operating system
// saves: the 256-bit halves, and for the 512-bit kernel the opmask and ZMM states) are read once,
// on the first CRC: the engine starts with a kernel that picks the kernel, stores it, and runs it,
// so later calls are one indirect jump with no feature test. The choice depends on nothing that
// can change while the process runs, so threads that race on the first call store the same
// kernel. On x86 the decision is a pure function of the CPUID words and XCR0 (cpu/x86.h).
//
// Lengths. Below 16 bytes every kernel runs the slicing-by-8 steps inline; from 16 bytes the vector
// kernels multiply each 16-byte lane straight onto the 96 bits, with no loop: the 128-bit kernel
// up to 64 bytes, the 256-bit kernel two lanes per multiply up to 256 bytes (most blocks are
// small), the 512-bit kernel four lanes per multiply up to 4 KiB. Longer ones fold four 16-byte
// lanes in flight, or four 256-bit or four 512-bit accumulators, before the end above. The 128-
// and 256-bit kernels read the last 1 to 15 bytes as the last 16 bytes of the message, cleared
// where they overlap the lanes before; the 512-bit kernel reads 64-byte chunks that end where the
// message ends, the first one through a mask (vpclmul512.cc). No read passes the end.
//
// Checking sealed blocks. A block is valid when the CRC over all of it is the residue (see
// kResidue), so the engine also answers "is the CRC of these bytes the residue" directly. For every
// block size up to 256 bytes the 256-bit and the 512-bit kernel have a check of their own, the
// short path compiled with that length a constant: the branch predictor then picks the code by
// the size the block had before, and no address waits on the load of the size field. A validation
// ends with one indirect jump into that check, which returns the answer to the validation's
// caller. The other kernels check through their CRC. The 512-bit kernel also copies a sealed
// block of those sizes from the registers it checked it in, so a short copy reads its source once.
//
// Reaching the kernel. With this engine as the backend, the facade's ExtendCrc32 and
// HasCrcResidue (crc32.h) are inline: the library calls the active kernel directly.
#include "crc32/engine.h"

#include "crc32/portable.h"

namespace kyv::crc32 {
namespace {

std::uint32_t PickAndExtend(std::uint32_t crc, const std::byte* data, std::size_t length) noexcept {
  const Kernels* kernels = KernelsFor(BestKernel());
  internal::activeKernels.store(kernels, std::memory_order_relaxed);
  return kernels->extend(crc, data, length);
}

// What the engine starts with: the first CRC or check picks the kernel.
constexpr Kernels kPickingKernels{PickAndExtend,
                                  MakeResidueChecks<ResidueThrough<PickAndExtend>>()};

}  // namespace

namespace internal {
constinit std::atomic<const Kernels*> activeKernels{&kPickingKernels};
}  // namespace internal

std::string_view KernelName(KernelId id) noexcept {
  switch (id) {
    case KernelId::kPclmul:
      return "pclmul-128";
    case KernelId::kVpclmul:
      return "vpclmul-256";
    case KernelId::kVpclmul512:
      return "vpclmul-512";
    case KernelId::kArmPmull:
      return "arm-pmull-128";
    case KernelId::kArmCrc32:
      return "arm-crc32x3";
    case KernelId::kPortable:
      break;
  }
  return "portable";
}

const Kernels* KernelsFor(KernelId id) noexcept {
  return id == KernelId::kPortable ? &kPortableKernels : PlatformKernels(id);
}

bool KernelBuilt(KernelId id) noexcept { return id == KernelId::kPortable || PlatformBuilds(id); }

KernelId BestKernel() noexcept {
  return BestKernelOf([](KernelId id) { return KernelsFor(id) != nullptr; });
}

KernelId ActiveKernel() noexcept {
  const Kernels* active = internal::activeKernels.load(std::memory_order_relaxed);
  for (const KernelId id : kKernelIds) {
    if (KernelsFor(id) == active) return id;
  }
  return BestKernel();
}

bool UseKernel(KernelId id) noexcept {
  const Kernels* kernels = KernelsFor(id);
  if (kernels == nullptr) return false;
  internal::activeKernels.store(kernels, std::memory_order_relaxed);
  return true;
}

}  // namespace kyv::crc32
