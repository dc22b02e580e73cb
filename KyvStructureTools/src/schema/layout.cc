#include "schema/layout.h"

namespace kyv::schema {
namespace {

// The answer for a block refused before its CRC was reached.
Examination Refused(Defect defect) noexcept {
  return {defect, crc32::kCrc32OfNothing, 0, crc32::kCrc32OfNothing};
}

// The CRC rule, from the CRC of a block's first size - 8 bytes and its trailer.
Examination ExamineTrailer(crc32::Crc32 crcBeforeTrailer, const std::byte* trailer) noexcept {
  // A block's CRC over all its bytes is the residue exactly when its CRC field holds the CRC of
  // the bytes before it, so comparing with the field takes the residue's decision without reading
  // the field into the CRC.
  const crc32::Crc32 crcBeforeCrcField =
      crc32::ExtendCrc32(crcBeforeTrailer, trailer, kTrailerCrcFromEnd);
  const bool crcMatches = static_cast<std::uint32_t>(crcBeforeCrcField) ==
                          common::LoadLittleEndian32(trailer + kTrailerLength - kTrailerCrcFromEnd);
  return {crcMatches ? Defect::kNone : Defect::kCrcMismatch, crcBeforeTrailer,
          common::LoadLittleEndian32(trailer), crcBeforeCrcField};
}

}  // namespace

Examination Examine(const std::byte* block, SizeAndType fields) noexcept {
  if (const Defect defect = HeaderDefect(block, fields); defect != Defect::kNone) {
    return Refused(defect);
  }
  // The same CRC pass as KeepsEveryRule's, paused where the trailer begins.
  const std::size_t beforeTrailer = fields.size - kTrailerLength;
  return ExamineTrailer(crc32::ExtendCrc32(crc32::kCrc32OfNothing, block, beforeTrailer),
                        block + beforeTrailer);
}

}  // namespace kyv::schema
