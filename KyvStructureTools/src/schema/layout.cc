#include "schema/layout.h"

namespace kyv::schema {
namespace {

// The answer for a block refused before its CRC was reached.
Examination Refused(Defect defect) noexcept {
  return {defect, kCrc32OfNothing, 0, kCrc32OfNothing};
}

}  // namespace

Examination Examine(const std::byte* block) noexcept {
  if (block == nullptr) return Refused(Defect::kNullPointer);
  const std::uint32_t size = BlockSize(block);
  if (const Defect defect = SizeDefect(size); defect != Defect::kNone) return Refused(defect);
  return Examine(block, {size, BlockType(block)});
}

Examination Examine(const std::byte* block, SizeAndType fields) noexcept {
  if (const Defect defect = SizeDefect(fields.size); defect != Defect::kNone) {
    return Refused(defect);
  }
  if (const Defect defect = TypeDefect(block, fields.type); defect != Defect::kNone) {
    return Refused(defect);
  }
  // Paused at the trailer; comparing with the CRC field decides as the residue does.
  const std::byte* trailer = block + fields.size - kTrailerLength;
  const Crc32 crcBeforeTrailer = ExtendCrc32(kCrc32OfNothing, block, fields.size - kTrailerLength);
  const Crc32 crcBeforeCrcField = ExtendCrc32(crcBeforeTrailer, trailer, kTrailerCrcFromEnd);
  const bool crcMatches = static_cast<std::uint32_t>(crcBeforeCrcField) ==
                          LoadLittleEndian32(trailer + kTrailerLength - kTrailerCrcFromEnd);
  return {crcMatches ? Defect::kNone : Defect::kCrcMismatch, crcBeforeTrailer,
          LoadLittleEndian32(trailer), crcBeforeCrcField};
}

const char* DescribeDefect(Defect defect) noexcept {
  switch (defect) {
    case Defect::kNone:
      return "valid";
    case Defect::kNullPointer:
      return "null pointer";
    case Defect::kSizeBelowMinimum:
      return "size below 48";
    case Defect::kSizeNotAligned:
      return "size not a multiple of 8";
    case Defect::kTypeZero:
      return "type is 0";
    case Defect::kMachineIdZero:
      return "machineId is zero";
    case Defect::kTimeStampZero:
      return "time stamp seconds are zero";
    case Defect::kCrcMismatch:
      return "CRC mismatch";
  }
  return "unknown defect";
}

}  // namespace kyv::schema
