// The block layout and the rules that make a block valid.
//
// A block is `size` bytes of the caller's memory, at any address, every integer little-endian:
//   0  size       u32  length of the whole block
//   4  type       u32  0 is never valid; with the top bit set the stamp rules do not apply
//   8  machineId  u64  the opening machine's identity; must not be zero
//  16  reserved   u64  zero when opened, covered by the CRC only
//  24  timeStamp  i64 seconds (must not be zero), i32 nanoseconds, 4 zero bytes
//  40  payload    the caller's
//  size - 8       the trailer: a copy of the size (u32), then the CRC-32 of every byte before
//                 the CRC (u32)
// The size must be at least 48 and a multiple of 8; it is read first, and nothing past it is.
//
// The CRC residue. The CRC-32 of any bytes followed by their own CRC, little-endian, is one
// constant, crc32::kResidue. So the CRC field holds the CRC of the bytes before it exactly when
// the CRC over the whole block is the residue: one pass over the block decides. The size copy is
// not compared with the size; the CRC covers it like any other byte.
//
// Sealing writes the size copy and then runs the CRC over it. A size copy that already holds the
// size, as in every block sealed before, is not written again: reading back a store still on its
// way to the cache stalls the CRC of a small block (bench/structure_benchmark.cc measures it). Any
// other value, zero or not, is re-written.
//
// Copying reuses the source's CRC. When the source's size copy is the size, the destination is
// the source byte for byte, trailer included: the residue check decides and nothing is computed.
// Otherwise validating the source pauses the CRC where its trailer begins (Examination keeps it);
// the destination receives the same first size - 8 bytes, so the paused CRC goes on over the
// destination's new size copy alone.
#ifndef KYV_SCHEMA_LAYOUT_H_
#define KYV_SCHEMA_LAYOUT_H_

#include <cstddef>
#include <cstdint>

#include "KyvStructureTools.h"
#include "common/byte_order.h"
#include "crc32/crc32.h"

namespace kyv::schema {

inline constexpr std::size_t kSizeOffset = 0;
inline constexpr std::size_t kTypeOffset = 4;
inline constexpr std::size_t kMachineIdOffset = 8;
inline constexpr std::size_t kReservedOffset = 16;
inline constexpr std::size_t kTimeStampOffset = 24;
inline constexpr std::size_t kHeaderLength = 40;
// The trailer begins kTrailerLength bytes before the end with the size copy; the CRC field is the
// last kTrailerCrcFromEnd bytes.
inline constexpr std::size_t kTrailerLength = 8;
inline constexpr std::size_t kTrailerCrcFromEnd = 4;

inline constexpr std::uint32_t kAlignment = KYV_STRUCTURE_ALIGNMENT;
inline constexpr std::uint32_t kMinimalSize = kHeaderLength + kTrailerLength;
static_assert(kMinimalSize == KYV_MINIMAL_STRUCTURE_SIZE);
// Types with this bit set are exempt from the stamp checks.
inline constexpr std::uint32_t kUnstampedTypeBit = KYV_UNSTAMPED_TYPE_BIT;

inline std::uint32_t BlockSize(const std::byte* block) noexcept {
  return common::LoadLittleEndian32(block + kSizeOffset);
}
inline std::uint32_t BlockType(const std::byte* block) noexcept {
  return common::LoadLittleEndian32(block + kTypeOffset);
}

// The two header fields that every rule and operation starts from.
struct SizeAndType {
  std::uint32_t size;
  std::uint32_t type;
};

inline SizeAndType ReadSizeAndType(const std::byte* block) noexcept {
  return {BlockSize(block), BlockType(block)};
}

// The first rule a block breaks: the public verdict's own type.
using configuration::schema::Defect;

struct Examination {
  Defect defect;
  // Set whenever the CRC rule was reached: the CRC paused where the trailer begins, the size
  // copy, and the CRC taken on over it up to the CRC field.
  crc32::Crc32 crcBeforeTrailer;
  std::uint32_t sizeCopy;
  crc32::Crc32 crcBeforeCrcField;
};

inline Defect SizeDefect(std::uint32_t size) noexcept {
  if (size < kMinimalSize) return Defect::kSizeBelowMinimum;
  if (size % kAlignment != 0) return Defect::kSizeNotAligned;
  return Defect::kNone;
}

// The rules on type and stamps, for a block whose size rules hold.
inline Defect TypeDefect(const std::byte* block, std::uint32_t type) noexcept {
  if (type == 0) return Defect::kTypeZero;
  if ((type & kUnstampedTypeBit) == 0) {
    if (common::LoadLittleEndian64(block + kMachineIdOffset) == 0) return Defect::kMachineIdZero;
    if (common::LoadLittleEndian64(block + kTimeStampOffset) == 0) return Defect::kTimeStampZero;
  }
  return Defect::kNone;
}

// Whether `block` (not null) keeps every rule, with one CRC pass over the whole block and the CRC
// check the last jump, so that a valid short block returns from it straight to the caller. Inline,
// so that validation costs one call beyond the CRC's own. Reads the type only once the size
// holds: a block may be shorter than its header.
inline bool KeepsEveryRule(const std::byte* block) noexcept {
  const std::uint32_t size = BlockSize(block);
  if (SizeDefect(size) != Defect::kNone) return false;
  if (TypeDefect(block, BlockType(block)) != Defect::kNone) return false;
  return crc32::HasCrcResidue(block, size);
}

// Whether `length` bytes of memory at `block` (not null) hold its first `leastLength` bytes (at
// least its size field) and the size that the block states. Reads the size field only when they
// hold those first bytes.
inline bool FitsIn(const std::byte* block, std::size_t length,
                   std::size_t leastLength = kMinimalSize) noexcept {
  return length >= leastLength && BlockSize(block) <= length;
}

// The rules the header decides alone: size, then type and stamps. `header` holds the first
// kHeaderLength bytes of a block whose size and type are `fields`.
inline Defect HeaderDefect(const std::byte* header, SizeAndType fields) noexcept {
  if (const Defect defect = SizeDefect(fields.size); defect != Defect::kNone) return defect;
  return TypeDefect(header, fields.type);
}

// Every rule, for the `length` bytes of memory at `block`, reading nothing beyond them: the
// header's rules first, then whether the block lies within them, then the CRC.
inline Defect BoundedDefect(const std::byte* block, std::size_t length) noexcept {
  if (block == nullptr) return Defect::kNullPointer;
  if (length < kMinimalSize) return Defect::kLengthBelowMinimum;
  const SizeAndType fields = ReadSizeAndType(block);
  if (const Defect defect = HeaderDefect(block, fields); defect != Defect::kNone) return defect;
  if (fields.size > length) return Defect::kSizeBeyondLength;
  return crc32::HasCrcResidue(block, fields.size) ? Defect::kNone : Defect::kCrcMismatch;
}

// Every rule, with one CRC pass, for a block (not null) whose size and type the caller has read.
// Keeps the CRCs and the size copy that sealing a copy of the block needs.
Examination Examine(const std::byte* block, SizeAndType fields) noexcept;

}  // namespace kyv::schema

#endif  // KYV_SCHEMA_LAYOUT_H_
