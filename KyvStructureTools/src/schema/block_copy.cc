#include "schema/block_copy.h"

#include <cstdint>
#include <cstring>

namespace kyv::schema {
namespace {

// When the destination lies a few bytes past the source modulo 4 KiB, a load seems to the CPU to
// depend on a store just issued (their addresses agree in their low 12 bits), and the C library's
// copy (glibc's `rep movsb`, and its vector loop) runs up to 25 times slower; on this CPU from 1
// to 31 bytes always, and up to 63 bytes from a few KiB on. A loop that reads each 128-byte block
// whole before writing it keeps its loads clear of the stores in flight.
constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kNearAlways = 32;
constexpr std::uintptr_t kNearWhenLong = 64;
constexpr std::size_t kLong = 8 << 10;
// Below this the C library's copy costs little at any distance.
constexpr std::size_t kShortest = 1024;

// 16 bytes, which the compiler keeps in a vector register where the target has one. Named
// variables rather than an array, so that they stay in registers.
using Chunk = unsigned char __attribute__((vector_size(16)));

inline Chunk LoadChunk(const std::byte* from) noexcept {
  Chunk chunk;
  std::memcpy(&chunk, from, sizeof chunk);
  return chunk;
}

inline void StoreChunk(std::byte* to, Chunk chunk) noexcept {
  std::memcpy(to, &chunk, sizeof chunk);
}

void CopyInWholeBlocks(std::byte* destination, const std::byte* source,
                       std::size_t length) noexcept {
  constexpr std::size_t kBlock = 8 * sizeof(Chunk);
  std::size_t done = 0;
  for (; done + kBlock <= length; done += kBlock) {
    const std::byte* from = source + done;
    std::byte* to = destination + done;
    const Chunk c0 = LoadChunk(from), c1 = LoadChunk(from + 16), c2 = LoadChunk(from + 32),
                c3 = LoadChunk(from + 48), c4 = LoadChunk(from + 64), c5 = LoadChunk(from + 80),
                c6 = LoadChunk(from + 96), c7 = LoadChunk(from + 112);
    StoreChunk(to, c0);
    StoreChunk(to + 16, c1);
    StoreChunk(to + 32, c2);
    StoreChunk(to + 48, c3);
    StoreChunk(to + 64, c4);
    StoreChunk(to + 80, c5);
    StoreChunk(to + 96, c6);
    StoreChunk(to + 112, c7);
  }
  std::memcpy(destination + done, source + done, length - done);
}

}  // namespace

void CopyBytes(std::byte* destination, const std::byte* source, std::size_t length) noexcept {
  const auto to = reinterpret_cast<std::uintptr_t>(destination);
  const auto from = reinterpret_cast<std::uintptr_t>(source);
  const bool overlapping = (to > from ? to - from : from - to) < length;
  const std::uintptr_t ahead = (to - from) % kPage;
  const bool near =
      ahead != 0 && (ahead < kNearAlways || (ahead < kNearWhenLong && length >= kLong));
  if (length >= kShortest && near && !overlapping) {
    CopyInWholeBlocks(destination, source, length);
  } else {
    std::memmove(destination, source, length);
  }
}

}  // namespace kyv::schema
