#include "schema/layout.h"

namespace kyv::envelope {

Examination Examine(const std::byte* block) noexcept {
  if (block == nullptr) return {Defect::kNullPointer, kCrc32OfNothing};
  const std::uint32_t size = BlockSize(block);
  if (const Defect defect = SizeDefect(size); defect != Defect::kNone) {
    return {defect, kCrc32OfNothing};
  }
  return Examine(block, {size, BlockType(block)});
}

Examination Examine(const std::byte* block, SizeAndType fields) noexcept {
  if (const Defect defect = SizeDefect(fields.size); defect != Defect::kNone) {
    return {defect, kCrc32OfNothing};
  }
  if (const Defect defect = TypeDefect(block, fields.type); defect != Defect::kNone) {
    return {defect, kCrc32OfNothing};
  }
  // The same CRC pass as FirstDefect's, split where the trailer begins.
  const std::size_t covered = fields.size - kTrailerLength;
  const Crc32 crcBeforeTrailer = ExtendCrc32(kCrc32OfNothing, block, covered);
  return {CrcDefect(ExtendCrc32(crcBeforeTrailer, block + covered, kTrailerLength)),
          crcBeforeTrailer};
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

}  // namespace kyv::envelope
