#include "block_file.h"

#include <algorithm>
#include <vector>

#include "common/byte_order.h"
#include "crc32/crc32.h"
#include "schema/layout.h"

namespace kyv::kyvstruct {
namespace {

namespace schema = kyv::schema;

}  // namespace

HeaderFields ReadHeaderFields(const std::byte* block) noexcept {
  const std::byte* timeStamp = block + schema::kTimeStampOffset;
  return {
      .size = schema::BlockSize(block),
      .type = schema::BlockType(block),
      .machineId = schema::LoadLittleEndian64(block + schema::kMachineIdOffset),
      .reserved = schema::LoadLittleEndian64(block + schema::kReservedOffset),
      .seconds = static_cast<std::int64_t>(schema::LoadLittleEndian64(timeStamp)),
      .nanoseconds = static_cast<std::int32_t>(schema::LoadLittleEndian32(timeStamp + 8)),
      .timeStampPadding = schema::LoadLittleEndian32(timeStamp + 12),
  };
}

namespace {

std::string FileFault(std::uint64_t fileLength, std::uint32_t size) {
  if (fileLength < schema::kMinimalSize) {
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

// The CRC rule over the block of `size` bytes at the start of `file`, whose header is read: the
// CRC of the bytes before the trailer taken chunk by chunk, then the trailer, whose CRC field
// goes to `storedCrc`.
schema::Examination ExamineRest(const InputFile& file, const std::byte* header, std::uint32_t size,
                                std::size_t chunkLength, std::uint32_t& storedCrc) {
  const std::size_t beforeTrailer = size - schema::kTrailerLength;
  schema::Crc32 crc = schema::ExtendCrc32(schema::kCrc32OfNothing, header, schema::kHeaderLength);
  std::vector<std::byte> chunk(std::max(chunkLength, schema::kTrailerLength));
  std::uint64_t offset = schema::kHeaderLength;
  while (offset < beforeTrailer) {
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), beforeTrailer - offset));
    file.ReadAt(offset, chunk.data(), length);
    crc = schema::ExtendCrc32(crc, chunk.data(), length);
    offset += length;
  }
  file.ReadAt(beforeTrailer, chunk.data(), schema::kTrailerLength);
  storedCrc = schema::LoadLittleEndian32(chunk.data() + schema::kTrailerLength -
                                         schema::kTrailerCrcFromEnd);
  return schema::ExamineTrailer(crc, chunk.data());
}

}  // namespace

BlockFacts ExamineBlockFile(const InputFile& file, Depth depth, std::size_t chunkLength) {
  BlockFacts facts;
  facts.fileLength = file.length();
  std::byte header[schema::kHeaderLength];
  std::uint32_t size = 0;
  if (facts.fileLength >= schema::kHeaderLength) {
    file.ReadAt(0, header, sizeof header);
    facts.header = ReadHeaderFields(header);
    size = facts.header->size;
  }
  facts.reason = FileFault(facts.fileLength, size);
  facts.holdsOneBlock = facts.reason.empty();
  if (depth == Depth::kLayout) return facts;
  const bool trailerInFile =
      facts.header && size >= schema::kMinimalSize && size <= facts.fileLength;
  if (!facts.holdsOneBlock && !(depth == Depth::kEverything && trailerInFile)) return facts;

  schema::Defect defect = schema::Defect::kNone;
  if (facts.holdsOneBlock) defect = schema::HeaderDefect(header, schema::ReadSizeAndType(header));
  if (depth == Depth::kEverything || defect == schema::Defect::kNone) {
    std::uint32_t storedCrc = 0;
    const schema::Examination examination = ExamineRest(file, header, size, chunkLength, storedCrc);
    if (defect == schema::Defect::kNone) defect = examination.defect;
    facts.trailer = TrailerFields{
        .sizeCopy = examination.trailerSize,
        .storedCrc = storedCrc,
        .computedCrc = static_cast<std::uint32_t>(examination.crcBeforeCrcField),
    };
  }
  if (!facts.holdsOneBlock) return facts;
  facts.valid = defect == schema::Defect::kNone;
  if (!facts.valid) facts.reason = schema::DescribeDefect(defect);
  return facts;
}

}  // namespace kyv::kyvstruct
