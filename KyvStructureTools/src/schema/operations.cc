/*
 * Opens, seals and copies blocks in the caller's memory, with no allocation and no state kept
 * between calls. Opening zeroes the block and writes its header, the caller then fills the
 * payload, and closing computes the trailer over the result, so a change made after closing needs
 * another close. Copying takes a block that passes every rule into one already opened with the
 * same type and size. Failures are thrown as exceptions, while identity and time come through an
 * interface that callers of the inner functions can replace.
 */
#include "schema/operations.h"

#include <cstring>

#include "KyvStructureTools.h"
#include "host/machine_identity.h"
#include "schema/layout.h"

namespace kyv {
namespace envelope {
namespace {

using SchemaException = configuration::schema::Exception;

constexpr char kOpenNullHeader[] = "OpenStructure invalid param. Structure Pointer = nullptr.";
constexpr char kOpenSizeTooSmall[] =
    "OpenStructure invalid param. Structure Size < Minimal allowed value.";
constexpr int kOpenArgumentError = -2;
constexpr char kCloseNullHeader[] = "Invalid parameter - KyvHeader pointer is null.";
// The code this text mentions is the exception's second argument, where CloseBlock puts the size
// it read.
constexpr char kCloseSizeTooSmall[] =
    "Invalid size of KyvStructure. Look at the code for the real size.";
constexpr char kCopyNullPointer[] = "Invalid parameters: nullptr.";
constexpr char kCopyTypesDiffer[] = "Invalid parameters: different types.";
constexpr char kCopySizesDiffer[] = "Sizes of structures are not equial.";
constexpr char kCopySourceInvalid[] =
    "Invalid parameters: IsStructureValid (SourceStructure) == false.";

class ProcessStamps final : public HeaderStamps {
 public:
  std::span<const std::uint8_t> MachineIdentity() const override {
    return host::MachineIdentityForStamping();
  }
  host::TimeStamp CurrentTime() const override { return host::CurrentTimeStamp(); }
};

constexpr ProcessStamps kProcessStamps;

// Writes the trailer of a block whose first size - 8 bytes have the CRC `crcBeforeTrailer`.
void WriteTrailer(std::byte* block, std::uint32_t size, Crc32 crcBeforeTrailer) noexcept {
  std::byte* trailer = block + size - kTrailerLength;
  StoreLittleEndian32(trailer, size);
  // The size copy must be stored first because the CRC runs over it. For a size of 48 it fills
  // bytes 40 to 43, and the CRC goes to byte 44.
  const Crc32 crc = ExtendCrc32(crcBeforeTrailer, trailer, kTrailerCrcFromEnd);
  StoreLittleEndian32(trailer + kTrailerCrcFromEnd, static_cast<std::uint32_t>(crc));
}

}  // namespace

const HeaderStamps& HostStamps() noexcept { return kProcessStamps; }

void OpenBlock(std::byte* block, std::uint32_t type, std::uint32_t size,
               const HeaderStamps& stamps) {
  if (block == nullptr) throw SchemaException(kOpenNullHeader, kOpenArgumentError);
  if (size < kMinimalSize) throw SchemaException(kOpenSizeTooSmall, kOpenArgumentError);
  // Fetched before the block is cleared, so an exception from here leaves the caller's memory as
  // it was.
  const std::span<const std::uint8_t> identity = stamps.MachineIdentity();
  std::memset(block, 0, size);
  StoreLittleEndian32(block + kTypeOffset, type);
  StoreLittleEndian32(block + kSizeOffset, size);
  // An empty identity leaves the zeros from memset, which TypeDefect rejects unless the type has
  // the unstamped bit.
  if (!identity.empty()) std::memcpy(block + kMachineIdOffset, identity.data(), identity.size());
  stamps.CurrentTime().WriteTo(block + kTimeStampOffset);
}

void CloseBlock(std::byte* block, bool updateTimeStamp, const HeaderStamps& stamps) {
  if (block == nullptr) throw SchemaException(kCloseNullHeader, 0);
  const std::uint32_t size = BlockSize(block);
  // Also keeps size - kTrailerLength from wrapping below zero. The rejected size is under 48, so
  // it fits the int.
  if (size < kMinimalSize) throw SchemaException(kCloseSizeTooSmall, static_cast<int>(size));
  // The CRC covers the time stamp, so it has to be in place before the CRC is taken.
  if (updateTimeStamp) stamps.CurrentTime().WriteTo(block + kTimeStampOffset);
  const std::size_t covered = size - kTrailerLength;
  WriteTrailer(block, size, ExtendCrc32(kCrc32OfNothing, block, covered));
}

void CopyBlock(std::byte* destination, const std::byte* source) {
  if (destination == nullptr || source == nullptr) throw SchemaException(kCopyNullPointer, 0);
  if (BlockType(destination) != BlockType(source)) throw SchemaException(kCopyTypesDiffer, 0);
  const std::uint32_t size = BlockSize(source);
  // The destination's own size field is what shows that it has room for the copy, so it must have
  // been opened beforehand.
  if (BlockSize(destination) != size) throw SchemaException(kCopySizesDiffer, 0);
  // Examined before anything is written, so a rejected source leaves the destination unchanged.
  const Examination examination = Examine(source);
  if (examination.defect != Defect::kNone) throw SchemaException(kCopySourceInvalid, 0);
  // The destination's first size - 8 bytes become the source's, and so does their CRC: sealing
  // needs only the size copy added to it. memmove keeps overlapping blocks intact.
  std::memmove(destination, source, size - kTrailerLength);
  // Uses the CRC taken before the move, since an overlapping move may have changed the source. The
  // machine identity and time stamp remain the source's.
  WriteTrailer(destination, size, examination.crcBeforeTrailer);
}

}  // namespace envelope

namespace configuration::schema {

void OpenStructure(KyvHeader* header, unsigned int type, unsigned int size) {
  envelope::OpenBlock(reinterpret_cast<std::byte*>(header), type, size, envelope::HostStamps());
}

void CloseStructure(KyvHeader* header, bool updateTimeStamp) {
  envelope::CloseBlock(reinterpret_cast<std::byte*>(header), updateTimeStamp,
                       envelope::HostStamps());
}

void CopyStructure(KyvHeader* DestinationStructure, const KyvHeader* SourceStructure) {
  envelope::CopyBlock(reinterpret_cast<std::byte*>(DestinationStructure),
                      reinterpret_cast<const std::byte*>(SourceStructure));
}

}  // namespace configuration::schema
}  // namespace kyv
