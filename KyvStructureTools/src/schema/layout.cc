#include "schema/layout.h"

namespace kyv::schema {
namespace {

// The answer for a block refused before its CRC was reached.
Examination Refused(Defect defect) noexcept {
  return {defect, kCrc32OfNothing, 0, kCrc32OfNothing};
}

}  // namespace

Examination ExamineTrailer(Crc32 crcBeforeTrailer, const std::byte* trailer) noexcept {
  // A block's CRC over all its bytes is the residue exactly when its CRC field holds the CRC of
  // the bytes before it, so comparing with the field takes FirstDefect's decision without reading
  // the field into the CRC.
  const Crc32 crcBeforeCrcField = ExtendCrc32(crcBeforeTrailer, trailer, kTrailerCrcFromEnd);
  const bool crcMatches = static_cast<std::uint32_t>(crcBeforeCrcField) ==
                          LoadLittleEndian32(trailer + kTrailerLength - kTrailerCrcFromEnd);
  return {crcMatches ? Defect::kNone : Defect::kCrcMismatch, crcBeforeTrailer,
          LoadLittleEndian32(trailer), crcBeforeCrcField};
}

Examination Examine(const std::byte* block, SizeAndType fields) noexcept {
  if (const Defect defect = HeaderDefect(block, fields); defect != Defect::kNone) {
    return Refused(defect);
  }
  // The same CRC pass as FirstDefect's, paused where the trailer begins.
  const std::size_t beforeTrailer = fields.size - kTrailerLength;
  return ExamineTrailer(ExtendCrc32(kCrc32OfNothing, block, beforeTrailer), block + beforeTrailer);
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
