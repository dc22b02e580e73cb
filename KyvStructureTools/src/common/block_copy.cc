#include "common/block_copy.h"

#include <cstdint>
#include <cstring>

namespace kyv::common {
namespace {

// When the destination lies a few bytes past the source modulo 4 KiB, a load seems to the CPU to
// depend on a store just issued (their addresses agree in their low 12 bits), and the C library's
// copy (glibc's `rep movsb`, and its vector loop) runs many times slower: from 1 to 31 bytes
// always, and up to 63 bytes from a few KiB on. A loop that reads each 128-byte block whole before
// writing it keeps its loads clear of the stores in flight.
constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kNearAlways = 32;
constexpr std::uintptr_t kNearWhenLong = 64;
constexpr std::size_t kLong = 8 << 10;
// Below this the C library's copy costs little at any distance.
constexpr std::size_t kShortest = 1024;
// From this on, beyond a core's share of the last-level cache, the C library's copy switches to
// stores that bypass the caches, which after the CRC pass that precedes it are slower than the
// loop below at every distance (the copy benchmarks show it).
constexpr std::size_t kBeyondCaches = 8 << 20;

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

}  // namespace

void CopyBytes(std::byte* destination, const std::byte* source, std::size_t length,
               AheadCopy aheadCopy) noexcept {
  const auto to = reinterpret_cast<std::uintptr_t>(destination);
  const auto from = reinterpret_cast<std::uintptr_t>(source);
  const bool overlapping = (to > from ? to - from : from - to) < length;
  const std::uintptr_t ahead = (to - from) % kPage;
  const bool near =
      ahead != 0 && (ahead < kNearAlways || (ahead < kNearWhenLong && length >= kLong));
  if (aheadCopy != nullptr && !overlapping && ahead != 0 && ahead < kNearWhenLong &&
      length >= kShortest && length < kBeyondCaches) {
    aheadCopy(destination, source, length);
  } else if (kChunksInRegisters && !overlapping &&
             ((length >= kShortest && near) || length >= kBeyondCaches)) {
    CopyInWholeBlocks(destination, source, length);
  } else {
    std::memmove(destination, source, length);
  }
}

}  // namespace kyv::common
