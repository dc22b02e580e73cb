// KyvStructureTools: one envelope for fixed-layout configuration structures.
//
// A structure is a block of the caller's memory: a 40-byte KyvHeader, the caller's payload, and an
// 8-byte trailer (a copy of the size, then the CRC-32 of every byte before it). All integers are
// little-endian. The library prepares, seals, validates and copies such blocks; it never allocates
// or keeps them.
//
// Threads: every function may be called from any number of threads at once; none keeps state
// between calls, and each search has its own. Calls that write a block (OpenStructure,
// CloseStructure, the destination of CopyStructure) while another thread reads or writes the same
// bytes are the caller's to order. A search calls its visitor on the searching thread, one block
// at a time.
#ifndef KYV_STRUCTURE_TOOLS_H_
#define KYV_STRUCTURE_TOOLS_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>

// KYV_API, and the same operations for C with the length of every block stated.
#include "kyv_structure_tools.h"

// The 40-byte header at the start of every structure. A caller's structure type begins with it,
// continues with its own fields and ends with 8 bytes of room for the trailer.
struct KyvHeader {
  // The 16-byte time of the last stamping: seconds since 1970-01-01 UTC, then nanoseconds within
  // that second (a multiple of 100), then 4 zero bytes.
  struct TimeStamp {
    std::int64_t seconds;
    std::int32_t nanoseconds;
    std::uint32_t zero;
  };

  std::uint32_t size;  // length of the whole block, header and trailer included
  std::uint32_t type;  // caller's type identifier; 0 is never valid; top bit set: no stamp checks
  std::uint64_t machineId;  // identity of the machine that opened the block
  std::uint64_t reserved;   // zero when opened; covered by the CRC only
  TimeStamp timeStamp;
};

static_assert(sizeof(KyvHeader) == 40, "KyvHeader is 40 bytes");
static_assert(offsetof(KyvHeader, size) == 0, "size at offset 0");
static_assert(offsetof(KyvHeader, type) == 4, "type at offset 4");
static_assert(offsetof(KyvHeader, machineId) == 8, "machineId at offset 8");
static_assert(offsetof(KyvHeader, reserved) == 16, "reserved at offset 16");
static_assert(offsetof(KyvHeader, timeStamp) == 24, "timeStamp at offset 24");
static_assert(offsetof(KyvHeader, timeStamp) + offsetof(KyvHeader::TimeStamp, nanoseconds) == 32,
              "nanoseconds at offset 32");
static_assert(sizeof(KyvHeader::TimeStamp) == 16, "timeStamp is 16 bytes");

namespace kyv {

// A failure detected by the library: a static message text and a code whose meaning depends on the
// message. The message is referred to, never copied.
class KYV_API Exception : public std::exception {
 public:
  Exception(const char* message, int code) noexcept;
  Exception(const Exception& other) noexcept;
  Exception& operator=(const Exception& other) noexcept;
  ~Exception() override;

  // The message text; an empty text for an exception made without one.
  const char* what() const noexcept override;
  int code() const noexcept;

 private:
  const char* message_;
  int code_;
};

namespace configuration::schema {

// Misuse of the exported operations.
class KYV_API Exception : public kyv::Exception {
 public:
  Exception(const char* message = nullptr, int code = 0) noexcept;
  Exception(const Exception& other) noexcept;
  Exception& operator=(const Exception& other) noexcept;
  ~Exception() override;
};

// A valid block's size is a multiple of this. The name, misspelt as it is, is fixed: programs
// built against the library link to it.
KYV_API extern const std::uint32_t StructureAligment;
// Header plus trailer: the smallest block, with no payload.
KYV_API extern const std::uint32_t MinimalStructureSize;
// The CRC-32 of a whole sealed block, trailer included.
KYV_API extern const std::uint32_t CrcValidationValue;

// The first rule a block breaks, in the order the rules are checked: the values and texts of
// kyv_defect (kyv_structure_tools.h), which stay as they are.
enum class Defect : int {
  kNone = KYV_DEFECT_NONE,
  kNullPointer = KYV_DEFECT_NULL_POINTER,
  kLengthBelowMinimum = KYV_DEFECT_LENGTH_BELOW_MINIMUM,
  kSizeBelowMinimum = KYV_DEFECT_SIZE_BELOW_MINIMUM,
  kSizeNotAligned = KYV_DEFECT_SIZE_NOT_ALIGNED,
  kTypeZero = KYV_DEFECT_TYPE_ZERO,
  kMachineIdZero = KYV_DEFECT_MACHINE_ID_ZERO,
  kTimeStampZero = KYV_DEFECT_TIME_STAMP_ZERO,
  kSizeBeyondLength = KYV_DEFECT_SIZE_BEYOND_LENGTH,
  kCrcMismatch = KYV_DEFECT_CRC_MISMATCH,
};

// Zero-fills `size` bytes at `header`, writes size and type, and stamps the machine identity and
// the current time. The block is not valid until it is closed. Throws Exception for a null
// `header` or a `size` below 48 (code -2), and the clock's kyv::Exception when the clock fails.
KYV_API void OpenStructure(KyvHeader* header, unsigned int type, unsigned int size);

// Seals the block: optionally stamps the current time, then writes the trailer. Reads and writes
// as many bytes as the size field states. Throws Exception for a null `header` (code 0) or a size
// field below 48 (the size as code), and the clock's kyv::Exception when the clock fails, with the
// block unchanged.
KYV_API void CloseStructure(KyvHeader* header, bool updateTimeStamp);

// Copies a valid source over a destination of the same type and size and seals the destination,
// keeping the source's time stamp. Writes nothing unless every check passes. Throws Exception
// (code 0) for a null pointer, different types, different sizes or an invalid source.
KYV_API void CopyStructure(KyvHeader* destination, const KyvHeader* source);

// Whether `header` points at a sealed, well-formed block. Reads as many bytes as the block's size
// field states: the memory must be that long. Never throws.
KYV_API bool IsStructureValid(const KyvHeader* header) noexcept;

// The same for the `length` bytes at `header`, for bytes from elsewhere: reads nothing beyond
// `length`, and answers false for a length below 48 or a size field above `length`. Never throws.
KYV_API bool IsStructureValid(const KyvHeader* header, std::size_t length) noexcept;

// Why the `length` bytes at `header` are not a valid block: the first rule they break, or
// Defect::kNone exactly when IsStructureValid(header, length) is true. Reads nothing beyond
// `length`. The header's rules come before the length's, so the first 48 bytes of a longer block
// answer kSizeBeyondLength when its header keeps every rule. Never throws.
KYV_API Defect StructureDefect(const KyvHeader* header, std::size_t length) noexcept;

// The defect's text, a static string ("valid" for Defect::kNone). Never throws.
KYV_API const char* DefectText(Defect defect) noexcept;

// A valid block inside a larger image: where it begins and the size it states.
struct StructureLocation {
  std::size_t offset;
  std::uint32_t size;
};

// Receives each block found, in order of offset; answers false to end the search.
using StructureVisitor = bool (*)(void* context, const StructureLocation& location);

// Reports every block among the `length` bytes at `image` that IsStructureValid(image + offset,
// length - offset) accepts and whose trailer repeats its size (as sealing writes it), at every
// offset that is a multiple of `alignment` (0 counts as 1), blocks that overlap or nest included.
// Any alignment is allowed, up to SIZE_MAX (offset 0 only). Reads nothing outside those bytes,
// and takes time and memory bounded as docs/scan.md states: linear in `length`, whatever the
// bytes. Returns how many blocks it reported, the one to which `visit` answered false included;
// 0 for no bytes, a null image included. Throws Exception "Invalid parameters: nullptr." for a
// null image of a length above 0 or a null visitor, std::bad_alloc, and whatever `visit` throws
// (the search ends there).
KYV_API std::size_t FindStructures(const void* image, std::size_t length, std::size_t alignment,
                                   StructureVisitor visit, void* context);

// Which offsets a search looks at: those below `starts` that are multiples of `alignment` (0
// counts as 1). A long image can be searched in pieces, each search given all the bytes after it.
struct StructureSearch {
  std::size_t starts;
  std::size_t alignment;
};

// The same for the blocks that begin at the offsets `search` names.
KYV_API std::size_t FindStructures(const void* image, std::size_t length, StructureSearch search,
                                   StructureVisitor visit, void* context);

// The same with any callable that takes a StructureLocation and answers whether to go on.
template <typename Visit>
std::size_t FindStructures(const void* image, std::size_t length, StructureSearch search,
                           Visit visit) {
  return FindStructures(
      image, length, search,
      [](void* context, const StructureLocation& location) -> bool {
        return (*static_cast<Visit*>(context))(location);
      },
      &visit);
}

template <typename Visit>
std::size_t FindStructures(const void* image, std::size_t length, std::size_t alignment,
                           Visit visit) {
  return FindStructures(image, length, StructureSearch{length, alignment}, std::move(visit));
}

}  // namespace configuration::schema
}  // namespace kyv

#endif  // KYV_STRUCTURE_TOOLS_H_
