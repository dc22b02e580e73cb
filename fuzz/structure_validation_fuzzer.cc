// Validation of arbitrary blocks, judged against the block rules as the harness reads them, with
// zlib's CRC-32 and none of the library's code.
//
// The first input byte chooses how the block is made, the rest is the block. The block lives in
// exactly as many heap bytes as its size field states, so that AddressSanitizer reports any read
// beyond it. Blocks that the library calls valid must copy into a fresh block and validate there;
// blocks it rejects must be refused by CopyStructure, which then leaves the destination alone.
//
// In the bounded mode the rest of the input is the memory, as it comes and in exactly as many heap
// bytes, whatever its size field states: the calls that are given its length must never touch a
// byte past it, and must refuse a size beyond it. Validation runs once more on memory that ends
// where an unreadable page begins, since AddressSanitizer does not see the reads inside the CRC
// libraries.
#include <KyvStructureTools.h>
#include <kyv_structure_tools.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "block_rules.h"

namespace {

namespace schema = kyv::configuration::schema;
using kyv::fuzz::FollowsTheRules;
using kyv::fuzz::Load32;
using kyv::fuzz::Store32;
using kyv::fuzz::ZlibCrc;

using Bytes = std::unique_ptr<unsigned char[]>;

// How the block is made from the input's bytes.
enum class Making {
  kRaw,             // as they come
  kSealed,          // with the trailer that sealing gives: the size copy and the CRC
  kSealedAnyCopy,   // with the CRC of whatever the trailer's size copy holds
  kSealedByLibrary  // with CloseStructure(header, false)
};

constexpr unsigned kMakings = 4;
// First bytes from kMakings on choose the bounded mode; the seeds' first bytes stay below.
constexpr unsigned kBoundedModeFrom = kMakings;
constexpr unsigned kModes = 2 * kMakings;

// Blocks shorter than their size field cannot be laid out at all; they get room for it.
constexpr std::size_t kSmallestRoom = 4;

[[noreturn]] void Fail(const char* what, std::size_t length) {
  kyv::fuzz::Fail("structure validation fuzzer", what, length);
}

KyvHeader* AsHeader(unsigned char* bytes) { return reinterpret_cast<KyvHeader*>(bytes); }

void SealInHarness(unsigned char* block, std::uint32_t size, bool writeSizeCopy) {
  if (writeSizeCopy) Store32(block + size - 8, size);
  Store32(block + size - 4, ZlibCrc(block, size - 4));
}

void SealByLibrary(unsigned char* block, std::uint32_t size) {
  try {
    schema::CloseStructure(AsHeader(block), false);
  } catch (const schema::Exception& exception) {
    if (size >= 48) Fail("CloseStructure refused a block of a valid size", size);
    if (exception.code() != static_cast<int>(size))
      Fail("CloseStructure's code is not the size", size);
    return;
  }
  if (size < 48) Fail("CloseStructure sealed a block below 48 bytes", size);
  if (Load32(block + size - 8) != size || Load32(block + size - 4) != ZlibCrc(block, size - 4)) {
    Fail("CloseStructure wrote a wrong trailer", size);
  }
}

// Copies a block that the library calls valid, or checks that it refuses one it does not.
void CheckCopy(const unsigned char* source, std::uint32_t size, bool valid) {
  if (size < 48) return;  // OpenStructure makes no smaller destination.
  const Bytes destination(new unsigned char[size]);
  schema::OpenStructure(AsHeader(destination.get()), Load32(source + 4), size);
  const std::vector<unsigned char> opened(destination.get(), destination.get() + size);
  try {
    schema::CopyStructure(AsHeader(destination.get()), reinterpret_cast<const KyvHeader*>(source));
  } catch (const schema::Exception& exception) {
    if (valid) Fail("CopyStructure refused a valid source", size);
    if (std::strcmp(exception.what(),
                    "Invalid parameters: IsStructureValid (SourceStructure) == false.") != 0) {
      Fail("CopyStructure refused an invalid source with the wrong message", size);
    }
    if (!std::equal(opened.begin(), opened.end(), destination.get())) {
      Fail("CopyStructure wrote to the destination although it refused", size);
    }
    return;
  }
  if (!valid) Fail("CopyStructure accepted an invalid source", size);
  if (std::memcmp(destination.get(), source, size - 8) != 0) {
    Fail("the copy's bytes before the trailer differ from the source's", size);
  }
  if (Load32(destination.get() + size - 8) != size) Fail("the copy's size copy is wrong", size);
  if (!FollowsTheRules(destination.get())) Fail("the copy breaks the rules", size);
  if (!schema::IsStructureValid(AsHeader(destination.get()))) Fail("the copy is invalid", size);
}

// Room for up to kGuardedRoom bytes that end right before a page that cannot be read: a read past
// them ends the run with a fault wherever it happens.
constexpr std::size_t kGuardedRoom = std::size_t{1} << 20;

unsigned char* EndOfGuardedRoom() {
  static unsigned char* const end = [] {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* mapping = mmap(nullptr, kGuardedRoom + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) Fail("no room for guarded memory", 0);
    auto* room = static_cast<unsigned char*>(mapping);
    if (mprotect(room + kGuardedRoom, page, PROT_NONE) != 0) Fail("no guard page", 0);
    return room + kGuardedRoom;
  }();
  return end;
}

// The C interface and the bounded validation on `length` bytes holding any size field.
void CheckBounded(const std::uint8_t* data, std::size_t length) {
  const Bytes memory(new unsigned char[length == 0 ? 1 : length]);
  std::memcpy(memory.get(), data, length);
  const std::uint32_t size = length >= 4 ? Load32(memory.get()) : 0;
  const bool fits = length >= 48 && size <= length;
  const bool valid = fits && FollowsTheRules(memory.get());
  if ((kyv_is_structure_valid(memory.get(), length) == 1) != valid ||
      schema::IsStructureValid(AsHeader(memory.get()), length) != valid) {
    Fail("bounded validation disagrees with the rules", length);
  }
  // The verdict: none exactly when valid, the length's own defects only when the block does not
  // fit, and a length below 48 before anything is read.
  const kyv_defect_t defect = kyv_structure_defect(memory.get(), length);
  if ((defect == KYV_DEFECT_NONE) != valid) Fail("the verdict disagrees with the rules", length);
  if ((defect == KYV_DEFECT_LENGTH_BELOW_MINIMUM) != (length < 48) ||
      (defect == KYV_DEFECT_SIZE_BEYOND_LENGTH && fits)) {
    Fail("the verdict blames the length wrongly", length);
  }
  if (length <= kGuardedRoom) {
    unsigned char* guarded = EndOfGuardedRoom() - length;
    std::memcpy(guarded, data, length);
    if ((kyv_is_structure_valid(guarded, length) == 1) != valid ||
        kyv_structure_defect(guarded, length) != defect) {
      Fail("bounded validation before a guard page disagrees with the rules", length);
    }
  }

  // A copy of valid memory onto a copy of itself succeeds; anything else is refused, the bounds
  // before the rest.
  const std::vector<unsigned char> before(memory.get(), memory.get() + length);
  const Bytes destination(new unsigned char[length == 0 ? 1 : length]);
  std::memcpy(destination.get(), data, length);
  kyv_error error;
  const kyv_status_t copied =
      kyv_copy_structure(destination.get(), length, memory.get(), length, &error);
  const bool copyInBounds = length >= 8 && size <= length;
  if (copied != (!copyInBounds ? KYV_OUT_OF_BOUNDS : valid ? KYV_OK : KYV_MISUSE)) {
    Fail("kyv_copy_structure answered the wrong status", length);
  }
  if (copied != KYV_OK && !std::equal(before.begin(), before.end(), destination.get())) {
    Fail("kyv_copy_structure wrote although it refused", length);
  }

  // Sealing writes the trailer where the size field says, or refuses.
  const kyv_status_t closed = kyv_close_structure(memory.get(), length, 0, &error);
  const bool closeInBounds = length >= 4 && size <= length;
  if (closed != (!closeInBounds ? KYV_OUT_OF_BOUNDS : size < 48 ? KYV_MISUSE : KYV_OK)) {
    Fail("kyv_close_structure answered the wrong status", length);
  }
  if (closed == KYV_MISUSE && error.code != static_cast<int>(size)) {
    Fail("kyv_close_structure's code is not the size", length);
  }
  if (closed == KYV_OK && (Load32(memory.get() + size - 8) != size ||
                           Load32(memory.get() + size - 4) != ZlibCrc(memory.get(), size - 4))) {
    Fail("kyv_close_structure wrote a wrong trailer", length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  if (length == 0 || length - 1 > 0xFFFFFFFFu) return -1;
  if (data[0] % kModes >= kBoundedModeFrom) {
    CheckBounded(data + 1, length - 1);
    return 0;
  }
  const auto making = static_cast<Making>(data[0] % kMakings);
  const auto size = static_cast<std::uint32_t>(length - 1);
  const std::size_t room = std::max<std::size_t>(size, kSmallestRoom);
  const Bytes block(new unsigned char[room]());
  std::memcpy(block.get(), data + 1, size);
  Store32(block.get(), size);

  // The harness's sealing needs room for the trailer; the library's must refuse a short block
  // after reading no more than its size field.
  switch (making) {
    case Making::kRaw:
      break;
    case Making::kSealed:
      if (size >= 8) SealInHarness(block.get(), size, true);
      break;
    case Making::kSealedAnyCopy:
      if (size >= 8) SealInHarness(block.get(), size, false);
      break;
    case Making::kSealedByLibrary:
      SealByLibrary(block.get(), size);
      break;
  }

  const std::vector<unsigned char> before(block.get(), block.get() + room);
  const bool valid = schema::IsStructureValid(AsHeader(block.get()));
  if (valid != FollowsTheRules(block.get())) {
    Fail(valid ? "IsStructureValid accepted a block that breaks the rules"
               : "IsStructureValid rejected a block that follows the rules",
         size);
  }
  CheckCopy(block.get(), size, valid);
  if (!std::equal(before.begin(), before.end(), block.get())) Fail("the source changed", size);
  return 0;
}
