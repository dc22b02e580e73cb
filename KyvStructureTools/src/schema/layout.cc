#include "schema/layout.h"

namespace kyv::envelope {
namespace {

bool IsZero64(const std::byte* field) noexcept { return LoadLittleEndian64(field) == 0; }

}  // namespace

Examination Examine(const std::byte* block) noexcept {
  if (block == nullptr) return {Defect::kNullPointer, kCrc32OfNothing};
  // The size rules come first so that nothing beyond the stated size is read.
  const std::uint32_t size = BlockSize(block);
  if (size < kMinimalSize) return {Defect::kSizeBelowMinimum, kCrc32OfNothing};
  if (size % kAlignment != 0) return {Defect::kSizeNotAligned, kCrc32OfNothing};
  const std::uint32_t type = BlockType(block);
  if (type == 0) return {Defect::kTypeZero, kCrc32OfNothing};
  if ((type & kUnstampedTypeBit) == 0) {
    if (IsZero64(block + kMachineIdOffset)) return {Defect::kMachineIdZero, kCrc32OfNothing};
    if (IsZero64(block + kTimeStampOffset)) return {Defect::kTimeStampZero, kCrc32OfNothing};
  }
  const std::size_t covered = size - kTrailerLength;
  const Crc32 crcBeforeTrailer = ExtendCrc32(kCrc32OfNothing, block, covered);
  const Crc32 whole = ExtendCrc32(crcBeforeTrailer, block + covered, kTrailerLength);
  return {whole == kCrcResidue ? Defect::kNone : Defect::kCrcMismatch, crcBeforeTrailer};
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
