// The block layout and the rules that make a block valid.
#ifndef KYV_SCHEMA_LAYOUT_H_
#define KYV_SCHEMA_LAYOUT_H_

#include <cstddef>
#include <cstdint>

#include "schema/byte_order.h"
#include "schema/crc32.h"

namespace kyv::schema {

inline constexpr std::size_t kSizeOffset = 0;
inline constexpr std::size_t kTypeOffset = 4;
inline constexpr std::size_t kMachineIdOffset = 8;
inline constexpr std::size_t kMachineIdLength = 8;
inline constexpr std::size_t kReservedOffset = 16;
inline constexpr std::size_t kTimeStampOffset = 24;
inline constexpr std::size_t kTimeStampLength = 16;
inline constexpr std::size_t kHeaderLength = 40;
inline constexpr std::size_t kTrailerLength = 8;
// The trailer's fields, counted back from the end of the block.
inline constexpr std::size_t kTrailerSizeFromEnd = 8;
inline constexpr std::size_t kTrailerCrcFromEnd = 4;

inline constexpr std::uint32_t kAlignment = 8;
inline constexpr std::uint32_t kMinimalSize = kHeaderLength + kTrailerLength;
// The CRC-32 of any byte sequence followed by its own CRC-32, little-endian.
inline constexpr Crc32 kCrcResidue{0x2144DF1C};
// Types with this bit set are exempt from the stamp checks.
inline constexpr std::uint32_t kUnstampedTypeBit = 0x80000000;

inline std::uint32_t BlockSize(const std::byte* block) noexcept {
  return LoadLittleEndian32(block + kSizeOffset);
}
inline std::uint32_t BlockType(const std::byte* block) noexcept {
  return LoadLittleEndian32(block + kTypeOffset);
}

// The two header fields that every rule and operation starts from.
struct SizeAndType {
  std::uint32_t size;
  std::uint32_t type;
};

inline SizeAndType ReadSizeAndType(const std::byte* block) noexcept {
  return {BlockSize(block), BlockType(block)};
}

// The first rule a block breaks, in the order they are checked.
enum class Defect {
  kNone,
  kNullPointer,
  kSizeBelowMinimum,
  kSizeNotAligned,
  kTypeZero,
  kMachineIdZero,
  kTimeStampZero,
  kCrcMismatch,
};

struct Examination {
  Defect defect;
  // Set whenever the CRC rule was reached: the CRC of the block's first size - 8 bytes, the
  // trailer's size copy, and the CRC of everything before the CRC field (the size copy included).
  Crc32 crcBeforeTrailer;
  std::uint32_t trailerSize;
  Crc32 crcBeforeCrcField;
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
    if (LoadLittleEndian64(block + kMachineIdOffset) == 0) return Defect::kMachineIdZero;
    if (LoadLittleEndian64(block + kTimeStampOffset) == 0) return Defect::kTimeStampZero;
  }
  return Defect::kNone;
}

inline Defect CrcDefect(Crc32 crcOfWholeBlock) noexcept {
  return crcOfWholeBlock == kCrcResidue ? Defect::kNone : Defect::kCrcMismatch;
}

// Checks `block` against every rule, with one CRC pass over the whole block. Reads nothing past
// the size the block states, and only its size field unless the size rules hold. Inline, so
// that validation costs one call beyond the CRC's own.
inline Defect FirstDefect(const std::byte* block) noexcept {
  if (block == nullptr) return Defect::kNullPointer;
  // The size rules come first so that nothing beyond the stated size is read.
  const std::uint32_t size = BlockSize(block);
  if (const Defect defect = SizeDefect(size); defect != Defect::kNone) return defect;
  if (const Defect defect = TypeDefect(block, BlockType(block)); defect != Defect::kNone) {
    return defect;
  }
  return CrcDefect(ExtendCrc32(kCrc32OfNothing, block, size));
}

// The rules the header decides alone: size, then type and stamps. `header` holds the first
// kHeaderLength bytes of a block whose size and type are `fields`.
inline Defect HeaderDefect(const std::byte* header, SizeAndType fields) noexcept {
  if (const Defect defect = SizeDefect(fields.size); defect != Defect::kNone) return defect;
  return TypeDefect(header, fields.type);
}

// The CRC rule, from the CRC of a block's first size - 8 bytes and its kTrailerLength trailer
// bytes, so that a caller may compute that CRC in pieces. Keeps the CRCs and the size copy that
// sealing a copy of the block needs.
Examination ExamineTrailer(Crc32 crcBeforeTrailer, const std::byte* trailer) noexcept;

// Every rule, with one CRC pass, for a block (not null) whose size and type the caller has read.
Examination Examine(const std::byte* block, SizeAndType fields) noexcept;

// A short lower-case description of a defect, for diagnostics.
const char* DescribeDefect(Defect defect) noexcept;

}  // namespace kyv::schema

#endif  // KYV_SCHEMA_LAYOUT_H_
