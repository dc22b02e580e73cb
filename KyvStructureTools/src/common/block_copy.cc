#include "common/block_copy.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kyv::common {
namespace {

// When the destination lies a few bytes past the source modulo 4 KiB, a load seems to the CPU to
// depend on a store just issued (their addresses agree in their low 12 bits), and the C library's
// copy (glibc's `rep movsb`, and its vector loop) runs many times slower: from 1 to 31 bytes
// always, and up to 63 bytes from a few KiB on. A loop that reads each 128-byte block whole before
// writing it keeps its loads clear of the stores in flight. Beyond the caches (from the own loop's
// end on) the C library's copy, whose stores bypass them, is faster at those distances too.
using internal::kNearWhenLong;
using internal::kPage;
using internal::kShortest;
using internal::kShortestAhead;
constexpr std::uintptr_t kNearAlways = 32;
constexpr std::size_t kLong = 8 << 10;
// Where the machine reports no last-level cache: the loop below from 8 MiB on, with no end.
constexpr CopyThresholds kWithoutCacheSizes{std::size_t{8} << 20, SIZE_MAX};

// 16 bytes, which the compiler keeps in a vector register where the target has one. Named
// variables rather than an array, so that they stay in registers.
using Chunk = unsigned char __attribute__((vector_size(16)));
// Without vector registers (32-bit x86 without SSE2, the i686 DLL's baseline) the chunks go
// through the stack four bytes at a time, far slower than the C library's copy, which is as fast
// at every distance there. It runs only where the registers exist.
#if defined(__i386__) && !defined(__SSE2__)
constexpr bool kChunksInRegisters = false;
#else
constexpr bool kChunksInRegisters = true;
#endif

void CopyInWholeBlocks(std::byte* destination, const std::byte* source,
                       std::size_t length) noexcept {
  constexpr std::size_t kBlock = 8 * sizeof(Chunk);
  std::size_t done = 0;
  for (; done + kBlock <= length; done += kBlock) {
    const std::byte* from = source + done;
    std::byte* to = destination + done;
    // Plain memcpy of fixed size into and out of named chunks: no vector crosses a function
    // boundary, which targets without vector registers could not pass.
    Chunk c0, c1, c2, c3, c4, c5, c6, c7;
    std::memcpy(&c0, from, 16);
    std::memcpy(&c1, from + 16, 16);
    std::memcpy(&c2, from + 32, 16);
    std::memcpy(&c3, from + 48, 16);
    std::memcpy(&c4, from + 64, 16);
    std::memcpy(&c5, from + 80, 16);
    std::memcpy(&c6, from + 96, 16);
    std::memcpy(&c7, from + 112, 16);
    std::memcpy(to, &c0, 16);
    std::memcpy(to + 16, &c1, 16);
    std::memcpy(to + 32, &c2, 16);
    std::memcpy(to + 48, &c3, 16);
    std::memcpy(to + 64, &c4, 16);
    std::memcpy(to + 80, &c5, 16);
    std::memcpy(to + 96, &c6, 16);
    std::memcpy(to + 112, &c7, 16);
  }
  std::memcpy(destination + done, source + done, length - done);
}

// Beyond the caches, with the destination just past the source modulo 4 KiB, the C library's copy
// can run at a fraction of its speed at other distances (its loop that bypasses the caches loads
// behind its own stores), and the loop above, whose stores go through the caches, first reads
// every destination line. This loop reads each 128-byte block whole and writes it with stores
// that bypass the caches (CopyStructure at 256 MiB, distances 16 and 48).
#if defined(__SSE2__)
constexpr bool kStreams = true;

void StreamInWholeBlocks(std::byte* destination, const std::byte* source,
                         std::size_t length) noexcept {
  constexpr std::size_t kVector = sizeof(__m128i);
  constexpr std::size_t kBlock = 8 * kVector;
  // The streaming stores need a destination aligned to 16 bytes.
  std::size_t done = (kVector - reinterpret_cast<std::uintptr_t>(destination) % kVector) % kVector;
  if (done > length) done = length;
  std::memcpy(destination, source, done);
  for (; done + kBlock <= length; done += kBlock) {
    const auto* from = reinterpret_cast<const __m128i*>(source + done);
    auto* to = reinterpret_cast<__m128i*>(destination + done);
    const __m128i c0 = _mm_loadu_si128(from);
    const __m128i c1 = _mm_loadu_si128(from + 1);
    const __m128i c2 = _mm_loadu_si128(from + 2);
    const __m128i c3 = _mm_loadu_si128(from + 3);
    const __m128i c4 = _mm_loadu_si128(from + 4);
    const __m128i c5 = _mm_loadu_si128(from + 5);
    const __m128i c6 = _mm_loadu_si128(from + 6);
    const __m128i c7 = _mm_loadu_si128(from + 7);
    _mm_stream_si128(to, c0);
    _mm_stream_si128(to + 1, c1);
    _mm_stream_si128(to + 2, c2);
    _mm_stream_si128(to + 3, c3);
    _mm_stream_si128(to + 4, c4);
    _mm_stream_si128(to + 5, c5);
    _mm_stream_si128(to + 6, c6);
    _mm_stream_si128(to + 7, c7);
  }
  // The streamed stores are ordered before whatever the caller stores next.
  _mm_sfence();
  std::memcpy(destination + done, source + done, length - done);
}
#else
constexpr bool kStreams = false;

void StreamInWholeBlocks(std::byte* destination, const std::byte* source,
                         std::size_t length) noexcept {
  std::memmove(destination, source, length);
}
#endif

}  // namespace

// The C library's copy bypasses the caches from a quarter of the shared cache on (glibc's
// non-temporal threshold), which after the CRC pass that precedes a copy, with the source in the
// cache, is slower than the loop below. Once source and destination together outgrow the
// last-level cache the copy runs from memory, where stores that bypass the caches write without
// first reading every destination line: the C library's copy is faster again. Never below
// 8 MiB, where the loop was first measured to pay off. The copy benchmarks show both ends
// (CopyStructure at 16 and 256 MiB in bench/structure_benchmark.cc).
CopyThresholds CopyThresholdsFor(const cpu::CacheSizes& caches) noexcept {
  if (caches.level3 == 0) return kWithoutCacheSizes;
  const std::size_t from = caches.level3 / 4 > kWithoutCacheSizes.ownLoopFrom
                               ? caches.level3 / 4
                               : kWithoutCacheSizes.ownLoopFrom;
  const std::size_t to = caches.level3 / 2;
  return {from, to > from ? to : from};
}

const CopyThresholds& MachineCopyThresholds() noexcept {
  static const CopyThresholds thresholds = CopyThresholdsFor(cpu::ProcessorCaches());
  return thresholds;
}

void CopyBytesWith(const CopyThresholds& thresholds, std::byte* destination,
                   const std::byte* source, std::size_t length, AheadCopy aheadCopy) noexcept {
  const auto to = reinterpret_cast<std::uintptr_t>(destination);
  const auto from = reinterpret_cast<std::uintptr_t>(source);
  const bool overlapping = (to > from ? to - from : from - to) < length;
  const std::uintptr_t ahead = (to - from) % kPage;
  const bool near =
      ahead != 0 && (ahead < kNearAlways || (ahead < kNearWhenLong && length >= kLong));
  const bool beyondCaches = length >= thresholds.ownLoopFrom && length < thresholds.ownLoopTo;
  const bool streams = kStreams && !overlapping && length >= thresholds.ownLoopTo && ahead != 0 &&
                       ahead < kNearWhenLong;
  if (streams) {
    StreamInWholeBlocks(destination, source, length);
  } else if (aheadCopy != nullptr && !overlapping && ahead != 0 && ahead < kNearWhenLong &&
             length >= kShortestAhead && length < thresholds.ownLoopFrom) {
    aheadCopy(destination, source, length);
  } else if (kChunksInRegisters && !overlapping &&
             ((length >= kShortest && length < thresholds.ownLoopTo && near) || beyondCaches)) {
    CopyInWholeBlocks(destination, source, length);
  } else {
    std::memmove(destination, source, length);
  }
}

}  // namespace kyv::common
