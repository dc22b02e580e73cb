#include "block_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "KyvStructureTools.h"

namespace kyv::kyvstruct {
namespace {}  // namespace

HeaderFields ReadHeaderFields(const std::byte* block) noexcept {
  KyvHeader header;
  std::memcpy(&header, block, sizeof header);
  return {
      .size = header.size,
      .type = header.type,
      .machineId = header.machineId,
      .reserved = header.reserved,
      .seconds = header.timeStamp.seconds,
      .nanoseconds = header.timeStamp.nanoseconds,
      .timeStampPadding = header.timeStamp.zero,
  };
}

namespace {

std::string FileFault(std::uint64_t fileLength, std::uint32_t size) {
  if (fileLength < KYV_MINIMAL_STRUCTURE_SIZE) {
    return "file shorter than 48 bytes (" + std::to_string(fileLength) + " bytes)";
  }
  if (size > fileLength) {
    return "size field states " + std::to_string(size) + " bytes, the file holds only " +
           std::to_string(fileLength);
  }
  if (size < fileLength) {
    return "file longer than its size field (" + std::to_string(fileLength) + " bytes, size " +
           std::to_string(size) + ")";
  }
  return {};
}

// The trailer of the block of `size` bytes at the start of `file`, with the CRC of the bytes
// before its CRC field taken through the library chunk by chunk.
TrailerFields ReadTrailer(const InputFile& file, std::uint32_t size, std::size_t chunkLength) {
  const std::size_t beforeTrailer = size - kTrailerLength;
  std::vector<std::byte> chunk(std::max(chunkLength, kTrailerLength));
  std::uint32_t crc = 0;
  std::uint64_t offset = 0;
  while (offset < beforeTrailer) {
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), beforeTrailer - offset));
    file.ReadAt(offset, chunk.data(), length);
    crc = kyv_crc32(crc, chunk.data(), length);
    offset += length;
  }
  file.ReadAt(beforeTrailer, chunk.data(), kTrailerLength);
  return {
      .sizeCopy = Load32(chunk.data()),
      .storedCrc = Load32(chunk.data() + 4),
      .computedCrc = kyv_crc32(crc, chunk.data(), 4),
  };
}

}  // namespace

BlockFacts ExamineBlockFile(const InputFile& file, Depth depth, std::size_t chunkLength) {
  BlockFacts facts;
  facts.fileLength = file.length();
  // The header, and for the verdict the rest of the block's first 48 bytes.
  std::byte start[KYV_MINIMAL_STRUCTURE_SIZE];
  std::uint32_t size = 0;
  if (facts.fileLength >= kHeaderLength) {
    file.ReadAt(0, start, kHeaderLength);
    facts.header = ReadHeaderFields(start);
    size = facts.header->size;
  }
  facts.reason = FileFault(facts.fileLength, size);
  facts.holdsOneBlock = facts.reason.empty();
  if (depth == Depth::kLayout) return facts;
  const bool trailerInFile =
      facts.header && size >= KYV_MINIMAL_STRUCTURE_SIZE && size <= facts.fileLength;
  if (!facts.holdsOneBlock && !(depth == Depth::kEverything && trailerInFile)) return facts;

  // The library's verdict on the block's first 48 bytes: the whole verdict for a 48-byte block;
  // for a longer one the header's, where "beyond the length" leaves the CRC to decide.
  kyv_defect_t defect = KYV_DEFECT_NONE;
  if (facts.holdsOneBlock) {
    file.ReadAt(kHeaderLength, start + kHeaderLength, sizeof start - kHeaderLength);
    defect = kyv_structure_defect(start, sizeof start);
  }
  const bool crcDecides = defect == KYV_DEFECT_SIZE_BEYOND_LENGTH;
  if (depth == Depth::kEverything || crcDecides) {
    facts.trailer = ReadTrailer(file, size, chunkLength);
    if (crcDecides) {
      defect = facts.trailer->computedCrc == facts.trailer->storedCrc ? KYV_DEFECT_NONE
                                                                      : KYV_DEFECT_CRC_MISMATCH;
    }
  }
  if (!facts.holdsOneBlock) return facts;
  facts.valid = defect == KYV_DEFECT_NONE;
  if (!facts.valid) facts.reason = kyv_defect_text(defect);
  return facts;
}

}  // namespace kyv::kyvstruct
