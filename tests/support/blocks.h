// Test helpers: blocks as byte vectors, read and checked without the library's own code.
#ifndef KYV_TESTS_SUPPORT_BLOCKS_H_
#define KYV_TESTS_SUPPORT_BLOCKS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/zlib_crc.h"

namespace kyv::testing {

using Block = std::vector<std::byte>;

inline std::uint32_t ReadLittleEndian32(const Block& block, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    value |= std::uint32_t{std::to_integer<std::uint8_t>(block.at(offset + i))} << (8 * i);
  }
  return value;
}

inline std::uint64_t ReadLittleEndian64(const Block& block, std::size_t offset) {
  return std::uint64_t{ReadLittleEndian32(block, offset)} |
         std::uint64_t{ReadLittleEndian32(block, offset + 4)} << 32;
}

inline void WriteLittleEndian32(Block& block, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) block.at(offset + i) = std::byte(value >> (8 * i));
}

// zlib's CRC-32 of the first `length` bytes, started from the CRC of no data.
inline std::uint32_t ZlibCrc(const Block& block, std::size_t length) {
  return ZlibCrc32(0, block.data(), length);
}

// Writes the trailer by hand: `sizeCopy`, then zlib's CRC of every byte before the CRC field.
inline void SealByHand(Block& block, std::uint32_t sizeCopy) {
  const std::size_t size = block.size();
  WriteLittleEndian32(block, size - 8, sizeCopy);
  WriteLittleEndian32(block, size - 4, ZlibCrc(block, size - 4));
}

// Whether a block sealed by hand carries stamps: a machineId of 0x5E and 2^32 seconds.
enum class Stamps { kZero, kNonZero };

// What a block sealed by hand holds besides its size. The defaults make a block that is valid
// whatever the host: a type with the top bit set, so that its missing stamps are not checked.
struct HandSeal {
  std::uint32_t type = 0x80000042;
  Stamps stamps = Stamps::kZero;
};

// A block of `size` bytes sealed by hand with zlib's CRC: the size and the type, the stamps asked
// for, payload bytes numbered, and the size copy.
inline Block SealedByHand(std::uint32_t size, HandSeal seal = {}) {
  Block block(size);
  for (std::size_t i = 40; i + 8 < size; ++i) block[i] = std::byte(i);
  WriteLittleEndian32(block, 0, size);
  WriteLittleEndian32(block, 4, seal.type);
  if (seal.stamps == Stamps::kNonZero) {
    block.at(8) = std::byte{0x5E};   // machineId
    block.at(28) = std::byte{0x01};  // seconds, high half
  }
  SealByHand(block, size);
  return block;
}

// Whether the block carries the trailer that sealing must give it: the size copy, then the CRC
// of everything before the CRC.
inline bool HasSealedTrailer(const Block& block) {
  const std::size_t size = block.size();
  return ReadLittleEndian32(block, size - 8) == size &&
         ReadLittleEndian32(block, size - 4) == ZlibCrc(block, size - 4);
}

}  // namespace kyv::testing

#endif  // KYV_TESTS_SUPPORT_BLOCKS_H_
