/*
 * Checks what the tool reports about a file that should hold exactly one block. Test bytes go into
 * a memory file, which InputFile opens by path and ExamineBlockFile turns into BlockFacts at a
 * chosen depth. The expected reasons follow a fixed order: the file's length is judged against 48
 * and the size field first, and only an exact fit reaches the library's own rules. The last test
 * shrinks a file after it is opened, to show which reads a verdict needs.
 */
#include "block_file.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "support/blocks.h"

namespace kyv::kyvstruct {
namespace {

using kyv::testing::Block;
using kyv::testing::ReadLittleEndian32;
using kyv::testing::SealedByHand;
using kyv::testing::WriteLittleEndian32;
using kyv::testing::ZlibCrc;

// Works on its own copy. Growing appends zero bytes, and shrinking may cut the trailer off.
Block Resized(Block block, std::size_t length) {
  block.resize(length);
  return block;
}

// The CRC is not taken again, so changing a byte it covers leaves the stored one stale.
Block WithByte(Block block, std::size_t offset, std::uint8_t value) {
  block.at(offset) = std::byte{value};
  return block;
}

// Bytes in an anonymous memory file, read back by path as the tool reads its files.
class MemoryFile {
 public:
  // The file has no name in any directory and is reached through the descriptor's entry in /proc,
  // so this object must live until the path has been opened. Opening that path starts reading at
  // byte 0, wherever the write left its own position.
  explicit MemoryFile(const Block& contents)
      : descriptor_(::memfd_create("kyvstruct-test", 0)),
        path_("/proc/self/fd/" + std::to_string(descriptor_)) {
    // A constructor cannot use ASSERT, which returns from the function, so a failure is recorded
    // and the test goes on.
    EXPECT_GE(descriptor_, 0);
    const auto written = ::write(descriptor_, contents.data(), contents.size());
    EXPECT_EQ(written, static_cast<ssize_t>(contents.size()));
  }
  // A copy would close the same descriptor a second time.
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { ::close(descriptor_); }
  const std::string& path() const { return path_; }
  // Acts on the file itself, so a reader that already has it open sees the new length.
  void Truncate(off_t length) const { EXPECT_EQ(::ftruncate(descriptor_, length), 0); }

 private:
  // Must stay declared before path_, whose initializer reads it: members are initialized in order
  // of declaration.
  int descriptor_;
  std::string path_;
};

BlockFacts ExamineBytes(const Block& contents, Depth depth = Depth::kEverything,
                        std::size_t chunkLength = kChunkLength) {
  // Held in a named variable so that the descriptor stays open until the examination is over.
  const MemoryFile file(contents);
  return ExamineBlockFile(InputFile(file.path()), depth, chunkLength);
}

TEST(BlockFileTest, VerdictAndReason) {
  struct Case {
    std::string name;
    Block contents;
    bool holdsOneBlock;
    std::string reason;  // empty: valid
  };
  // The 48-byte file whose size field says 40 is reported as too long, not as having a bad size,
  // because the length comparison comes first. The changed payload byte was 100, or 0x64, before
  // it became 0xEE, so the CRC must differ.
  const Case cases[] = {
      {"sealed, no payload", SealedByHand(48), true, ""},
      {"sealed with payload", SealedByHand(264), true, ""},
      {"empty file", {}, false, "file shorter than 48 bytes (0 bytes)"},
      {"header only", Resized(SealedByHand(48), 40), false,
       "file shorter than 48 bytes (40 bytes)"},
      {"cut short", Resized(SealedByHand(264), 200), false,
       "size field states 264 bytes, the file holds only 200"},
      {"bytes appended", Resized(SealedByHand(48), 56), false,
       "file longer than its size field (56 bytes, size 48)"},
      {"size field below 48", WithByte(SealedByHand(48), 0, 40), false,
       "file longer than its size field (48 bytes, size 40)"},
      // Once the file is exactly one block, the library's rules and texts decide.
      {"size not aligned", SealedByHand(52), true, "size not a multiple of 8"},
      {"type 0", SealedByHand(48, {.type = 0}), true, "type is 0"},
      {"stamps checked but zero", SealedByHand(48, {.type = 0x42}), true, "machineId is zero"},
      {"payload byte changed", WithByte(SealedByHand(264), 100, 0xEE), true, "CRC mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same answer at every depth that decides it, whatever the chunks the CRC is taken in.
    for (const Depth depth : {Depth::kVerdict, Depth::kEverything}) {
      // Lengths 1 and 7 put chunk edges inside fields, and neither 7 nor 100 divides the 260 bytes
      // that the CRC of a 264-byte block covers.
      for (const std::size_t chunkLength :
           {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{100}, kChunkLength}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunkLength));
        const BlockFacts facts = ExamineBytes(c.contents, depth, chunkLength);
        EXPECT_EQ(facts.fileLength, c.contents.size());
        EXPECT_EQ(facts.holdsOneBlock, c.holdsOneBlock);
        EXPECT_EQ(facts.valid, c.reason.empty());
        EXPECT_EQ(facts.reason, c.reason);
      }
    }
    // At this depth only the lengths are judged, so a block with a wrong CRC also gives an empty
    // reason. An empty reason here does not mean that the block is valid.
    const BlockFacts layout = ExamineBytes(c.contents, Depth::kLayout);
    EXPECT_EQ(layout.holdsOneBlock, c.holdsOneBlock);
    EXPECT_EQ(layout.reason, c.holdsOneBlock ? "" : c.reason);
  }
}

TEST(BlockFileTest, ReadsHeaderAndTrailerFields) {
  // The fields hold different values, so that a wrong offset or byte order shows. The bytes 5E 4D
  // 3C 2B 1A read low byte first as 0x1A2B3C4D5E, and 9C FF FF FF as the signed value -100.
  Block block(64);
  const std::uint8_t header[40] = {
      64,   0,    0,    0,    0x42, 0,    0,    0x80,  // size, type
      0x5E, 0x4D, 0x3C, 0x2B, 0x1A, 0x00, 0,    0,     // machineId
      1,    2,    3,    4,    5,    6,    7,    8,     // reserved
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // seconds: -1
      0x9C, 0xFF, 0xFF, 0xFF, 9,    0,    0,    0,     // nanoseconds -100, padding 9
  };
  for (std::size_t i = 0; i < 40; ++i) block[i] = std::byte{header[i]};
  WriteLittleEndian32(block, 56, 0x12345678);  // a trailer size copy that is wrong
  WriteLittleEndian32(block, 60, 0xCAFEF00D);
  const BlockFacts facts = ExamineBytes(block, Depth::kEverything, 16);
  ASSERT_TRUE(facts.header.has_value());
  EXPECT_EQ(facts.header->size, 64u);
  EXPECT_EQ(facts.header->type, 0x80000042u);
  EXPECT_EQ(facts.header->machineId, 0x001A2B3C4D5Eu);
  EXPECT_EQ(facts.header->reserved, 0x0807060504030201u);
  EXPECT_EQ(facts.header->seconds, -1);
  EXPECT_EQ(facts.header->nanoseconds, -100);
  EXPECT_EQ(facts.header->timeStampPadding, 9u);
  ASSERT_TRUE(facts.trailer.has_value());
  EXPECT_EQ(facts.trailer->sizeCopy, 0x12345678u);
  EXPECT_EQ(facts.trailer->storedCrc, 0xCAFEF00Du);
  // Covers the first 60 of 64 bytes, the wrong size copy among them. The stored CRC must be
  // reported as read, apart from the computed one.
  EXPECT_EQ(facts.trailer->computedCrc, ZlibCrc(block, 60));
  EXPECT_EQ(facts.reason, "CRC mismatch");
}

TEST(BlockFileTest, ShowsOnlyWhatTheFileHolds) {
  struct Case {
    std::string name;
    Block contents;
    bool header;
    bool trailer;
  };
  // A header needs 40 bytes of file. A trailer needs a size field of at least 48 and a file that
  // reaches the end of that size, so 263 bytes of a 264-byte block show none.
  const Case cases[] = {
      {"39 bytes", Resized(SealedByHand(48), 39), false, false},
      {"40 bytes", Resized(SealedByHand(48), 40), true, false},
      {"size beyond the file", Resized(SealedByHand(264), 263), true, false},
      {"size below 48", WithByte(SealedByHand(48), 0, 47), true, false},
      {"file longer than the block", Resized(SealedByHand(48), 4096), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockFacts facts = ExamineBytes(c.contents);
    EXPECT_EQ(facts.header.has_value(), c.header);
    EXPECT_EQ(facts.trailer.has_value(), c.trailer);
    EXPECT_FALSE(facts.valid);
  }
  // The trailer of a block followed by other bytes is the block's own, at size - 8.
  const Block longer = Resized(SealedByHand(48), 4096);
  const BlockFacts facts = ExamineBytes(longer);
  ASSERT_TRUE(facts.trailer.has_value());
  EXPECT_EQ(facts.trailer->sizeCopy, 48u);
  EXPECT_EQ(facts.trailer->storedCrc, ReadLittleEndian32(longer, 44));
  // The appended zeros lie outside the block, so its CRC still matches although the file as a
  // whole is not valid.
  EXPECT_EQ(facts.trailer->computedCrc, facts.trailer->storedCrc);
}

TEST(BlockFileTest, ALengthFaultIsDecidedFromTheHeaderAlone) {
  // The file shrinks to its header once opened: the verdict needs no more, every other read
  // finds the file changed.
  const MemoryFile file(Resized(SealedByHand(264), 4096));
  // The length is taken when the file is opened, so this must come before Truncate for the 4096 in
  // the messages below.
  const InputFile input(file.path());
  // Leaves just the 40-byte header, whose size field of 264 against a length of 4096 is enough for
  // the verdict.
  file.Truncate(40);
  const BlockFacts facts = ExamineBlockFile(input, Depth::kVerdict);
  EXPECT_EQ(facts.reason, "file longer than its size field (4096 bytes, size 264)");
  EXPECT_FALSE(facts.trailer.has_value());
  try {
    // This depth also wants the trailer, which lies beyond byte 40, so the read must fail with a
    // ToolError instead of returning facts.
    ExamineBlockFile(input, Depth::kEverything);
    ADD_FAILURE() << "a file that shrank was read as if whole";
  } catch (const ToolError& error) {
    EXPECT_EQ(error.exitStatus(), kExitRefused);
    EXPECT_NE(std::string(error.what())
                  .find("changed while being read: it ends at byte 40 of "
                        "the 4096 it held when opened"),
              std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace kyv::kyvstruct
