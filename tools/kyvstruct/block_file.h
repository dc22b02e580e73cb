// What a block file holds and whether it is a valid block, read in chunks so that a block of any
// size takes little memory.
#ifndef KYV_TOOLS_KYVSTRUCT_BLOCK_FILE_H_
#define KYV_TOOLS_KYVSTRUCT_BLOCK_FILE_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "KyvStructureTools.h"
#include "file_io.h"

namespace kyv::kyvstruct {

// The header's and the trailer's fields are read as the public header lays them out, which is
// the block's byte order on the machines the tool runs on.
static_assert(std::endian::native == std::endian::little);

inline constexpr std::size_t kHeaderLength = sizeof(KyvHeader);
inline constexpr std::size_t kTrailerLength = KYV_MINIMAL_STRUCTURE_SIZE - kHeaderLength;

// The library's view of a block's bytes.
inline KyvHeader* AsHeader(std::byte* block) { return reinterpret_cast<KyvHeader*>(block); }
inline const KyvHeader* AsHeader(const std::byte* block) {
  return reinterpret_cast<const KyvHeader*>(block);
}

// A 32-bit field at any alignment.
inline std::uint32_t Load32(const std::byte* bytes) noexcept {
  std::uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

struct HeaderFields {
  std::uint32_t size;
  std::uint32_t type;
  std::uint64_t machineId;
  std::uint64_t reserved;
  std::int64_t seconds;
  std::int32_t nanoseconds;
  std::uint32_t timeStampPadding;  // the time stamp's last 4 bytes, zero when written
  // Every byte of the header is in one field: equal fields are equal headers.
  friend bool operator==(const HeaderFields&, const HeaderFields&) = default;
};

struct TrailerFields {
  std::uint32_t sizeCopy;
  std::uint32_t storedCrc;
  std::uint32_t computedCrc;  // the CRC the trailer holds once the block is sealed
};

// How much of the file an examination reads.
enum class Depth {
  // The header only: whether the file is one block as long as its size field.
  kLayout,
  // As much as the verdict needs: the CRC only when the header rules hold.
  kVerdict,
  // The verdict and the trailer's facts whenever the stated block lies within the file.
  kEverything,
};

struct BlockFacts {
  std::uint64_t fileLength = 0;
  // Present when the file holds the whole header.
  std::optional<HeaderFields> header;
  // With Depth::kEverything, present when the size field is at least 48 and the block it states
  // lies within the file.
  std::optional<TrailerFields> trailer;
  // Whether the file is exactly one block as long as its size field, so that the block rules
  // apply and the library may be handed the bytes.
  bool holdsOneBlock = false;
  // Not decided with Depth::kLayout.
  bool valid = false;
  // Why the file is not a valid block: the first file-level fault or block rule that fails.
  // Empty when valid, and with Depth::kLayout when the file holds one block.
  std::string reason;
};

// The header fields of the kHeaderLength bytes at `header`.
HeaderFields ReadHeaderFields(const std::byte* header) noexcept;

// The bytes read at a time.
inline constexpr std::size_t kChunkLength = std::size_t{256} << 10;

// Reads nothing beyond the block the size field states, and nothing but the header when the file
// is not as long as that block (unless Depth::kEverything asks for the trailer's facts). The
// verdict is that of the library's block rules, with the CRC taken chunk by chunk.
BlockFacts ExamineBlockFile(const InputFile& file, Depth depth,
                            std::size_t chunkLength = kChunkLength);

}  // namespace kyv::kyvstruct

#endif  // KYV_TOOLS_KYVSTRUCT_BLOCK_FILE_H_
