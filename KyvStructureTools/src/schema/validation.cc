/*
 * Republishes the envelope layout's constants under this namespace and reduces its defect search
 * to a yes or no.
 */
#include "KyvStructureTools.h"
#include "schema/layout.h"

namespace kyv::configuration::schema {

const std::uint32_t StructureAligment = envelope::kAlignment;
const std::uint32_t MinimalStructureSize = envelope::kMinimalSize;
const std::uint32_t CrcValidationValue = static_cast<std::uint32_t>(envelope::kCrcResidue);

// Takes no buffer length, so the caller must ensure the whole block is readable.
bool IsStructureValid(const KyvHeader* header) noexcept {
  return envelope::FirstDefect(reinterpret_cast<const std::byte*>(header)) ==
         envelope::Defect::kNone;
}

}  // namespace kyv::configuration::schema
