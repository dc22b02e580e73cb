// What a block file holds and whether it is a valid block, worked out from the file's bytes alone,
// so that any bytes at all can be examined without touching the file system.
#ifndef KYV_TOOLS_KYVSTRUCT_BLOCK_FILE_H_
#define KYV_TOOLS_KYVSTRUCT_BLOCK_FILE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kyv::kyvstruct {

// Files longer than this are refused before they are read: no block is longer.
inline constexpr std::uint64_t kMaxFileLength = std::uint64_t{1} << 32;

struct HeaderFields {
  std::uint32_t size;
  std::uint32_t type;
  std::uint64_t machineId;
  std::uint64_t reserved;
  std::int64_t seconds;
  std::int32_t nanoseconds;
  std::uint32_t timeStampPadding;  // the time stamp's last 4 bytes, zero when written
};

struct TrailerFields {
  std::uint32_t sizeCopy;
  std::uint32_t storedCrc;
  std::uint32_t computedCrc;  // the CRC the trailer holds once the block is sealed
};

struct BlockFacts {
  std::uint64_t fileLength = 0;
  // Present when the file holds the whole header.
  std::optional<HeaderFields> header;
  // Present when the size field is at least 48 and the block it states lies within the file.
  std::optional<TrailerFields> trailer;
  // Whether the file is exactly one block as long as its size field, so that the block rules
  // were applied and the library may be handed the bytes.
  bool holdsOneBlock = false;
  bool valid = false;
  // Why the file is not a valid block: the first file-level fault or block rule that fails.
  // Empty when valid.
  std::string reason;
};

// Reads nothing outside `contents`, whatever its size field states, and hands the block rules
// only a block exactly as long as its size field.
BlockFacts ExamineBlockFile(std::span<const std::byte> contents);

}  // namespace kyv::kyvstruct

#endif  // KYV_TOOLS_KYVSTRUCT_BLOCK_FILE_H_
