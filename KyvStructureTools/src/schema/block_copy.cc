#include "schema/block_copy.h"

#include <cstdint>
#include <cstring>

namespace kyv::schema {
namespace {

// When the destination lies a few bytes past the source modulo 4 KiB, each load of a forward copy
// seems to the CPU to depend on a store just issued (their addresses agree in their low 12 bits),
// and the C library's copy (glibc's `rep movsb`) runs many times slower. Copying from the end
// keeps the loads away from the stores in flight.
constexpr std::uintptr_t kPage = 4096;
constexpr std::uintptr_t kNearAhead = 64;
// Below this the C library copies with vector moves, at any distance.
constexpr std::size_t kLongCopy = 1024;

// 16 bytes, which the compiler keeps in a vector register where the target has one.
using Chunk = unsigned char __attribute__((vector_size(16)));
constexpr std::size_t kChunk = sizeof(Chunk);
constexpr std::size_t kBlock = 8 * kChunk;

// 128 bytes at a time from the end, each block read whole before it is written.
void CopyBackward(std::byte* destination, const std::byte* source, std::size_t length) noexcept {
  std::size_t left = length;
  for (; left >= kBlock; left -= kBlock) {
    Chunk chunks[kBlock / kChunk];
    for (std::size_t i = 0; i < kBlock / kChunk; ++i) {
      std::memcpy(&chunks[i], source + left - kBlock + i * kChunk, kChunk);
    }
    for (std::size_t i = kBlock / kChunk; i-- > 0;) {
      std::memcpy(destination + left - kBlock + i * kChunk, &chunks[i], kChunk);
    }
  }
  std::memcpy(destination, source, left);
}

}  // namespace

void CopyBytes(std::byte* destination, const std::byte* source, std::size_t length) noexcept {
  const auto to = reinterpret_cast<std::uintptr_t>(destination);
  const auto from = reinterpret_cast<std::uintptr_t>(source);
  const bool overlapping = (to > from ? to - from : from - to) < length;
  const std::uintptr_t ahead = (to - from) % kPage;
  if (length >= kLongCopy && !overlapping && ahead != 0 && ahead < kNearAhead) {
    CopyBackward(destination, source, length);
  } else {
    std::memmove(destination, source, length);
  }
}

}  // namespace kyv::schema
