// The CRC-32 engine: its kernels, the one chosen for this CPU, and ways for tests and benchmarks
// to name and force a kernel. The library reaches it through the facade, crc32.h.
#ifndef KYV_CRC32_ENGINE_H_
#define KYV_CRC32_ENGINE_H_

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "common/block_copy.h"
#include "kyv_structure_tools.h"

namespace kyv::crc32 {

// Every kernel computes zlib's crc32: `crc` is a previous result (0 for none), the result the CRC
// of those bytes followed by `length` bytes at `data`.
using Kernel = std::uint32_t (*)(std::uint32_t crc, const std::byte* data,
                                 std::size_t length) noexcept;

// The CRC of any bytes followed by their own CRC, little-endian: one constant for every message.
// One pass over a sealed message checks it.
inline constexpr std::uint32_t kResidue = KYV_CRC_VALIDATION_VALUE;

// Whether the CRC of a message of one fixed length is kResidue. Sealed blocks are checked through
// these: a function per length runs with its lanes and constants at fixed places, waiting on no
// load of the block's size, and the caller jumps to it last.
using ResidueCheck = bool (*)(const std::byte* data) noexcept;

// The lengths with a ResidueCheck of their own: every block size up to kLongestResidueCheck.
inline constexpr std::size_t kShortestResidueCheck = KYV_MINIMAL_STRUCTURE_SIZE;
inline constexpr std::size_t kLongestResidueCheck = 256;
inline constexpr std::size_t kResidueCheckStep = 8;
inline constexpr std::size_t kResidueCheckCount =
    (kLongestResidueCheck - kShortestResidueCheck) / kResidueCheckStep + 1;

// The residue check of `length`'s own, or kResidueCheckCount when it has none: a length off the
// step rotates into the top bits, so that one comparison decides.
inline std::size_t ResidueCheckIndex(std::size_t length) noexcept {
  const std::size_t index =
      std::rotr(length - kShortestResidueCheck, std::countr_zero(kResidueCheckStep));
  return index < kResidueCheckCount ? index : kResidueCheckCount;
}

// Copies a sealed block of one fixed length from `source` to `destination` (which may overlap)
// when its CRC is the residue, and answers whether it did; nothing is written otherwise. The
// bytes that the check reads into registers are the ones stored: a short block is read once.
using ResidueCopy = bool (*)(std::byte* destination, const std::byte* source) noexcept;

// The CRC from 0 of a message of one fixed length: the bytes that sealing covers, a block of a
// size with a residue check of its own less its CRC field (kSealedBytesLess). Sealing a short block
// then runs code compiled for its size, like the check.
using FixedLengthCrc = std::uint32_t (*)(const std::byte* data) noexcept;
inline constexpr std::size_t kSealedBytesLess = 4;

// Whether the CRC of the `length` bytes at `data` is kResidue, for the lengths without a check of
// their own: the caller jumps to it last, with no call and no comparison after it.
using LongResidueCheck = bool (*)(const std::byte* data, std::size_t length) noexcept;

// A copy of the blocks that common::CopyBytes hands it (see block_copy.h).
using AheadCopy = common::AheadCopy;

// A kernel and the residue checks that come with it; copies by length where the kernel has them
// (nullptr: the caller checks, then copies), and a copy in the kernel's registers that loads ahead
// where it has one.
struct Kernels {
  Kernel extend;
  std::array<ResidueCheck, kResidueCheckCount> residueChecks;
  std::array<ResidueCopy, kResidueCheckCount> residueCopies{};
  AheadCopy aheadCopy = nullptr;
  // By the block size as residueChecks; nullptr: through extend.
  std::array<FixedLengthCrc, kResidueCheckCount> sealedBytesCrcs{};
  // The other lengths; nullptr: through extend.
  LongResidueCheck longResidueCheck = nullptr;
};

// Residue checks through `extend` itself, for kernels without checks of their own.
template <Kernel extend>
struct ResidueThrough {
  template <std::size_t length>
  static bool Check(const std::byte* data) noexcept {
    return extend(0, data, length) == kResidue;
  }
};

// The checks `Checks::Check<length>` for every length with a check of its own.
template <typename Checks, std::size_t... index>
constexpr std::array<ResidueCheck, kResidueCheckCount> MakeResidueChecks(
    std::index_sequence<index...>) {
  return {Checks::template Check<kShortestResidueCheck + kResidueCheckStep * index>...};
}

template <typename Checks>
constexpr std::array<ResidueCheck, kResidueCheckCount> MakeResidueChecks() {
  return MakeResidueChecks<Checks>(std::make_index_sequence<kResidueCheckCount>());
}

// The CRCs `Crcs::Crc<length>` of the sealed bytes of the same block sizes (length less
// kSealedBytesLess).
template <typename Crcs, std::size_t... index>
constexpr std::array<FixedLengthCrc, kResidueCheckCount> MakeSealedBytesCrcs(
    std::index_sequence<index...>) {
  return {
      Crcs::template Crc<kShortestResidueCheck + kResidueCheckStep * index - kSealedBytesLess>...};
}

template <typename Crcs>
constexpr std::array<FixedLengthCrc, kResidueCheckCount> MakeSealedBytesCrcs() {
  return MakeSealedBytesCrcs<Crcs>(std::make_index_sequence<kResidueCheckCount>());
}

// The copies `Copies::Copy<length>` for the same lengths.
template <typename Copies, std::size_t... index>
constexpr std::array<ResidueCopy, kResidueCheckCount> MakeResidueCopies(
    std::index_sequence<index...>) {
  return {Copies::template Copy<kShortestResidueCheck + kResidueCheckStep * index>...};
}

template <typename Copies>
constexpr std::array<ResidueCopy, kResidueCheckCount> MakeResidueCopies() {
  return MakeResidueCopies<Copies>(std::make_index_sequence<kResidueCheckCount>());
}

enum class KernelId : std::uint8_t {
  kPortable,    // slicing-by-8, any CPU
  kPclmul,      // 128-bit carry-less multiply folding (x86 PCLMULQDQ, SSE4.1)
  kVpclmul,     // 256-bit folding (x86 VPCLMULQDQ, AVX2) with four accumulators
  kVpclmul512,  // 512-bit folding (x86 VPCLMULQDQ, AVX-512 F, VL and BW), masked head
  kArmPmull,    // 128-bit folding (64-bit ARM PMULL)
  kArmCrc32,    // the CRC-32 instructions on three streams (64-bit ARM CRC32)
};

// In order of preference, the last the fastest.
inline constexpr KernelId kKernelIds[] = {KernelId::kPortable, KernelId::kPclmul,
                                          KernelId::kVpclmul,  KernelId::kVpclmul512,
                                          KernelId::kArmPmull, KernelId::kArmCrc32};

// The kernel's name, a string literal (so also a zero-terminated string).
std::string_view KernelName(KernelId id) noexcept;

// The kernel and its checks when this build and this CPU (and its operating system) have it,
// else nullptr.
const Kernels* KernelsFor(KernelId id) noexcept;

// The last kernel of kKernelIds that `has(id)` says a CPU has: the one the engine picks there.
template <typename Has>
constexpr KernelId BestKernelOf(Has has) noexcept {
  KernelId best = KernelId::kPortable;
  for (const KernelId id : kKernelIds) {
    if (has(id)) best = id;
  }
  return best;
}

// The fastest kernel this CPU has: the one the engine picks.
KernelId BestKernel() noexcept;

// The kernel Extend runs now.
KernelId ActiveKernel() noexcept;

// Makes Extend and HasResidue run `id` from now on; false (and nothing changed) when this CPU
// lacks it.
bool UseKernel(KernelId id) noexcept;

namespace internal {
// Starts as a kernel and checks that pick the kernel, store it here and run it: the CPU's
// features are read once, on first use.
extern std::atomic<const Kernels*> activeKernels;
}  // namespace internal

// The CRC through the active kernel: one indirect jump, no feature test.
inline std::uint32_t Extend(std::uint32_t crc, const std::byte* data, std::size_t length) noexcept {
  return internal::activeKernels.load(std::memory_order_relaxed)->extend(crc, data, length);
}

// Whether the CRC of the `length` bytes at `data` is kResidue, through `kernels`.
inline bool HasResidue(const Kernels& kernels, const std::byte* data, std::size_t length) noexcept {
  if (const std::size_t index = ResidueCheckIndex(length); index < kResidueCheckCount) {
    return kernels.residueChecks[index](data);
  }
  if (kernels.longResidueCheck != nullptr) return kernels.longResidueCheck(data, length);
  return kernels.extend(0, data, length) == kResidue;
}

// The same through the active kernel.
inline bool HasResidue(const std::byte* data, std::size_t length) noexcept {
  return HasResidue(*internal::activeKernels.load(std::memory_order_relaxed), data, length);
}

// The residue copy of `length`'s own through the active kernel, or nullptr.
inline ResidueCopy ResidueCopyFor(std::size_t length) noexcept {
  const std::size_t index = ResidueCheckIndex(length);
  return index < kResidueCheckCount
             ? internal::activeKernels.load(std::memory_order_relaxed)->residueCopies[index]
             : nullptr;
}

// The CRC from 0 of `length` bytes through the active kernel, compiled for that length where it
// has one (the sealed bytes of a short block), else nullptr.
inline FixedLengthCrc FixedLengthCrcFor(std::size_t length) noexcept {
  const std::size_t index = ResidueCheckIndex(length + kSealedBytesLess);
  return index < kResidueCheckCount
             ? internal::activeKernels.load(std::memory_order_relaxed)->sealedBytesCrcs[index]
             : nullptr;
}

// The active kernel's copy that loads ahead, or nullptr.
inline AheadCopy ActiveAheadCopy() noexcept {
  return internal::activeKernels.load(std::memory_order_relaxed)->aheadCopy;
}

// Whether this build compiles the kernel at all, whatever the CPU: what a test skipping it says.
bool KernelBuilt(KernelId id) noexcept;

// Defined by the kernel files this build compiles (see cmake/CrcBackend.cmake): the x86 kernels
// where the target processor has them, and a version that offers none elsewhere. PlatformBuilds
// names the ones compiled.
const Kernels* PlatformKernels(KernelId id) noexcept;
bool PlatformBuilds(KernelId id) noexcept;

}  // namespace kyv::crc32

#endif  // KYV_CRC32_ENGINE_H_
