#include "schema/scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "KyvStructureTools.h"
#include "support/blocks.h"
#include "support/random_bytes.h"
#include "support/zlib_crc.h"

namespace kyv::schema {
namespace {

using kyv::testing::Block;
using kyv::testing::RandomBytes;
using kyv::testing::ReadLittleEndian32;
using kyv::testing::WriteLittleEndian32;

constexpr std::uint32_t kUnstampedType = 0x80000077;
constexpr std::uint32_t kStampedType = 0x00000077;

// Every candidate through the prefix CRCs, none checked directly.
constexpr ScanTuning kPrefixesOnly{0, 0};
constexpr std::size_t kEveryOffset = std::numeric_limits<std::size_t>::max();

// Seals `size` bytes of `image` at `offset` by hand, with zlib's CRC: size, type, stamps, the
// bytes between left as they are, the size copy.
void PlantSealed(Block& image, std::size_t offset, std::uint32_t size, std::uint32_t type) {
  WriteLittleEndian32(image, offset, size);
  WriteLittleEndian32(image, offset + 4, type);
  image.at(offset + 8) = std::byte{0x5E};
  image.at(offset + 28) = std::byte{0x01};
  WriteLittleEndian32(image, offset + size - 8, size);
  WriteLittleEndian32(image, offset + size - 4,
                      kyv::testing::ZlibCrc32(0, image.data() + offset, size - 4));
}

// The obvious scanner: the bounded IsStructureValid at every offset, and the trailer's size copy.
std::vector<FoundBlock> NaiveScan(const Block& image, std::size_t alignment) {
  std::vector<FoundBlock> found;
  for (std::size_t offset = 0; offset < image.size(); offset += alignment) {
    const auto* header = reinterpret_cast<const KyvHeader*>(image.data() + offset);
    if (!configuration::schema::IsStructureValid(header, image.size() - offset)) continue;
    const std::uint32_t size = ReadLittleEndian32(image, offset);
    if (ReadLittleEndian32(image, offset + size - 8) == size) found.push_back({offset, size});
  }
  return found;
}

std::vector<FoundBlock> Scan(const Block& image, std::size_t alignment, ScanTuning tuning = {}) {
  std::vector<FoundBlock> found;
  const std::size_t count = ScanForBlocks(
      image.data(), image.size(), {kEveryOffset, alignment},
      [](void* context, FoundBlock block) {
        static_cast<std::vector<FoundBlock>*>(context)->push_back(block);
        return true;
      },
      &found, tuning);
  EXPECT_EQ(count, found.size());
  return found;
}

std::string Describe(const std::vector<FoundBlock>& blocks) {
  std::string text;
  for (const FoundBlock& block : blocks) {
    text += std::to_string(block.offset) + ":" + std::to_string(block.size) + " ";
  }
  return text;
}

// Both ways of deciding a candidate, at every alignment asked for, against the obvious scanner.
void ExpectSameAsNaive(const Block& image, std::vector<std::size_t> alignments = {1, 2, 8, 24}) {
  for (const std::size_t alignment : alignments) {
    SCOPED_TRACE("alignment " + std::to_string(alignment));
    const std::string expected = Describe(NaiveScan(image, alignment));
    EXPECT_EQ(Describe(Scan(image, alignment)), expected);
    EXPECT_EQ(Describe(Scan(image, alignment, kPrefixesOnly)), expected);
  }
}

// Random images with blocks planted over each other: nested (a block resealed around another),
// overlapping (a later block overwrites part of an earlier one), damaged (a byte flipped), cut
// off by the end, stamped and unstamped.
TEST(ScanTest, PlantedBlocksInRandomBytesMatchTheObviousScanner) {
  std::mt19937 random(23);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t length = 256 + random() % 20000;
    Block image = RandomBytes(length, random);
    for (int plant = 0; plant < 12; ++plant) {
      const std::uint32_t size = 48 + 8 * static_cast<std::uint32_t>(random() % 600);
      if (size > length) continue;
      const std::size_t offset = random() % (length - size + 1);
      PlantSealed(image, offset, size, random() % 2 == 0 ? kUnstampedType : kStampedType);
      switch (random() % 4) {
        case 0:  // nested: an outer block resealed around this one
          if (offset >= 40 && offset + size + 8 <= length) {
            PlantSealed(image, offset - 40, size + 48, kUnstampedType);
          }
          break;
        case 1:  // damaged
          image[offset + random() % size] ^= std::byte{0x10};
          break;
        default:
          break;
      }
    }
    ExpectSameAsNaive(image);
  }
}

// Images whose every few bytes are a candidate, as crafted images make them, with valid blocks
// that share the pattern's sizes planted in them.
TEST(ScanTest, AdversarialPatternsMatchTheObviousScanner) {
  struct Pattern {
    const char* name;
    std::vector<std::uint32_t> words;
  };
  const Pattern patterns[] = {
      {"one size word repeated", {0x00001000}},
      {"a 48-byte unstamped header repeated", {48, 0x80000001}},
      {"two sizes interleaved", {0x00000400, 0x00000800}},
  };
  std::mt19937 random(7);
  for (const Pattern& pattern : patterns) {
    SCOPED_TRACE(pattern.name);
    Block image(24 * 1024);
    for (std::size_t i = 0; i + 4 <= image.size(); i += 4) {
      WriteLittleEndian32(image, i, pattern.words[(i / 4) % pattern.words.size()]);
    }
    ExpectSameAsNaive(image, {1, 4});
    for (int plant = 0; plant < 6; ++plant) {
      const std::uint32_t size = pattern.words[0] == 48 ? 48 : pattern.words[0];
      const std::size_t offset = 4 * (random() % ((image.size() - size) / 4));
      PlantSealed(image, offset, size, kUnstampedType);
    }
    ExpectSameAsNaive(image, {1, 4});
  }
}

TEST(ScanTest, FindsBlocksAtTheFirstAndTheLastOffsetButNotOneCutOff) {
  const struct Case {
    const char* name;
    std::size_t length;
    std::size_t offset;
    std::uint32_t size;
    std::size_t cutTo;  // the image's length after the block is planted
    bool found;
  } cases[] = {
      {"the whole image", 48, 0, 48, 48, true},
      {"at the first offset", 4096, 0, 1024, 4096, true},
      {"ending at the last byte", 4096, 4096 - 1024, 1024, 4096, true},
      {"the smallest, at the last offset", 4096, 4096 - 48, 48, 4096, true},
      {"at an odd offset", 4096, 1001, 2048, 4096, true},
      {"one byte cut off", 4096, 4096 - 1024, 1024, 4095, false},
      {"the trailer cut off", 4096, 4096 - 1024, 1024, 4096 - 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Block image(c.length, std::byte{0xFF});
    PlantSealed(image, c.offset, c.size, kUnstampedType);
    image.resize(c.cutTo);
    image.shrink_to_fit();
    for (const ScanTuning tuning : {ScanTuning{}, kPrefixesOnly}) {
      const std::vector<FoundBlock> found = Scan(image, 1, tuning);
      if (c.found) {
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].offset, c.offset);
        EXPECT_EQ(found[0].size, c.size);
      } else {
        EXPECT_TRUE(found.empty()) << Describe(found);
      }
    }
  }
}

// Large blocks past the direct budget, far apart and far beyond the stored prefixes' reach, and a
// block that takes the whole image around many small ones.
TEST(ScanTest, PrefixesServeLargeAndDistantBlocks) {
  std::mt19937 random(99);
  Block image = RandomBytes(3 << 20, random);
  for (std::size_t offset = 1 << 20; offset + 70000 < image.size(); offset += 99999) {
    PlantSealed(image, offset, 65536, kUnstampedType);
  }
  for (std::size_t offset = 5; offset + 48 < image.size(); offset += 77777) {
    PlantSealed(image, offset, 48, kUnstampedType);
  }
  PlantSealed(image, 0, static_cast<std::uint32_t>(image.size()), kUnstampedType);
  const std::string expected = Describe(NaiveScan(image, 1));
  EXPECT_EQ(Describe(Scan(image, 1)), expected);
  EXPECT_EQ(Describe(Scan(image, 1, kPrefixesOnly)), expected);
  EXPECT_EQ(Describe(Scan(image, 1, {48, 0})), expected);
}

TEST(ScanTest, TheVisitorEndsTheSearch) {
  Block image(4096, std::byte{0});
  for (std::size_t offset = 0; offset + 48 <= image.size(); offset += 512) {
    PlantSealed(image, offset, 48, kUnstampedType);
  }
  std::vector<std::size_t> offsets;
  const std::size_t count = configuration::schema::FindStructures(
      image.data(), image.size(), 1, [&](const configuration::schema::StructureLocation& location) {
        offsets.push_back(location.offset);
        return offsets.size() < 3;
      });
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 512, 1024}));
}

// Pieces of a long image, each searched with all the bytes after it, find what one search finds.
TEST(ScanTest, PiecesFindWhatTheWholeFinds) {
  std::mt19937 random(3);
  Block image = RandomBytes(200000, random);
  for (std::size_t offset = 0; offset + 3000 < image.size(); offset += 1999) {
    PlantSealed(image, offset, 48 + 8 * static_cast<std::uint32_t>(random() % 300), kUnstampedType);
  }
  PlantSealed(image, 4096 - 16, 40000, kUnstampedType);
  for (const std::size_t alignment : {std::size_t{1}, std::size_t{8}}) {
    SCOPED_TRACE("alignment " + std::to_string(alignment));
    const std::string whole = Describe(Scan(image, alignment));
    std::vector<FoundBlock> pieces;
    for (std::size_t first = 0; first < image.size(); first += 4096) {
      configuration::schema::FindStructures(
          image.data() + first, image.size() - first,
          configuration::schema::StructureSearch{4096, alignment},
          [&](const configuration::schema::StructureLocation& location) {
            pieces.push_back({first + location.offset, location.size});
            return true;
          });
    }
    EXPECT_EQ(Describe(pieces), whole);
  }
}

struct CCollected {
  std::vector<std::size_t> offsets;
  int stopAfter;
};

int KYV_CALL CollectInC(void* context, size_t offset, uint32_t size) {
  auto& collected = *static_cast<CCollected*>(context);
  collected.offsets.push_back(offset + size);
  return static_cast<int>(collected.offsets.size()) < collected.stopAfter ? 1 : 0;
}

TEST(ScanTest, TheCInterfaceReportsCountsAndMisuse) {
  Block image(1024, std::byte{0xAA});
  PlantSealed(image, 8, 96, kUnstampedType);
  PlantSealed(image, 500, 48, kUnstampedType);
  CCollected collected{{}, 10};
  std::size_t found = 99;
  kyv_error error{"untouched", 1};
  EXPECT_EQ(
      kyv_find_structures(image.data(), image.size(), 4, CollectInC, &collected, &found, &error),
      KYV_OK);
  EXPECT_EQ(found, 2u);
  EXPECT_EQ(collected.offsets, (std::vector<std::size_t>{104, 548}));
  EXPECT_EQ(error.message, nullptr);

  collected = {{}, 1};
  EXPECT_EQ(
      kyv_find_structures(image.data(), image.size(), 0, CollectInC, &collected, &found, nullptr),
      KYV_OK);
  EXPECT_EQ(found, 1u);

  EXPECT_EQ(kyv_find_structures(nullptr, 0, 1, CollectInC, &collected, &found, &error), KYV_OK);
  EXPECT_EQ(found, 0u);
  EXPECT_EQ(kyv_find_structures(nullptr, 10, 1, CollectInC, &collected, &found, &error),
            KYV_MISUSE);
  EXPECT_STREQ(error.message, "Invalid parameters: nullptr.");
  EXPECT_EQ(kyv_find_structures(image.data(), image.size(), 1, nullptr, nullptr, &found, &error),
            KYV_MISUSE);
}

}  // namespace
}  // namespace kyv::schema
