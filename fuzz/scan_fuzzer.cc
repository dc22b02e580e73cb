// The scan for blocks inside an image, judged against the obvious scanner built on the block rules
// as the harness reads them: every offset, the rules with zlib's CRC-32, and the trailer's size
// copy.
//
// The first input byte chooses the alignment (its low 3 bits, plus 1) and how many blocks to seal
// into the image by hand (its next 3 bits); each of those takes 3 more bytes, an offset and a
// size. The rest is the image, in a heap block of exactly its length, so that AddressSanitizer
// reports any read outside it. The scan runs twice: as it is tuned, and with every candidate
// decided from prefix CRCs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "block_rules.h"
#include "schema/scan.h"

namespace {

using kyv::fuzz::FollowsTheRules;
using kyv::fuzz::Load32;
using kyv::fuzz::Store32;
using kyv::fuzz::ZlibCrc;
using kyv::schema::FoundBlock;

constexpr std::size_t kSealBytes = 3;

[[noreturn]] void Fail(const char* what, std::size_t length) {
  kyv::fuzz::Fail("scan fuzzer", what, length);
}

void SealByHand(unsigned char* block, std::uint32_t size) {
  Store32(block, size);
  if (Load32(block + 4) == 0) Store32(block + 4, 0x80000001u);
  Store32(block + size - 8, size);
  Store32(block + size - 4, ZlibCrc(block, size - 4));
}

std::vector<FoundBlock> Naive(const unsigned char* image, std::size_t length,
                              std::size_t alignment) {
  std::vector<FoundBlock> found;
  for (std::size_t offset = 0; offset + kyv::fuzz::kSmallestBlock <= length; offset += alignment) {
    const unsigned char* block = image + offset;
    const std::uint32_t size = Load32(block);
    if (size > length - offset || !FollowsTheRules(block)) continue;
    if (Load32(block + size - 8) == size) found.push_back({offset, size});
  }
  return found;
}

std::vector<FoundBlock> Scan(const unsigned char* image, std::size_t length, std::size_t alignment,
                             kyv::schema::ScanTuning tuning) {
  std::vector<FoundBlock> found;
  const std::size_t count = kyv::schema::ScanForBlocks(
      reinterpret_cast<const std::byte*>(image), length, {length, alignment},
      [](void* context, FoundBlock block) {
        static_cast<std::vector<FoundBlock>*>(context)->push_back(block);
        return true;
      },
      &found, tuning);
  if (count != found.size()) Fail("the count differs from the blocks reported", length);
  return found;
}

bool Same(const std::vector<FoundBlock>& a, const std::vector<FoundBlock>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].offset != b[i].offset || a[i].size != b[i].size) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  if (length == 0) return 0;
  const std::size_t alignment = (data[0] & 7u) + 1;
  const std::size_t seals = (data[0] >> 3) & 7u;
  if (length < 1 + seals * kSealBytes) return 0;
  const std::uint8_t* seal = data + 1;
  const std::size_t imageLength = length - 1 - seals * kSealBytes;
  auto image = std::make_unique<unsigned char[]>(imageLength);
  if (imageLength > 0) std::memcpy(image.get(), seal + seals * kSealBytes, imageLength);
  for (std::size_t i = 0; i < seals; ++i, seal += kSealBytes) {
    const std::uint32_t size = 48 + 8 * std::uint32_t{seal[2]};
    if (size > imageLength) continue;
    const std::size_t offset =
        (std::size_t{seal[0]} | std::size_t{seal[1]} << 8) % (imageLength - size + 1);
    SealByHand(image.get() + offset, size);
  }
  const std::vector<FoundBlock> expected = Naive(image.get(), imageLength, alignment);
  if (!Same(Scan(image.get(), imageLength, alignment, {}), expected)) {
    Fail("the scan differs from the obvious scanner", length);
  }
  if (!Same(Scan(image.get(), imageLength, alignment, {0, 0, 0}), expected)) {
    Fail("the scan through prefix CRCs differs from the obvious scanner", length);
  }
  return 0;
}
