#include "KyvStructureTools.h"
#include "schema/layout.h"

namespace kyv::configuration::schema {

// Spelt as programs built against the library link to it: never corrected.
const std::uint32_t StructureAligment = kyv::schema::kAlignment;
const std::uint32_t MinimalStructureSize = kyv::schema::kMinimalSize;
const std::uint32_t CrcValidationValue = static_cast<std::uint32_t>(kyv::schema::kCrcResidue);

bool IsStructureValid(const KyvHeader* header) noexcept {
  const auto* block = reinterpret_cast<const std::byte*>(header);
  if (block == nullptr) return false;
  return kyv::schema::KeepsEveryRule(block);
}

bool IsStructureValid(const KyvHeader* header, std::size_t length) noexcept {
  const auto* block = reinterpret_cast<const std::byte*>(header);
  if (block == nullptr || !kyv::schema::FitsIn(block, length)) return false;
  return kyv::schema::KeepsEveryRule(block);
}

}  // namespace kyv::configuration::schema
