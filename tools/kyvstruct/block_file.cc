#include "block_file.h"

#include "schema/byte_order.h"
#include "schema/crc32.h"
#include "schema/layout.h"

namespace kyv::kyvstruct {
namespace {

namespace schema = kyv::schema;

HeaderFields ReadHeader(const std::byte* block) noexcept {
  const std::byte* timeStamp = block + kyv::schema::kTimeStampOffset;
  return {
      .size = kyv::schema::BlockSize(block),
      .type = kyv::schema::BlockType(block),
      .machineId = kyv::schema::LoadLittleEndian64(block + kyv::schema::kMachineIdOffset),
      .reserved = kyv::schema::LoadLittleEndian64(block + kyv::schema::kReservedOffset),
      .seconds = static_cast<std::int64_t>(kyv::schema::LoadLittleEndian64(timeStamp)),
      .nanoseconds = static_cast<std::int32_t>(kyv::schema::LoadLittleEndian32(timeStamp + 8)),
      .timeStampPadding = kyv::schema::LoadLittleEndian32(timeStamp + 12),
  };
}

// `block` holds at least `size` bytes, and `size` is at least 48.
TrailerFields ReadTrailer(const std::byte* block, std::uint32_t size) noexcept {
  const std::byte* trailer = block + size - kyv::schema::kTrailerLength;
  const std::size_t coveredByCrc = size - kyv::schema::kTrailerCrcFromEnd;
  return {
      .sizeCopy = kyv::schema::LoadLittleEndian32(trailer),
      .storedCrc = kyv::schema::LoadLittleEndian32(trailer + kyv::schema::kTrailerCrcFromEnd),
      .computedCrc = static_cast<std::uint32_t>(
          kyv::schema::ExtendCrc32(kyv::schema::kCrc32OfNothing, block, coveredByCrc)),
  };
}

std::string FileFault(std::uint64_t fileLength, std::uint32_t size) {
  if (fileLength < kyv::schema::kMinimalSize) {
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
  if (contents.size() >= kyv::schema::kHeaderLength) {
    facts.header = ReadHeader(block);
    size = facts.header->size;
    if (size >= kyv::schema::kMinimalSize && size <= contents.size()) {
      facts.trailer = ReadTrailer(block, size);
    }
  }
  facts.reason = FileFault(facts.fileLength, size);
  if (!facts.reason.empty()) return facts;
  // The file is exactly one block as long as its size field: the library's rules decide.
  facts.holdsOneBlock = true;
  const kyv::schema::Defect defect = kyv::schema::Examine(block).defect;
  facts.valid = defect == kyv::schema::Defect::kNone;
  if (!facts.valid) facts.reason = kyv::schema::DescribeDefect(defect);
  return facts;
}

}  // namespace kyv::kyvstruct
