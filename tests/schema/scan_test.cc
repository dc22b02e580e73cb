#include "schema/scan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "KyvStructureTools.h"
#include "support/blocks.h"
#include "support/guarded_pages.h"
#include "support/random_bytes.h"
#include "support/zlib_crc.h"

namespace kyv::schema {
namespace {

using kyv::testing::Block;
using kyv::testing::RandomBytes;
using kyv::testing::ReadLittleEndian32;
using kyv::testing::WriteLittleEndian32;

// The top bit exempts a block from the stamp checks. With it clear, as in kStampedType, zero
// stamps would make the block invalid, so PlantSealed writes nonzero stamp bytes for both.
constexpr std::uint32_t kUnstampedType = 0x80000077;
constexpr std::uint32_t kStampedType = 0x00000077;

// Every candidate through the prefix CRCs, none checked directly.
constexpr ScanTuning kPrefixesOnly{0, 0, 0};
// As a limit on the offsets searched this exceeds the size of any image, so the image's end is
// what stops the scan.
constexpr std::size_t kEveryOffset = std::numeric_limits<std::size_t>::max();

void Store32(std::byte* at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) at[i] = std::byte(value >> (8 * i));
}

// Seals `size` bytes of `image` at `offset` by hand, with zlib's CRC: size, type, stamps, the
// bytes between left as they are, the size copy.
void PlantSealedAt(std::byte* image, std::size_t offset, std::uint32_t size, std::uint32_t type,
                   std::uint32_t sizeCopy) {
  std::byte* block = image + offset;
  Store32(block, size);
  Store32(block + 4, type);
  block[8] = std::byte{0x5E};
  block[28] = std::byte{0x01};
  Store32(block + size - 8, sizeCopy);
  Store32(block + size - 4, kyv::testing::ZlibCrc32(0, block, size - 4));
}

void PlantSealed(Block& image, std::size_t offset, std::uint32_t size, std::uint32_t type) {
  if (offset + size > image.size()) throw std::out_of_range("a block planted past the image");
  PlantSealedAt(image.data(), offset, size, type, size);
}

// The obvious scanner: the trailer's size copy and the bounded IsStructureValid at every offset
// (the copy first, so that images of many candidates stay quick).
std::vector<FoundBlock> NaiveScan(const Block& image, std::size_t alignment) {
  std::vector<FoundBlock> found;
  for (std::size_t offset = 0; offset + 48 <= image.size(); offset += alignment) {
    const std::uint32_t size = ReadLittleEndian32(image, offset);
    if (size < 48 || size > image.size() - offset) continue;
    if (ReadLittleEndian32(image, offset + size - 8) != size) continue;
    const auto* header = reinterpret_cast<const KyvHeader*>(image.data() + offset);
    if (configuration::schema::IsStructureValid(header, image.size() - offset)) {
      found.push_back({offset, size});
    }
  }
  return found;
}

std::vector<FoundBlock> Scan(const std::byte* image, std::size_t length, std::size_t alignment,
                             ScanTuning tuning = {}) {
  std::vector<FoundBlock> found;
  const std::size_t count = ScanForBlocks(
      image, length, {kEveryOffset, alignment},
      [](void* context, FoundBlock block) {
        static_cast<std::vector<FoundBlock>*>(context)->push_back(block);
        return true;
      },
      &found, tuning);
  EXPECT_EQ(count, found.size());
  return found;
}

std::vector<FoundBlock> Scan(const Block& image, std::size_t alignment, ScanTuning tuning = {}) {
  return Scan(image.data(), image.size(), alignment, tuning);
}

// Turns a list into text such as "8:96 500:48 ", so that one string comparison covers offsets,
// sizes, order and count, and a failure prints both lists.
std::string Describe(const std::vector<FoundBlock>& blocks) {
  std::string text;
  for (const FoundBlock& block : blocks) {
    text += std::to_string(block.offset) + ":" + std::to_string(block.size) + " ";
  }
  return text;
}

// Both ways of deciding a candidate, at every alignment asked for, against the obvious scanner.
void ExpectSameAsNaive(const Block& image, std::vector<std::size_t> alignments = {1, 2, 8, 24}) {
  // The default alignment 24 is no power of two, so the scanner must step from the image's start;
  // masking low bits would give other offsets.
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
      // Sizes run from 48 to 4840 in steps of 8.
      const std::uint32_t size = 48 + 8 * static_cast<std::uint32_t>(random() % 600);
      // Without this check length - size + 1 would wrap around in unsigned arithmetic, for example
      // with length 256 and size 4840.
      if (size > length) continue;
      const std::size_t offset = random() % (length - size + 1);
      PlantSealed(image, offset, size, random() % 2 == 0 ? kUnstampedType : kStampedType);
      switch (random() % 4) {
        case 0:  // nested: an outer block resealed around this one
          // The outer block adds a 40-byte header before the inner one and an 8-byte trailer after
          // it. An inner block of 56 bytes at 100 gets an outer one of 104 bytes at 60, whose
          // trailer starts at 156, so the inner bytes stay intact and both are valid.
          if (offset >= 40 && offset + size + 8 <= length) {
            PlantSealed(image, offset - 40, size + 48, kUnstampedType);
          }
          break;
        case 1:  // damaged
          // XOR with a nonzero value is sure to change the byte, where storing a fixed value might
          // not.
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
  // The patterns repeat within 8 bytes and their sizes are multiples of 8, so a candidate that
  // fits also finds a matching size copy at offset + size - 8. With {48, 0x80000001} the word at
  // 40 is 48 again, which leaves the CRC to refuse it.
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
      // Offsets are multiples of 4, so the search at alignment 4 can meet the planted blocks too.
      // For size 4096 the largest offset is 20476, and that block ends at 24572 of 24576.
      const std::size_t offset = 4 * (random() % ((image.size() - size) / 4));
      PlantSealed(image, offset, size, kUnstampedType);
    }
    ExpectSameAsNaive(image, {1, 4});
  }
}

// Random bytes whose every eighth offset states a size that fits, up to `largest`: candidates
// whose trailers lie anywhere ahead and almost never match, which the scan reads in batches.
void FillFittingSizes(Block& image, std::size_t from, std::size_t to, std::uint32_t largest,
                      std::mt19937& random) {
  for (std::size_t i = from; i + 8 <= to; i += 8) {
    WriteLittleEndian32(image, i,
                        48 + 8 * static_cast<std::uint32_t>(random() % (largest / 8 - 6)));
    WriteLittleEndian32(image, i + 4, static_cast<std::uint32_t>(random()));
  }
}

// Regions whose trailers match (a 48-byte header repeated, read as they are filtered) between
// regions whose trailers do not (read in batches in order of where they lie), with blocks planted
// in both and across them: the same blocks as the obvious scanner, in order, however the
// trailers are read, with batches of one chunk and of all the image's candidates, and a visitor
// that stops in a batch ends the search there. Candidates that share a trailer find one block.
TEST(ScanTest, TrailersReadInBatchesMatchTheObviousScanner) {
  std::mt19937 random(28);
  constexpr std::size_t kRegion = 512 * 1024;
  Block image(7 * kRegion);
  for (std::size_t region = 0; region < 7; ++region) {
    const std::size_t from = region * kRegion;
    if (region == 2 || region == 3 || region == 5) {
      // Type 0xFFFFFFFF: no offset but those of the headers states a size that fits.
      for (std::size_t i = from; i < from + kRegion; i += 8) {
        WriteLittleEndian32(image, i, 48);
        WriteLittleEndian32(image, i + 4, 0xFFFFFFFF);
      }
    } else {
      FillFittingSizes(image, from, from + kRegion, region < 4 ? 1u << 20 : 1u << 12, random);
    }
  }
  for (int plant = 0; plant < 300; ++plant) {
    const std::uint32_t size = 48 + 8 * static_cast<std::uint32_t>(random() % 4000);
    PlantSealed(image, random() % (image.size() - size), size,
                plant % 2 == 0 ? kUnstampedType : kStampedType);
  }
  // Blocks in the first regions, at 8 past a multiple of 16, with a candidate 24 bytes in whose
  // trailer is the block's: two candidates read one trailer, which names the block once, and at
  // alignment 16 only the candidate inside is looked at.
  for (int plant = 0; plant < 20; ++plant) {
    constexpr std::uint32_t kSize = 4096;
    const std::size_t offset = random() % (2 * kRegion - kSize) / 16 * 16 + 8;
    WriteLittleEndian32(image, offset + 24, kSize - 24);
    WriteLittleEndian32(image, offset + 28, kUnstampedType);
    PlantSealed(image, offset, kSize, kUnstampedType);
  }
  ScanTuning oneChunk;
  oneChunk.trailerBatch = 0;
  ScanTuning oneChunkPrefixesOnly = kPrefixesOnly;
  oneChunkPrefixesOnly.trailerBatch = 0;
  // A batch as large as the image's candidates.
  ScanTuning wholeImage;
  wholeImage.batchImageBytes = 1;
  for (const std::size_t alignment : {std::size_t{1}, std::size_t{8}, std::size_t{16}}) {
    SCOPED_TRACE("alignment " + std::to_string(alignment));
    const std::vector<FoundBlock> naive = NaiveScan(image, alignment);
    ASSERT_GE(naive.size(), alignment == 1 ? 100u : 4u);
    const std::string expected = Describe(naive);
    for (const ScanTuning& tuning :
         {ScanTuning{}, kPrefixesOnly, oneChunk, oneChunkPrefixesOnly, wholeImage}) {
      ScanWork work;
      ScanTuning counted = tuning;
      counted.work = &work;
      EXPECT_EQ(Describe(Scan(image, alignment, counted)), expected);
      EXPECT_EQ(work.trailerSeeksBack, 0u);
      // One batch takes the whole image, the matching regions too: the way is chosen per batch.
      if (tuning.batchImageBytes == 1) {
        EXPECT_EQ(work.trailerBatches, 1u);
        continue;
      }
      EXPECT_GE(work.trailerBatches, 20u);
      EXPECT_GT(work.batchedTrailerReads, work.trailerReads / 4) << "few trailers batched";
      EXPECT_LT(work.batchedTrailerReads, work.trailerReads * 3 / 4) << "few read as filtered";
    }
    for (const std::size_t stopAfter : {naive.size() / 3, naive.size() - 1}) {
      struct Calls {
        std::vector<FoundBlock> found;
        std::size_t stopAfter;
      } calls{{}, stopAfter};
      const std::size_t count = ScanForBlocks(
          image.data(), image.size(), {kEveryOffset, alignment},
          [](void* context, FoundBlock block) {
            auto& seen = *static_cast<Calls*>(context);
            seen.found.push_back(block);
            return seen.found.size() < seen.stopAfter;
          },
          &calls, oneChunk);
      EXPECT_EQ(count, stopAfter);
      EXPECT_EQ(Describe(calls.found),
                Describe({naive.begin(), naive.begin() + static_cast<std::ptrdiff_t>(stopAfter)}));
    }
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
    // Untouched bytes read as a size of 0xFFFFFFFF, far more than the image holds, so the fill
    // adds no block of its own.
    Block image(c.length, std::byte{0xFF});
    PlantSealed(image, c.offset, c.size, kUnstampedType);
    image.resize(c.cutTo);
    // Asks for storage no longer than the image, so that a memory checker can notice a read past
    // the cut.
    image.shrink_to_fit();
    for (const ScanTuning tuning : {ScanTuning{}, kPrefixesOnly}) {
      const std::vector<FoundBlock> found = Scan(image, 1, tuning);
      if (c.found) {
        // ASSERT stops the test here, since found[0] must not be read from an empty list.
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].offset, c.offset);
        EXPECT_EQ(found[0].size, c.size);
      } else {
        EXPECT_TRUE(found.empty()) << Describe(found);
      }
    }
  }
}

// Offsets and ends at the edges of size_t and of the scan's chunks of 16 Ki offsets, on images
// that end where a page that cannot be read begins and on images that begin where one ends: a
// read past the image or before it faults, and an offset rounded up past 2^64 - 1 would wrap to
// one the alignment excludes.
TEST(ScanTest, EveryAlignmentAndLengthStaysInsideTheImage) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  constexpr std::size_t kHalf = kMax / 2 + 1;
  constexpr std::size_t kChunk = 16384;
  constexpr std::uint32_t kMiB = 1u << 20;
  struct Planted {
    std::size_t offset;
    std::uint32_t size;
  };
  const struct Case {
    const char* name;
    std::size_t length;
    std::size_t alignment;
    std::vector<Planted> blocks;
    std::vector<std::size_t> found;
  } cases[] = {
      {"length 0", 0, 1, {}, {}},
      {"length 47", 47, 1, {}, {}},
      {"length 48, one block", 48, 1, {{0, 48}}, {0}},
      {"length 48, alignment 2^64 - 1", 48, kMax, {{0, 48}}, {0}},
      {"length 48, alignment 2^63", 48, kHalf, {{0, 48}}, {0}},
      {"alignment 2^64 - 1 looks at offset 0 only", 65536 + 48, kMax, {{0, 48}, {65536, 48}}, {0}},
      {"alignment 2^64 - 1, zeros up to the guard", 16432, kMax, {}, {}},
      {"alignment 2^64 - 16384, the second chunk's first offset",
       3 * kChunk,
       kMax - kChunk + 1,
       {{0, 48}, {kChunk, 48}, {2 * kChunk, 48}},
       {0}},
      {"alignment 2^63", 3 * kChunk, kHalf, {{0, 48}, {kChunk, 48}}, {0}},
      {"16 Ki - 1 offsets, a block at the last",
       kChunk - 1 + 47,
       1,
       {{kChunk - 2, 48}},
       {kChunk - 2}},
      {"16 Ki offsets, a block at the last", kChunk + 47, 1, {{kChunk - 1, 48}}, {kChunk - 1}},
      {"16 Ki + 1 offsets, a block at the first and the last",
       kChunk + 1 + 47,
       1,
       {{0, 48}, {kChunk, 48}},
       {0, kChunk}},
      {"16 Ki + 1 offsets, alignment 8", kChunk + 1 + 47, 8, {{kChunk, 48}}, {kChunk}},
      {"alignment 24, 20,000 zero bytes", 20000, 24, {}, {}},
      {"alignment 24 past the first chunk: multiples of 24 only",
       40000,
       24,
       {{24, 48}, {16392, 48}, {18004, 48}, {24000, 96}, {30001, 48}},
       {24, 16392, 24000}},
      {"one 2 MiB block, the whole image", 2 * kMiB, 1, {{0, 2 * kMiB}}, {0}},
      {"one 16 MiB block, the whole image", 16 * kMiB, 1, {{0, 16 * kMiB}}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto edge :
         {kyv::testing::GuardedEdge::kAfterTheEnd, kyv::testing::GuardedEdge::kBeforeTheStart}) {
      kyv::testing::GuardedBytes image(c.length, edge);
      for (const Planted& block : c.blocks) {
        PlantSealedAt(image.data(), block.offset, block.size, kUnstampedType, block.size);
      }
      for (const ScanTuning tuning : {ScanTuning{}, kPrefixesOnly}) {
        std::vector<std::size_t> offsets;
        for (const FoundBlock& block : Scan(image.data(), c.length, c.alignment, tuning)) {
          offsets.push_back(block.offset);
        }
        EXPECT_EQ(offsets, c.found);
      }
    }
  }
}

// The scan reports only blocks whose trailer repeats their size; the validation does not compare
// the copy, so a block whose CRC holds over another copy is valid at its offset all the same.
TEST(ScanTest, ABlockWhoseSizeCopyDiffersIsValidButNotFound) {
  Block image(4096, std::byte{0xFF});
  PlantSealedAt(image.data(), 1000, 512, kUnstampedType, 520);
  EXPECT_TRUE(configuration::schema::IsStructureValid(
      reinterpret_cast<const KyvHeader*>(image.data() + 1000), image.size() - 1000));
  EXPECT_TRUE(Scan(image, 1).empty());
  EXPECT_TRUE(Scan(image, 1, kPrefixesOnly).empty());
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
  EXPECT_EQ(Describe(Scan(image, 1, {48, 0, 0})), expected);
}

// A visitor that answers "stop" is called no more, whether the blocks left lie in its chunk of
// offsets or in later ones, through each interface.
TEST(ScanTest, TheVisitorEndsTheSearch) {
  Block image(100000, std::byte{0});
  std::vector<std::size_t> planted;
  for (std::size_t offset = 0; offset + 48 <= image.size(); offset += offset < 1024 ? 512 : 9000) {
    PlantSealed(image, offset, 48, kUnstampedType);
    planted.push_back(offset);
  }
  for (const std::size_t stopAfter : {std::size_t{1}, std::size_t{3}, std::size_t{5}}) {
    SCOPED_TRACE("stop after " + std::to_string(stopAfter));
    const std::vector<std::size_t> expected(
        planted.begin(), planted.begin() + static_cast<std::ptrdiff_t>(stopAfter));
    std::vector<std::size_t> offsets;
    const std::size_t count = configuration::schema::FindStructures(
        image.data(), image.size(), 1,
        [&](const configuration::schema::StructureLocation& location) {
          offsets.push_back(location.offset);
          return offsets.size() < stopAfter;
        });
    EXPECT_EQ(count, stopAfter);
    EXPECT_EQ(offsets, expected);

    struct Calls {
      std::vector<std::size_t> offsets;
      std::size_t stopAfter;
    } calls{{}, stopAfter};
    const std::size_t internal = ScanForBlocks(
        image.data(), image.size(), {kEveryOffset, 1},
        [](void* context, FoundBlock block) {
          auto& seen = *static_cast<Calls*>(context);
          seen.offsets.push_back(block.offset);
          return seen.offsets.size() < seen.stopAfter;
        },
        &calls, kPrefixesOnly);
    EXPECT_EQ(internal, stopAfter);
    EXPECT_EQ(calls.offsets, expected);
  }
}

// Pieces of a long image, each searched with all the bytes after it, find what one search finds.
TEST(ScanTest, PiecesFindWhatTheWholeFinds) {
  std::mt19937 random(3);
  Block image = RandomBytes(200000, random);
  for (std::size_t offset = 0; offset + 3000 < image.size(); offset += 1999) {
    // Sizes reach 2440 while blocks start 1999 bytes apart, so a long block can be damaged by the
    // next one.
    PlantSealed(image, offset, 48 + 8 * static_cast<std::uint32_t>(random() % 300), kUnstampedType);
  }
  // Starts at 4080, 16 bytes before the second piece, so even its header crosses the edge and its
  // end lies many pieces on. Only the first piece may report it.
  PlantSealed(image, 4096 - 16, 40000, kUnstampedType);
  for (const std::size_t alignment : {std::size_t{1}, std::size_t{8}}) {
    SCOPED_TRACE("alignment " + std::to_string(alignment));
    const std::string whole = Describe(Scan(image, alignment));
    std::vector<FoundBlock> pieces;
    // A piece limits where blocks may start, not where they end, so a block is reported once. The
    // step of 4096 is a multiple of both alignments, which keeps the offsets tried the same as in
    // the whole image.
    for (std::size_t first = 0; first < image.size(); first += 4096) {
      configuration::schema::FindStructures(
          image.data() + first, image.size() - first,
          configuration::schema::StructureSearch{4096, alignment},
          [&](const configuration::schema::StructureLocation& location) {
            // Locations count from the piece's start, so the piece's own offset is added back.
            pieces.push_back({first + location.offset, location.size});
            return true;
          });
    }
    EXPECT_EQ(Describe(pieces), whole);
  }
}

// The families of images that cost the scan most: the patterns that crafted images repeat, sizes
// that a hashed cache would crowd into one slot, a candidate at every eighth offset whose size is
// nearly the image's length, random bytes with and without blocks.
enum class Family {
  kRandom,
  kRandomWithBlocks,
  kWord00100000,
  kShortHeader,
  kWord00000100,
  kHeaderEvery64,
  kSizesSharingASlot,
  kNearTheLength,
  kFittingSizes,
};

struct NamedFamily {
  Family family;
  const char* name;
  bool fewSizes;  // fewer than 64 sizes among its candidates
};

constexpr NamedFamily kFamilies[] = {
    {Family::kRandom, "random bytes", false},
    {Family::kRandomWithBlocks, "random bytes with blocks", false},
    {Family::kWord00100000, "word 0x00100000 repeated", true},
    {Family::kShortHeader, "{48, 0x80000001} repeated", true},
    {Family::kWord00000100, "word 0x00000100 repeated (256-byte candidates)", true},
    {Family::kHeaderEvery64, "random, a header every 64 bytes", false},
    {Family::kSizesSharingASlot, "sizes sharing a hash slot", true},
    {Family::kNearTheLength, "a candidate every 8 bytes, sizes near the length", false},
    {Family::kFittingSizes, "random sizes that fit at every eighth offset", false},
};

// `count` sizes that give a candidate at every eighth offset when they take the 8-byte slots in
// turn (each is 8 more than a multiple of 8 * count, so that its trailer copy lands on a slot of
// its own size) and whose products with 2^32 / phi, the usual hash, agree in their top 8 bits.
std::vector<std::uint32_t> SizesSharingASlot(std::size_t count, std::uint32_t largest) {
  std::vector<std::uint32_t> sizes;
  const std::uint32_t step = 8 * static_cast<std::uint32_t>(count);
  std::uint32_t wanted = 0;
  for (std::uint32_t size = 8 + step * 40; size <= largest && sizes.size() < count; size += step) {
    const std::uint32_t top = (size * 2654435769u) >> 24;
    if (sizes.empty()) wanted = top;
    if (top == wanted) sizes.push_back(size);
  }
  return sizes;
}

Block FamilyImage(Family family, std::size_t length) {
  std::mt19937 random(static_cast<std::uint32_t>(length));
  Block image(length);
  auto words = [&](std::initializer_list<std::uint32_t> pattern) {
    const std::vector<std::uint32_t> w(pattern);
    for (std::size_t i = 0; i + 4 <= length; i += 4)
      WriteLittleEndian32(image, i, w[(i / 4) % w.size()]);
  };
  switch (family) {
    case Family::kRandom:
      image = RandomBytes(length, random);
      break;
    case Family::kRandomWithBlocks:
      image = RandomBytes(length, random);
      for (int i = 0; i < 200; ++i) {
        const auto size = static_cast<std::uint32_t>(48 + 8 * (random() % 8000));
        PlantSealed(image, random() % (length - size), size, kUnstampedType);
      }
      break;
    case Family::kWord00100000:
      words({0x00100000});
      break;
    case Family::kShortHeader:
      words({48, 0x80000001});
      break;
    case Family::kWord00000100:
      words({0x00000100});
      break;
    case Family::kHeaderEvery64:
      image = RandomBytes(length, random);
      for (std::size_t offset = 0; offset + 65536 <= length; offset += 64) {
        const auto size = static_cast<std::uint32_t>(48 + 8 * (random() % (65536 / 8 - 5)));
        WriteLittleEndian32(image, offset, size);
        WriteLittleEndian32(image, offset + 4, kUnstampedType);
        WriteLittleEndian32(image, offset + size - 8, size);
      }
      break;
    case Family::kSizesSharingASlot: {
      const std::vector<std::uint32_t> sizes = SizesSharingASlot(6, 1u << 16);
      EXPECT_EQ(sizes.size(), 6u);
      for (std::size_t slot = 0; slot + 8 <= length; slot += 8) {
        WriteLittleEndian32(image, slot, sizes[(slot / 8) % sizes.size()]);
        WriteLittleEndian32(image, slot + 4, kUnstampedType);
      }
      break;
    }
    case Family::kNearTheLength:
      // The candidate at 8k has the size length - 8 - 16k: its trailer lies at length - 16 - 8k,
      // the trailers descending as the headers ascend, until they meet half way.
      for (std::size_t k = 0; 16 * k + 16 < length; ++k) {
        const auto size = static_cast<std::uint32_t>(length - 8 - 16 * k);
        WriteLittleEndian32(image, 8 * k, size);
        WriteLittleEndian32(image, 8 * k + 4, kUnstampedType);
        WriteLittleEndian32(image, 8 * k + size - 8, size);
      }
      break;
    case Family::kFittingSizes:
      image = RandomBytes(length, random);
      FillFittingSizes(image, 0, length, static_cast<std::uint32_t>(length / 2), random);
      break;
  }
  return image;
}

// The work of one search of the `length` bytes at `image`, over `scope`.
ScanWork WorkOf(const std::byte* image, std::size_t length, ScanScope scope,
                ScanTuning tuning = {}) {
  ScanWork work;
  tuning.work = &work;
  ScanForBlocks(
      image, length, scope, [](void*, FoundBlock) { return true; }, nullptr, tuning);
  return work;
}

ScanWork WorkOf(const Block& image) {
  return WorkOf(image.data(), image.size(), {kEveryOffset, 1});
}

// The work the scan counts is within a constant of the image's length for every family, at two
// lengths: a candidate decided by a CRC over its whole block, a prefix recomputed from the start,
// or a size that evicts another at every candidate breaks one of the bounds.
TEST(ScanWorkTest, WorkIsLinearInTheLengthWhateverTheBytes) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  constexpr std::size_t kSmall = 512 * 1024;
  constexpr std::size_t kLarge = 4 * kSmall;
  for (const NamedFamily& named : kFamilies) {
    SCOPED_TRACE(named.name);
    for (const std::size_t length : {kSmall, kLarge}) {
      const ScanWork work = WorkOf(FamilyImage(named.family, length));
      const double bytes = static_cast<double>(length);
      std::printf(
          "%s, %zu KiB, per byte: %.2f CRC bytes, %.3f multiplications, %.3f trailer "
          "reads, %.3f candidates\n",
          named.name, length / 1024, static_cast<double>(work.crcBytes) / bytes,
          static_cast<double>(work.multiplications) / bytes,
          static_cast<double>(work.trailerReads) / bytes,
          static_cast<double>(work.candidates) / bytes);
      EXPECT_LE(work.trailerReads, length);
      EXPECT_LE(work.candidates, work.trailerReads);
      // Batched trailers are read in order of where they lie.
      EXPECT_EQ(work.trailerSeeksBack, 0u);
      if (named.family == Family::kFittingSizes) {
        EXPECT_GE(work.trailerBatches, 1u);
      }
      // At most 256 bytes of CRC for each candidate, directly or at its two ends; the direct
      // checks of larger blocks within twice the image plus 1 MiB; each stored prefix once.
      EXPECT_LE(work.crcBytes, 256 * work.candidates + 3 * std::uint64_t{length} + kMiB);
      EXPECT_LE(work.crcBytes, 96 * std::uint64_t{length} + kMiB);
      // One multiplication a candidate, three for a size that takes a slot, 32 for a table.
      EXPECT_LE(work.multiplications, 4 * work.candidates + 32 * (work.candidates / 512 + 64));
      if (named.fewSizes) {
        // Fewer than 64 sizes recur: none evicts another.
        EXPECT_LE(work.multiplications, work.candidates + 64 * 35);
      }
    }
  }
}

// Searched in pieces, as the tool and Python search, each piece with all the bytes after it: a
// piece works on its own offsets and on the bytes its candidates span, not on everything after
// it. With the direct checks off, each piece stores prefixes from its first offset to the
// farthest end its candidates need, at most its own length plus the largest block (64 KiB in these
// families); a piece that took prefixes over the rest of the image would do the work of half the
// image every piece.
TEST(ScanWorkTest, PiecesWorkOnTheirOwnSpan) {
  constexpr std::size_t kLength = 1 << 20;
  constexpr std::size_t kPiece = 1 << 16;
  constexpr std::uint64_t kLargestBlock = 1 << 16;
  for (const Family family : {Family::kRandom, Family::kRandomWithBlocks, Family::kHeaderEvery64}) {
    const Block image = FamilyImage(family, kLength);
    ScanWork total;
    for (std::size_t first = 0; first < kLength; first += kPiece) {
      const ScanWork work =
          WorkOf(image.data() + first, kLength - first, {kPiece, 1}, kPrefixesOnly);
      total.crcBytes += work.crcBytes;
      total.candidates += work.candidates;
      total.trailerReads += work.trailerReads;
    }
    SCOPED_TRACE(std::to_string(total.crcBytes) + " CRC bytes, " +
                 std::to_string(total.candidates) + " candidates");
    EXPECT_LE(total.trailerReads, kLength);
    // Under 64 bytes at each end of a candidate, beside the stored prefixes.
    EXPECT_LE(total.crcBytes,
              128 * total.candidates + kLength + (kLength / kPiece) * (kLargestBlock + 64));
  }
}

struct CCollected {
  std::vector<std::size_t> offsets;
  int stopAfter;
};

int KYV_CALL CollectInC(void* context, size_t offset, uint32_t size) {
  auto& collected = *static_cast<CCollected*>(context);
  // Stores the end of the block, so one number checks both arguments: 8 + 96 gives 104 and 500 +
  // 48 gives 548.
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

  found = 99;
  EXPECT_EQ(kyv_find_structures(nullptr, 0, 1, CollectInC, &collected, &found, &error), KYV_OK);
  EXPECT_EQ(found, 0u);
  found = 99;
  EXPECT_EQ(kyv_find_structures(nullptr, 10, 1, CollectInC, &collected, &found, &error),
            KYV_MISUSE);
  EXPECT_EQ(found, 0u);
  EXPECT_STREQ(error.message, "Invalid parameters: nullptr.");
  found = 99;
  EXPECT_EQ(kyv_find_structures(image.data(), image.size(), 1, nullptr, nullptr, &found, &error),
            KYV_MISUSE);
  EXPECT_EQ(found, 0u);

  // The C++ search of no bytes finds nothing, and calls nothing.
  EXPECT_EQ(configuration::schema::FindStructures(
                nullptr, 0, 1,
                [](const configuration::schema::StructureLocation&) -> bool {
                  ADD_FAILURE() << "called for no bytes";
                  return true;
                }),
            0u);
}

// The C++ search refuses a null visitor as misuse, and lets what its visitor throws through
// unchanged: the search ends at that block.
TEST(ScanTest, TheCppInterfaceRefusesANullVisitorAndPassesOnWhatItThrows) {
  Block image(1024, std::byte{0xAA});
  PlantSealed(image, 8, 96, kUnstampedType);
  PlantSealed(image, 500, 48, kUnstampedType);
  PlantSealed(image, 700, 48, kUnstampedType);
  for (const std::size_t length : {std::size_t{0}, image.size()}) {
    try {
      configuration::schema::FindStructures(image.data(), length, 1, nullptr, nullptr);
      ADD_FAILURE() << "a null visitor was accepted for " << length << " bytes";
    } catch (const configuration::schema::Exception& refused) {
      EXPECT_STREQ(refused.what(), "Invalid parameters: nullptr.");
    }
  }
  std::vector<std::size_t> calls;
  const auto visit = [&](const configuration::schema::StructureLocation& location) -> bool {
    calls.push_back(location.offset);
    if (location.offset == 500) throw std::runtime_error("the visitor's own");
    return true;
  };
  try {
    configuration::schema::FindStructures(image.data(), image.size(), 1, visit);
    ADD_FAILURE() << "the visitor's exception was lost";
  } catch (const std::runtime_error& thrown) {
    EXPECT_STREQ(thrown.what(), "the visitor's own");
  }
  EXPECT_EQ(calls, (std::vector<std::size_t>{8, 500}));
}

// What a C visitor throws ends the search with a status of its own, not the library's misuse, and
// not the process: the blocks reported are counted, the one whose call threw included.
TEST(ScanTest, AnExceptionFromACVisitorIsItsOwnStatus) {
  Block image(1024, std::byte{0xAA});
  PlantSealed(image, 8, 96, kUnstampedType);
  PlantSealed(image, 500, 48, kUnstampedType);
  const kyv_structure_visitor throwers[] = {
      [](void*, size_t offset, uint32_t) -> int {
        if (offset == 500) throw std::runtime_error("the visitor's own");
        return 1;
      },
      [](void*, size_t offset, uint32_t) -> int {
        if (offset == 500) throw configuration::schema::Exception("looks like misuse", 7);
        return 1;
      },
      [](void*, size_t offset, uint32_t) -> int {
        if (offset == 500) throw 42;
        return 1;
      },
  };
  for (const kyv_structure_visitor visit : throwers) {
    std::size_t found = 99;
    kyv_error error{nullptr, 1};
    EXPECT_EQ(kyv_find_structures(image.data(), image.size(), 1, visit, nullptr, &found, &error),
              KYV_VISITOR_FAILED);
    EXPECT_EQ(found, 2u);
    EXPECT_STREQ(error.message, "The visitor threw an exception.");
    EXPECT_EQ(error.code, 0);
  }
}

}  // namespace
}  // namespace kyv::schema
