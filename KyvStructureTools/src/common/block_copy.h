// Copying a block's bytes as fast at every distance between source and destination.
#ifndef KYV_COMMON_BLOCK_COPY_H_
#define KYV_COMMON_BLOCK_COPY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cpu/caches.h"

namespace kyv::common {

// Copies `length` bytes (512 or more) between blocks that do not overlap, loading each block
// before it stores the one below it, so that no load waits on a store whose address agrees with
// its own in the low 12 bits.
using AheadCopy = void (*)(std::byte* destination, const std::byte* source,
                           std::size_t length) noexcept;

// The lengths of the long copies that the library's own loop takes instead of the C library's:
// from `ownLoopFrom`, where the C library's copy starts to bypass the caches, up to `ownLoopTo`,
// beyond which source and destination no longer fit the last-level cache together and bypassing
// it is right: there a destination just past the source takes a loop of the library's own whose
// stores bypass the caches. Below ownLoopFrom the copy that loads ahead may run.
struct CopyThresholds {
  std::size_t ownLoopFrom;
  std::size_t ownLoopTo;
  friend bool operator==(const CopyThresholds&, const CopyThresholds&) = default;
};

// The thresholds for a machine with these caches; the fixed ones where it reports no
// last-level cache.
CopyThresholds CopyThresholdsFor(const cpu::CacheSizes& caches) noexcept;

// Those of this machine, decided once.
const CopyThresholds& MachineCopyThresholds() noexcept;

// The same as CopyBytes with the given thresholds, for tests of machines other than this one.
void CopyBytesWith(const CopyThresholds& thresholds, std::byte* destination,
                   const std::byte* source, std::size_t length, AheadCopy aheadCopy) noexcept;

namespace internal {
// The distances and lengths both CopyBytes and CopyBytesWith decide by. A destination fewer than
// kNearWhenLong bytes past the source modulo kPage makes long copies' loads wait on their stores;
// below kShortest bytes the C library's copy costs little at any distance, and only the copy that
// loads ahead, from kShortestAhead bytes on at such distances, beats it (CopyStructure at 512 B,
// distances 16 and 48, in bench/structure_benchmark.cc).
inline constexpr std::uintptr_t kPage = 4096;
inline constexpr std::uintptr_t kNearWhenLong = 64;
inline constexpr std::size_t kShortest = 1024;
inline constexpr std::size_t kShortestAhead = 512;
}  // namespace internal

// memmove: `length` bytes from `source` to `destination`, which may overlap. `aheadCopy`, where
// given, copies the blocks whose loads would otherwise wait on the stores before them: apart,
// 512 bytes or longer, within the caches, the destination just past the source modulo 4 KiB.
// Inline, so that a short copy (a block of a few hundred bytes, after its check) costs the C
// library's call alone.
inline void CopyBytes(std::byte* destination, const std::byte* source, std::size_t length,
                      AheadCopy aheadCopy = nullptr) noexcept {
  const std::uintptr_t ahead =
      (reinterpret_cast<std::uintptr_t>(destination) - reinterpret_cast<std::uintptr_t>(source)) %
      internal::kPage;
  if (length < internal::kShortest &&
      (length < internal::kShortestAhead || ahead == 0 || ahead >= internal::kNearWhenLong)) {
    std::memmove(destination, source, length);
    return;
  }
  CopyBytesWith(MachineCopyThresholds(), destination, source, length, aheadCopy);
}

}  // namespace kyv::common

#endif  // KYV_COMMON_BLOCK_COPY_H_
