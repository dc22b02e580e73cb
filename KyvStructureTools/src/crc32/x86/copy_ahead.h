// The copy that loads ahead of its stores, in a kernel's vector registers: a destination a few
// bytes past the source modulo 4 KiB makes every load of a plain copy seem to wait on the store
// just issued (their addresses agree in their low 12 bits); here no load comes after a store of
// the block below it. One copy for every width: each kernel instantiates it under its own target.
#ifndef KYV_CRC32_X86_COPY_AHEAD_H_
#define KYV_CRC32_X86_COPY_AHEAD_H_

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace kyv::crc32 {

// Chunks a copy loads before it stores the ones loaded before them: four keep a load ahead of every
// store; more hold registers without hiding more, and lengthen the end of short copies
// (CopyStructure at 4 and 64 KiB, destination 16 bytes past the source, in
// bench/structure_benchmark.cc measures it).
inline constexpr std::size_t kAheadCopyChunks = 4;

// The vector register of each width.
template <std::size_t kWidth>
struct AheadCopyChunk;
template <>
struct AheadCopyChunk<32> {
  using Type = __m256i;
};
template <>
struct AheadCopyChunk<64> {
  using Type = __m512i;
};

// Copies `length` bytes, at least 2 * kAheadCopyChunks chunks of kWidth bytes, between blocks that
// do not overlap. A block of kAheadCopyChunks chunks is stored while the next block is already
// loaded. The stores are aligned (a store across two cache lines costs both, and at 64 KiB that
// made the copy slower than the 16-byte loop of block_copy.cc); the first chunk, loaded before
// any store, covers the bytes below the first aligned one, and the last block, loaded before the
// last stores, what is left above the last whole block. Inline only: it is compiled under the
// calling kernel's target, whose vector registers hold the chunks.
template <std::size_t kWidth>
[[gnu::always_inline]] inline void CopyAhead(std::byte* destination, const std::byte* source,
                                             std::size_t length) noexcept {
  using Chunk = typename AheadCopyChunk<kWidth>::Type;
  constexpr std::size_t kBlock = kAheadCopyChunks * kWidth;
  const std::size_t head = (0 - reinterpret_cast<std::uintptr_t>(destination)) % kWidth;
  Chunk first;
  __builtin_memcpy(&first, source, kWidth);
  std::byte* const start = destination;
  source += head;
  destination += head;
  length -= head;
  Chunk chunks[kAheadCopyChunks];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kAheadCopyChunks; ++i) {
    __builtin_memcpy(&chunks[i], source + kWidth * i, kWidth);
  }
  __builtin_memcpy(start, &first, kWidth);
  std::size_t done = 0;
  for (; done + 2 * kBlock <= length; done += kBlock) {
    Chunk next[kAheadCopyChunks];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kAheadCopyChunks; ++i) {
      __builtin_memcpy(&next[i], source + done + kBlock + kWidth * i, kWidth);
    }
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kAheadCopyChunks; ++i) {
      __builtin_memcpy(__builtin_assume_aligned(destination + done + kWidth * i, kWidth),
                       &chunks[i], kWidth);
      chunks[i] = next[i];
    }
  }
  Chunk last[kAheadCopyChunks];
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kAheadCopyChunks; ++i) {
    __builtin_memcpy(&last[i], source + length - kBlock + kWidth * i, kWidth);
  }
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kAheadCopyChunks; ++i) {
    __builtin_memcpy(__builtin_assume_aligned(destination + done + kWidth * i, kWidth), &chunks[i],
                     kWidth);
  }
#pragma GCC unroll 8
  for (std::size_t i = 0; i < kAheadCopyChunks; ++i) {
    __builtin_memcpy(destination + length - kBlock + kWidth * i, &last[i], kWidth);
  }
}

}  // namespace kyv::crc32

#endif  // KYV_CRC32_X86_COPY_AHEAD_H_
