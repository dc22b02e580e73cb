#include "block_file.h"

#include "schema/byte_order.h"
#include "schema/crc32.h"
#include "schema/layout.h"

namespace kyv::kyvstruct {
namespace {

namespace envelope = kyv::envelope;

HeaderFields ReadHeader(const std::byte* block) noexcept {
  const std::byte* timeStamp = block + envelope::kTimeStampOffset;
  return {
      .size = envelope::BlockSize(block),
      .type = envelope::BlockType(block),
      .machineId = envelope::LoadLittleEndian64(block + envelope::kMachineIdOffset),
      .reserved = envelope::LoadLittleEndian64(block + envelope::kReservedOffset),
      .seconds = static_cast<std::int64_t>(envelope::LoadLittleEndian64(timeStamp)),
      .nanoseconds = static_cast<std::int32_t>(envelope::LoadLittleEndian32(timeStamp + 8)),
      .timeStampPadding = envelope::LoadLittleEndian32(timeStamp + 12),
  };
}

// `block` holds at least `size` bytes, and `size` is at least 48.
TrailerFields ReadTrailer(const std::byte* block, std::uint32_t size) noexcept {
  const std::byte* trailer = block + size - envelope::kTrailerLength;
  const std::size_t coveredByCrc = size - envelope::kTrailerCrcFromEnd;
  return {
      .sizeCopy = envelope::LoadLittleEndian32(trailer),
      .storedCrc = envelope::LoadLittleEndian32(trailer + envelope::kTrailerCrcFromEnd),
      .computedCrc = static_cast<std::uint32_t>(
          envelope::ExtendCrc32(envelope::kCrc32OfNothing, block, coveredByCrc)),
  };
}

std::string FileFault(std::uint64_t fileLength, std::uint32_t size) {
  if (fileLength < envelope::kMinimalSize) {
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

}  // namespace

BlockFacts ExamineBlockFile(std::span<const std::byte> contents) {
  BlockFacts facts;
  facts.fileLength = contents.size();
  const std::byte* block = contents.data();
  std::uint32_t size = 0;
  if (contents.size() >= envelope::kHeaderLength) {
    facts.header = ReadHeader(block);
    size = facts.header->size;
    if (size >= envelope::kMinimalSize && size <= contents.size()) {
      facts.trailer = ReadTrailer(block, size);
    }
  }
  facts.reason = FileFault(facts.fileLength, size);
  if (!facts.reason.empty()) return facts;
  // The file is exactly one block as long as its size field: the library's rules decide.
  facts.holdsOneBlock = true;
  const envelope::Defect defect = envelope::Examine(block).defect;
  facts.valid = defect == envelope::Defect::kNone;
  if (!facts.valid) facts.reason = envelope::DescribeDefect(defect);
  return facts;
}

}  // namespace kyv::kyvstruct
