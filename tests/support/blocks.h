// Test helpers: blocks read and checked without the library's own code, with zlib's CRC-32, so
// that the library is judged against a second reading of the block rules. The tests and the fuzz
// harnesses (fuzz/block_rules.h) share them: raw bytes, and blocks as byte vectors.
#ifndef KYV_TESTS_SUPPORT_BLOCKS_H_
#define KYV_TESTS_SUPPORT_BLOCKS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/zlib_crc.h"

namespace kyv::testing {

inline constexpr std::uint32_t kSmallestBlock = 48;
inline constexpr std::uint32_t kUnstampedTypeBit = 0x80000000u;

// A little-endian field of raw bytes, as a block stores it.
inline std::uint32_t Load32(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

inline void Store32(unsigned char* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// zlib's CRC-32 of `length` raw bytes.
inline std::uint32_t ZlibCrc(const unsigned char* bytes, std::size_t length) {
  return ZlibCrc32(0, reinterpret_cast<const std::byte*>(bytes), length);
}

inline bool AnyNonZero(const unsigned char* bytes, std::size_t length) {
  return std::any_of(bytes, bytes + length, [](unsigned char byte) { return byte != 0; });
}

// A size of at least 48 that is a multiple of 8, a type that is not 0, a non-zero machine
// identity and non-zero seconds unless the type's top bit is set, and a stored CRC that is the
// CRC-32 of every byte before it. Reads the size field and, only when the size rules hold,
// nothing past the size it states.
inline bool FollowsTheRules(const unsigned char* block) {
  const std::uint32_t size = Load32(block);
  if (size < kSmallestBlock || size % 8 != 0) return false;
  const std::uint32_t type = Load32(block + 4);
  if (type == 0) return false;
  const bool stampsExempt = (type & kUnstampedTypeBit) != 0;
  if (!stampsExempt && (!AnyNonZero(block + 8, 8) || !AnyNonZero(block + 24, 8))) return false;
  return Load32(block + size - 4) == ZlibCrc(block, size - 4);
}

using Block = std::vector<std::byte>;

// The four bytes of a field at `offset`, which must lie inside the block.
inline const unsigned char* FieldBytes(const Block& block, std::size_t offset) {
  static_cast<void>(block.at(offset + 3));
  return reinterpret_cast<const unsigned char*>(block.data()) + offset;
}

inline std::uint32_t ReadLittleEndian32(const Block& block, std::size_t offset) {
  return Load32(FieldBytes(block, offset));
}

inline std::uint64_t ReadLittleEndian64(const Block& block, std::size_t offset) {
  return std::uint64_t{ReadLittleEndian32(block, offset)} |
         std::uint64_t{ReadLittleEndian32(block, offset + 4)} << 32;
}

inline void WriteLittleEndian32(Block& block, std::size_t offset, std::uint32_t value) {
  Store32(const_cast<unsigned char*>(FieldBytes(block, offset)), value);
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
