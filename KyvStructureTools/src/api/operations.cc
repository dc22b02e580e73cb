#include "api/operations.h"

#include <cstring>

#include "KyvStructureTools.h"
#include "common/block_copy.h"
#include "host/machine_identity.h"
#include "schema/layout.h"

namespace kyv {
namespace api {
namespace {

using SchemaException = configuration::schema::Exception;

constexpr char kOpenNullHeader[] = "OpenStructure invalid param. Structure Pointer = nullptr.";
constexpr char kOpenSizeTooSmall[] =
    "OpenStructure invalid param. Structure Size < Minimal allowed value.";
constexpr int kOpenArgumentError = -2;
constexpr char kCloseNullHeader[] = "Invalid parameter - KyvHeader pointer is null.";
constexpr char kCloseSizeTooSmall[] =
    "Invalid size of KyvStructure. Look at the code for the real size.";
constexpr char kCopyNullPointer[] = "Invalid parameters: nullptr.";
constexpr char kCopyTypesDiffer[] = "Invalid parameters: different types.";
// Spelt as callers match it: never corrected.
constexpr char kCopySizesDiffer[] = "Sizes of structures are not equial.";
constexpr char kCopySourceInvalid[] =
    "Invalid parameters: IsStructureValid (SourceStructure) == false.";

// The process's start-up identity and the platform clock.
class ProcessStamps final : public HeaderStamps {
 public:
  std::span<const std::uint8_t> MachineIdentity() const override {
    return host::processStartUp.IdentityForStamping();
  }
  host::TimeStamp CurrentTime() const override { return host::CurrentTimeStamp(); }
};

constexpr ProcessStamps kProcessStamps;

// Seals a block whose first `covered` bytes have the CRC `crcOfCovered`: writes the size copy,
// then extends the CRC over the rest of the block up to the CRC field and stores it.
[[gnu::always_inline]] inline void Seal(std::byte* block, std::uint32_t size, std::size_t covered,
                                        crc32::Crc32 crcOfCovered) noexcept {
  const std::size_t crcOffset = size - schema::kTrailerCrcFromEnd;
  std::byte* sizeCopy = block + size - schema::kTrailerLength;
  // Never re-written when right: see layout.h.
  if (common::LoadLittleEndian32(sizeCopy) != size) common::StoreLittleEndian32(sizeCopy, size);
  const crc32::Crc32 crc = crc32::ExtendCrc32(crcOfCovered, block + covered, crcOffset - covered);
  common::StoreLittleEndian32(block + crcOffset, static_cast<std::uint32_t>(crc));
}

}  // namespace

void OpenBlock(std::byte* block, std::uint32_t type, std::uint32_t size,
               const HeaderStamps& stamps) {
  if (block == nullptr) throw SchemaException(kOpenNullHeader, kOpenArgumentError);
  if (size < schema::kMinimalSize) throw SchemaException(kOpenSizeTooSmall, kOpenArgumentError);
  const std::span<const std::uint8_t> identity = stamps.MachineIdentity();
  std::memset(block, 0, size);
  common::StoreLittleEndian32(block + schema::kTypeOffset, type);
  common::StoreLittleEndian32(block + schema::kSizeOffset, size);
  if (!identity.empty())
    std::memcpy(block + schema::kMachineIdOffset, identity.data(), identity.size());
  stamps.CurrentTime().WriteTo(block + schema::kTimeStampOffset);
}

void CloseBlock(std::byte* block, bool updateTimeStamp, const HeaderStamps& stamps) {
  if (block == nullptr) throw SchemaException(kCloseNullHeader, 0);
  const std::uint32_t size = schema::BlockSize(block);
  if (size < schema::kMinimalSize)
    throw SchemaException(kCloseSizeTooSmall, static_cast<int>(size));
  if (updateTimeStamp) stamps.CurrentTime().WriteTo(block + schema::kTimeStampOffset);
  Seal(block, size, 0, crc32::kCrc32OfNothing);
}

void CopyBlock(std::byte* destination, const std::byte* source) {
  if (destination == nullptr || source == nullptr) throw SchemaException(kCopyNullPointer, 0);
  // The source's header is read once: its size and type serve the checks and the examination.
  const schema::SizeAndType fields = schema::ReadSizeAndType(source);
  if (schema::BlockType(destination) != fields.type) throw SchemaException(kCopyTypesDiffer, 0);
  if (schema::BlockSize(destination) != fields.size) throw SchemaException(kCopySizesDiffer, 0);
  if (schema::HeaderDefect(source, fields) != schema::Defect::kNone) {
    throw SchemaException(kCopySourceInvalid, 0);
  }
  // A source whose size copy is its size is already the destination's bytes, trailer included:
  // the residue check decides, as validation does, and the whole block is copied, with no CRC
  // taken after it (two CRCs in a chain cost short blocks more than the copy itself). The copy
  // keeps overlapping blocks intact, like memmove.
  if (common::LoadLittleEndian32(source + fields.size - schema::kTrailerLength) == fields.size) {
    if (!crc32::CopyIfCrcResidue(destination, source, fields.size)) {
      throw SchemaException(kCopySourceInvalid, 0);
    }
    return;
  }
  const schema::Examination examination = schema::Examine(source, fields);
  if (examination.defect != schema::Defect::kNone) throw SchemaException(kCopySourceInvalid, 0);
  // The CRC taken while validating serves the destination (see layout.h); the source's trailer
  // was read before the copy.
  const std::size_t covered = fields.size - schema::kTrailerLength;
  common::CopyBytes(destination, source, covered);
  Seal(destination, fields.size, covered, examination.crcBeforeTrailer);
}

}  // namespace api

namespace configuration::schema {

void OpenStructure(KyvHeader* header, unsigned int type, unsigned int size) {
  api::OpenBlock(reinterpret_cast<std::byte*>(header), type, size, api::kProcessStamps);
}

void CloseStructure(KyvHeader* header, bool updateTimeStamp) {
  api::CloseBlock(reinterpret_cast<std::byte*>(header), updateTimeStamp, api::kProcessStamps);
}

void CopyStructure(KyvHeader* destination, const KyvHeader* source) {
  api::CopyBlock(reinterpret_cast<std::byte*>(destination),
                 reinterpret_cast<const std::byte*>(source));
}

}  // namespace configuration::schema
}  // namespace kyv
