// Validation of arbitrary blocks, judged against the block rules as the harness reads them, with
// zlib's CRC-32 and none of the library's code.
//
// The first input byte chooses how the block is made, the rest is the block. The block lives in
// exactly as many heap bytes as its size field states, so that AddressSanitizer reports any read
// beyond it. Blocks that the library calls valid must copy into a fresh block and validate there;
// blocks it rejects must be refused by CopyStructure, which then leaves the destination alone.
#include <KyvStructureTools.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  if (length == 0 || length - 1 > 0xFFFFFFFFu) return -1;
  const auto making = static_cast<Making>(data[0] % 4);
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
