/*
 * Answers whether a block is well formed, and which rule it breaks, by handing the caller's
 * pointer as raw bytes to the checks in the schema layer; only null and length are dealt with
 * here.
 */
#include "KyvStructureTools.h"
#include "schema/layout.h"

namespace kyv::configuration::schema {

// Spelt as programs built against the library link to it: never corrected.
const std::uint32_t StructureAligment = kyv::schema::kAlignment;
const std::uint32_t MinimalStructureSize = kyv::schema::kMinimalSize;
const std::uint32_t CrcValidationValue = crc32::kResidue;

// No length comes in, so nothing here can bound the read: the caller must know that the whole
// block is readable.
bool IsStructureValid(const KyvHeader* header) noexcept {
  const auto* block = reinterpret_cast<const std::byte*>(header);
  if (block == nullptr) return false;
  return kyv::schema::KeepsEveryRule(block);
}

bool IsStructureValid(const KyvHeader* header, std::size_t length) noexcept {
  const auto* block = reinterpret_cast<const std::byte*>(header);
  // The order matters: the rules are checked only once the block is known to fit in `length`.
  if (block == nullptr || !kyv::schema::FitsIn(block, length)) return false;
  return kyv::schema::KeepsEveryRule(block);
}

Defect StructureDefect(const KyvHeader* header, std::size_t length) noexcept {
  return kyv::schema::BoundedDefect(reinterpret_cast<const std::byte*>(header), length);
}

// Returns string literals, which the caller must not free. The 48 and 8 are fixed text and don't
// follow the constants above.
const char* DefectText(Defect defect) noexcept {
  switch (defect) {
    case Defect::kNone:
      return "valid";
    case Defect::kNullPointer:
      return "null pointer";
    case Defect::kLengthBelowMinimum:
      return "length below 48";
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
    case Defect::kSizeBeyondLength:
      return "size beyond the length";
    case Defect::kCrcMismatch:
      return "CRC mismatch";
  }
  // Reached by a value outside the cases, such as an integer cast to Defect.
  return "unknown defect";
}

}  // namespace kyv::configuration::schema
