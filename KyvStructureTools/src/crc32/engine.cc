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
// both; several lanes in flight keep the multiplier busy, and at the end they are moved onto the
// last one with the constants of their distances. Registers hold the message reflected (bit i of
// a lane is x^(127 - i)), and a carry-less product of reflected values lands one bit short of its
// place: with 32-bit reflected constants the product sits 33 bits before the lane's place, so the
// constants are x^(D + 64 - 33) and x^(D - 33) mod P instead (fold128.h, FoldBy).
//
// Reduction. The last lane X stands for (X * x^32) mod P. Its first 64 bits times x^95 mod P,
// added to the rest, give a 96-bit A of the same remainder. Barrett's method divides without
// division: with mu = floor(x^96 / P), the quotient of A is floor(A_high * mu / x^64) for the
// first 64 bits A_high of A (exact over GF(2)), and the CRC is the last 32 bits of A - quotient *
// P. mu has 65 bits; its leading term contributes A_high itself. Three products in all.
//
// Constants. polynomial.h derives every constant from P at compile time: x^n mod P by n steps of
// "times x, minus P on overflow", mu by long division, and the portable kernel's tables by
// shifting bytes through the register. Nothing is copied from published tables; two published
// values are checked by static_assert.
//
// Dispatch. The CPU's features (CPUID, and XGETBV for whether the operating system saves 256-bit
// registers) are read once, on the first CRC: the entry point starts as a function that picks the
// kernel, stores it, and runs it, so later calls are one indirect jump with no feature test. The
// choice depends on nothing that can change while the process runs, so threads that race on the
// first call store the same kernel.
//
// Lengths. Below 16 bytes every kernel runs the slicing-by-8 steps inline; from 16 bytes the vector
// kernels multiply each 16-byte lane straight onto the 96 bits by the constants of its distance
// from the end, with no loop (most blocks are small); longer ones fold four lanes in flight
// from 64 bytes, and the 256-bit kernel four 256-bit accumulators from 256 bytes. A tail of 1 to
// 15 bytes is read as the last 16 bytes of the message, cleared where they overlap the lanes
// before, never past its end. After the folds, the lanes in flight and the rest are multiplied
// onto the 96 bits the same way: no chain of folds at the end.
#include "crc32/engine.h"

#include "crc32/portable.h"

namespace kyv::crc32 {
namespace {

std::uint32_t PickAndExtend(std::uint32_t crc, const std::byte* data, std::size_t length) noexcept {
  const Kernel kernel = KernelFor(BestKernel());
  internal::activeKernel.store(kernel, std::memory_order_relaxed);
  return kernel(crc, data, length);
}

}  // namespace

namespace internal {
constinit std::atomic<Kernel> activeKernel{PickAndExtend};
}  // namespace internal

std::string_view KernelName(KernelId id) noexcept {
  switch (id) {
    case KernelId::kPclmul:
      return "pclmul-128";
    case KernelId::kVpclmul:
      return "vpclmul-256";
    case KernelId::kPortable:
      break;
  }
  return "portable";
}

Kernel KernelFor(KernelId id) noexcept {
  return id == KernelId::kPortable ? ExtendPortable : PlatformKernel(id);
}

KernelId BestKernel() noexcept {
  KernelId best = KernelId::kPortable;
  for (const KernelId id : kKernelIds) {
    if (KernelFor(id) != nullptr) best = id;
  }
  return best;
}

KernelId ActiveKernel() noexcept {
  const Kernel active = internal::activeKernel.load(std::memory_order_relaxed);
  for (const KernelId id : kKernelIds) {
    if (KernelFor(id) == active) return id;
  }
  return BestKernel();
}

bool UseKernel(KernelId id) noexcept {
  const Kernel kernel = KernelFor(id);
  if (kernel == nullptr) return false;
  internal::activeKernel.store(kernel, std::memory_order_relaxed);
  return true;
}

}  // namespace kyv::crc32
