/*
 * Exercises opening, sealing and copying blocks on byte buffers in memory, with a machine identity
 * and a clock that each test sets or makes fail. Expected contents are mostly built by hand with
 * the helpers for test blocks, so a result is compared with bytes that the operation under test
 * did not produce. Tests of refused calls compare the buffer with what it held before, which shows
 * that the check ran ahead of the first write. The offsets used throughout are size at 0, type at
 * 4, identity at 8, time stamp at 24, payload from 40, and a trailer in the last 8 bytes with the
 * size copy followed by the CRC.
 */
#include "api/operations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "KyvStructureTools.h"
#include "schema/layout.h"
#include "support/blocks.h"
#include "support/expect_throws.h"

namespace kyv::api {
namespace {

using kyv::testing::Block;
using kyv::testing::ExpectThrows;
using kyv::testing::HasSealedTrailer;
using kyv::testing::ReadLittleEndian32;
using kyv::testing::ReadLittleEndian64;
using kyv::testing::SealByHand;
using kyv::testing::Stamps;
using kyv::testing::WriteLittleEndian32;
using SchemaException = configuration::schema::Exception;

constexpr std::uint32_t kStampedType = 0x00000123;
// Same number with the top bit set: a block of this type validates without a machine identity, one
// of kStampedType does not.
constexpr std::uint32_t kUnstampedType = 0x80000123;
constexpr char kClockMessage[] = "clock failed";

// An identity and a clock that the test sets; either can be made to fail.
class FakeStamps final : public HeaderStamps {
 public:
  // Stored in this order from offset 8, so the field read as a little-endian 64-bit number is
  // 0x001A2B3C4D5E.
  std::array<std::uint8_t, 6> identity{0x5E, 0x4D, 0x3C, 0x2B, 0x1A, 0x00};
  bool identityEmpty = false;
  bool identityFails = false;
  // Seconds, which land at offset 24, and the fraction, which lands at offset 32.
  host::TimeStamp time{1700000000, 123456700};
  bool clockFails = false;

  // The span points into this object, so it sees later changes to `identity` and must not outlive
  // the fake. A failure takes precedence over an empty identity.
  std::span<const std::uint8_t> MachineIdentity() const override {
    if (identityFails) throw kyv::Exception("start-up failed", 232);
    if (identityEmpty) return {};
    return identity;
  }
  host::TimeStamp CurrentTime() const override {
    if (clockFails) throw kyv::Exception(kClockMessage, 75);
    return time;
  }
};

// The default fill is neither zero nor a value the operations write, so both a missing write and
// an unwanted one show up.
Block Filled(std::size_t size, std::uint8_t value = 0xAA) { return Block(size, std::byte{value}); }

// A valid block of kStampedType, sealed by hand.
constexpr kyv::testing::HandSeal kStamped{.type = kStampedType, .stamps = Stamps::kNonZero};

// GoogleTest builds a new fixture for each test, so a failure switched on in one test does not
// reach the next.
class OperationsTest : public ::testing::Test {
 protected:
  FakeStamps stamps_;
};

TEST_F(OperationsTest, OpenWritesZerosSizeTypeIdentityAndTime) {
  // Starts from 0xAA rather than zeros, so that the comparison proves Open clears the reserved
  // bytes, the payload and the trailer itself.
  Block block = Filled(64);
  OpenBlock(block.data(), kStampedType, 64, stamps_);
  Block expected(64);
  WriteLittleEndian32(expected, 0, 64);
  WriteLittleEndian32(expected, 4, kStampedType);
  for (std::size_t i = 0; i < 6; ++i) expected[8 + i] = std::byte{stamps_.identity[i]};
  stamps_.time.WriteTo(expected.data() + 24);
  EXPECT_EQ(block, expected);
  EXPECT_EQ(ReadLittleEndian64(block, 8), 0x00001A2B3C4D5Eu);
  // An opened block is not yet valid: its trailer is still zero until CloseBlock seals it.
  EXPECT_FALSE(schema::BoundedDefect(block.data(), block.size()) == schema::Defect::kNone);
}

TEST_F(OperationsTest, OpenArgumentErrorsWriteNothing) {
  constexpr char kNullHeader[] = "OpenStructure invalid param. Structure Pointer = nullptr.";
  ExpectThrows<SchemaException>([&] { OpenBlock(nullptr, kStampedType, 48, stamps_); }, kNullHeader,
                                -2);
  // 47 is the largest size refused, one below the 48 bytes of a header and trailer without
  // payload.
  for (const std::uint32_t size : {0u, 40u, 47u}) {
    SCOPED_TRACE(size);
    Block block = Filled(48);
    ExpectThrows<SchemaException>(
        [&] { OpenBlock(block.data(), kStampedType, size, stamps_); },
        "OpenStructure invalid param. Structure Size < Minimal allowed value.", -2);
    EXPECT_EQ(block, Filled(48));
  }
  // Both arguments are wrong here; the message shows that the pointer is checked before the size.
  ExpectThrows<SchemaException>([&] { OpenBlock(nullptr, 0, 0, stamps_); }, kNullHeader, -2);
}

// The identity has to be fetched before the first write, otherwise the 0xAA fill would not survive
// the exception.
TEST_F(OperationsTest, OpenWithAFailedStartUpThrowsItAndWritesNothing) {
  stamps_.identityFails = true;
  Block block = Filled(48);
  EXPECT_THROW(OpenBlock(block.data(), kStampedType, 48, stamps_), kyv::Exception);
  EXPECT_EQ(block, Filled(48));
}

// Unlike the identity, the clock is read after the block has been cleared and its size, type and
// identity written. A failure at that point leaves those fields in place and zeros from offset 16
// on, which covers the time stamp and the trailer.
TEST_F(OperationsTest, OpenWithAFailingClockLeavesTheTimeStampZero) {
  stamps_.clockFails = true;
  Block block = Filled(48);
  ExpectThrows<kyv::Exception>([&] { OpenBlock(block.data(), kStampedType, 48, stamps_); },
                               kClockMessage, 75);
  EXPECT_EQ(ReadLittleEndian32(block, 0), 48u);
  EXPECT_EQ(ReadLittleEndian32(block, 4), kStampedType);
  EXPECT_EQ(ReadLittleEndian64(block, 8), 0x00001A2B3C4D5Eu);
  for (std::size_t i = 16; i < 48; ++i) EXPECT_EQ(block[i], std::byte{0}) << i;
}

// CloseBlock seals a block without judging its type, alignment or identity, so every row ends with
// a correct trailer. Only the validation afterwards tells the rows apart, and since the CRC is
// right, a refusal must come from the rule that the row breaks.
TEST_F(OperationsTest, SealedBlocksValidateOnlyWhenWellFormed) {
  struct Case {
    std::string name;
    std::uint32_t size;
    std::uint32_t type;
    bool identityEmpty;
    bool valid;
  };
  const Case cases[] = {
      {"48 bytes", 48, kStampedType, false, true},
      {"with payload", 4096, kStampedType, false, true},
      {"size 50", 50, kStampedType, false, false},
      {"type 0", 48, 0, false, false},
      {"no identity, top bit clear", 48, kStampedType, true, false},
      {"no identity, top bit set", 48, kUnstampedType, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stamps_.identityEmpty = c.identityEmpty;
    Block block(c.size);
    OpenBlock(block.data(), c.type, c.size, stamps_);
    // Fills the payload only, stopping where the 8-byte trailer starts. Size 48 has no payload and
    // the loop does not run; size 50 gets bytes 40 and 41.
    for (std::size_t i = 40; i + 8 < c.size; ++i) block[i] = std::byte(i);
    CloseBlock(block.data(), false, stamps_);
    EXPECT_TRUE(HasSealedTrailer(block));
    EXPECT_EQ(schema::BoundedDefect(block.data(), block.size()) == schema::Defect::kNone, c.valid);
  }
}

TEST_F(OperationsTest, CloseArgumentErrors) {
  ExpectThrows<SchemaException>([&] { CloseBlock(nullptr, true, stamps_); },
                                "Invalid parameter - KyvHeader pointer is null.", 0);
  for (const std::uint32_t size : {0u, 40u, 47u}) {
    SCOPED_TRACE(size);
    Block block = Filled(48);
    // CloseBlock takes the size from the block's own field, so the bad value is planted there. The
    // same number comes back as the exception's code.
    WriteLittleEndian32(block, 0, size);
    const Block before = block;
    ExpectThrows<SchemaException>(
        [&] { CloseBlock(block.data(), true, stamps_); },
        "Invalid size of KyvStructure. Look at the code for the real size.",
        static_cast<int>(size));
    EXPECT_EQ(block, before);
  }
}

TEST_F(OperationsTest, CloseWithAFailingClockWritesNothing) {
  Block block = kyv::testing::SealedByHand(64, kStamped);
  // Changing payload after sealing makes the stored CRC stale. Had Close resealed the block before
  // failing, the trailer would differ from `before`.
  block[50] = std::byte{0x77};
  const Block before = block;
  stamps_.clockFails = true;
  EXPECT_THROW(CloseBlock(block.data(), true, stamps_), kyv::Exception);
  EXPECT_EQ(block, before);
}

// Sealing writes the size copy unless it is right already, whatever else the trailer held.
TEST_F(OperationsTest, CloseSealsWhateverTheTrailerHeld) {
  // The table sits inside the loop because several size copies are derived from the size: for 48,
  // the trailer is at 40 and the near misses are 47 and 56.
  for (const std::uint32_t size : {48u, 4096u}) {
    const struct {
      const char* name;
      std::uint32_t sizeCopy;
      std::uint32_t crcField;
    } cases[] = {
        {"zeros", 0, 0},
        {"right size copy, stale CRC", size, 0x12345678},
        {"size copy wrong", 0xDEADBEEF, 0},
        {"size copy one below", size - 1, 0xFFFFFFFF},
        {"size copy of a longer block", size + 8, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", size " + std::to_string(size));
      Block block = kyv::testing::SealedByHand(size, kStamped);
      WriteLittleEndian32(block, size - 8, c.sizeCopy);
      WriteLittleEndian32(block, size - 4, c.crcField);
      CloseBlock(block.data(), false, stamps_);
      // The rest of the block was left as sealed by hand, so a right seal restores it byte for
      // byte.
      EXPECT_EQ(block, kyv::testing::SealedByHand(size, kStamped));
    }
  }
}

TEST_F(OperationsTest, CloseKeepsOrRenewsTheTimeStamp) {
  Block block = kyv::testing::SealedByHand(64, kStamped);
  const Block first = block;
  // Sealing a sealed block without a new time stamp changes nothing, even though the fake clock is
  // available.
  CloseBlock(block.data(), false, stamps_);
  EXPECT_EQ(block, first);

  stamps_.time = {1800000000, 900};
  CloseBlock(block.data(), true, stamps_);
  EXPECT_EQ(ReadLittleEndian64(block, 24), 1800000000u);
  EXPECT_EQ(ReadLittleEndian32(block, 32), 900u);
  EXPECT_TRUE(HasSealedTrailer(block));
  // The comparison with the first seal guards against a test that would pass if nothing had been
  // renewed.
  EXPECT_NE(block, first);
}

TEST_F(OperationsTest, CopyChecksInOrderAndWritesNothingOnFailure) {
  const Block source = kyv::testing::SealedByHand(64, kStamped);
  Block brokenSource = source;
  // Offset 45 is payload in a 64-byte block (40 to 55), so type and size still match and only the
  // CRC is wrong.
  brokenSource[45] ^= std::byte{1};
  Block invalidOfOtherType = Filled(64, 0);
  WriteLittleEndian32(invalidOfOtherType, 0, 64);
  WriteLittleEndian32(invalidOfOtherType, 4, kStampedType + 1);
  Block otherSize = Filled(72, 0);
  WriteLittleEndian32(otherSize, 0, 72);
  WriteLittleEndian32(otherSize, 4, kStampedType);
  Block otherTypeAndSize = otherSize;
  WriteLittleEndian32(otherTypeAndSize, 4, kStampedType + 1);

  struct Case {
    std::string name;
    const Block* source;
    Block destination;
    bool nullSource;
    bool nullDestination;
    const char* message;
  };
  // A destination with nothing wrong, for the rows where the source alone must cause the failure.
  Block opened(64);
  OpenBlock(opened.data(), kStampedType, 64, stamps_);
  // Rows with more than one fault fix the order of the checks: the expected message is that of the
  // check which comes first, so a differing type is reported ahead of a differing size or an
  // invalid source.
  const Case cases[] = {
      {"null source", nullptr, opened, true, false, "Invalid parameters: nullptr."},
      {"null destination", &source, {}, false, true, "Invalid parameters: nullptr."},
      {"types differ, source invalid", &brokenSource, invalidOfOtherType, false, false,
       "Invalid parameters: different types."},
      {"types and sizes differ", &source, otherTypeAndSize, false, false,
       "Invalid parameters: different types."},
      {"types and sizes differ, source invalid", &brokenSource, otherTypeAndSize, false, false,
       "Invalid parameters: different types."},
      {"sizes differ", &source, otherSize, false, false, "Sizes of structures are not equial."},
      {"source changed after sealing", &brokenSource, opened, false, false,
       "Invalid parameters: IsStructureValid (SourceStructure) == false."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Block destination = c.destination;
    ExpectThrows<SchemaException>(
        [&] {
          // The flags are tested first, because the row with a null source has no block whose data
          // could be taken.
          CopyBlock(c.nullDestination ? nullptr : destination.data(),
                    c.nullSource ? nullptr : c.source->data());
        },
        c.message, 0);
    EXPECT_EQ(destination, c.destination);
  }
}

TEST_F(OperationsTest, CopyTakesTheSourceStampsAndSealsTheDestination) {
  const Block source = kyv::testing::SealedByHand(4096, kStamped);
  // The destination is opened with another identity and time than the source carries. Equality
  // after the copy therefore shows that the whole header came from the source.
  stamps_.identity = {1, 2, 3, 4, 5, 6};
  stamps_.time = {1900000000, 0};
  Block destination(4096);
  OpenBlock(destination.data(), kStampedType, 4096, stamps_);
  CopyBlock(destination.data(), source.data());
  EXPECT_EQ(destination, source);
  EXPECT_EQ(schema::BoundedDefect(destination.data(), destination.size()), schema::Defect::kNone);
}

TEST_F(OperationsTest, CopySealsTheDestinationWhateverItsTrailerHeld) {
  // The destination's CRC continues the one taken while validating the source, so it must not
  // depend on the trailer either block held before: zeros, a stale seal, noise, or a source
  // whose size copy is wrong but covered by a matching CRC.
  for (const std::uint32_t size : {48u, 4096u}) {
    const Block source = kyv::testing::SealedByHand(size, kStamped);
    Block oddSizeCopy = source;
    // Stores a wrong size copy under a CRC that covers it. Such a block still validates, as the
    // ASSERT_EQ below confirms, but its trailer must not be carried over to the destination.
    SealByHand(oddSizeCopy, 0xDEADBEEF);
    Block opened(size);
    OpenBlock(opened.data(), kStampedType, size, stamps_);
    Block staleSeal = opened;
    // The changed byte gives this destination a seal that is correct for its own contents and
    // wrong for the source's. At size 48 it is offset 24, in the time stamp; at 4096 it is offset
    // 2048, in the payload.
    staleSeal[size / 2] = std::byte{0x5A};
    CloseBlock(staleSeal.data(), false, stamps_);
    Block noise = Filled(size);
    // The size and type must match the source's or the copy would be refused; all else stays 0xAA.
    WriteLittleEndian32(noise, 0, size);
    WriteLittleEndian32(noise, 4, kStampedType);

    struct Case {
      std::string name;
      const Block* source;
      const Block* destination;
    };
    const Case cases[] = {
        {"opened destination", &source, &opened},
        {"sealed destination", &source, &staleSeal},
        {"destination of noise", &source, &noise},
        {"source size copy wrong", &oddSizeCopy, &opened},
        {"source size copy wrong, sealed destination", &oddSizeCopy, &staleSeal},
        {"source size copy wrong, destination of noise", &oddSizeCopy, &noise},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ", size " + std::to_string(size));
      ASSERT_EQ(schema::BoundedDefect(c.source->data(), c.source->size()), schema::Defect::kNone);
      Block destination = *c.destination;
      CopyBlock(destination.data(), c.source->data());
      // The trailer is left out here and checked by itself, since a source with an odd size copy
      // ends differently from its copy.
      EXPECT_TRUE(std::equal(destination.begin(), destination.end() - 8, c.source->begin()));
      EXPECT_TRUE(HasSealedTrailer(destination));
    }
  }
}

TEST_F(OperationsTest, CopyOfOverlappingBlocksActsAsMemmove) {
  const Block original = kyv::testing::SealedByHand(64, kStamped);
  Block self = kyv::testing::SealedByHand(64, kStamped);
  CopyBlock(self.data(), self.data());
  EXPECT_EQ(self, original);

  // Two blocks of the same type and size, 8 bytes apart in one buffer: the later one is the
  // source. The destination's type and size fields must match before the copy.
  Block buffer(72);
  std::copy(original.begin(), original.end(), buffer.begin() + 8);
  std::copy(original.begin(), original.begin() + 8, buffer.begin());
  CopyBlock(buffer.data(), buffer.data() + 8);
  // Drops the last 8 bytes, which belonged to the source alone; what remains is the destination.
  buffer.resize(64);
  EXPECT_EQ(buffer, original);

  // Every size class of the copy, the destination before and after the source by a few bytes, by
  // half the block, and by nearly the whole block: the destination holds the source's bytes as
  // they were, sealed, and nothing outside the two blocks changes. A destination after the source
  // has its size and type fields in the source's payload. A source sealed as usual takes the copy
  // that checks the CRC as it copies, one whose size copy differs the copy after validation. (Under
  // AddressSanitizer a copy that takes memcpy for overlapping bytes is reported too.)
  for (const bool sizeCopyDiffers : {false, true}) {
    for (const std::uint32_t size : {48u, 264u, 1032u, 4104u, 65544u}) {
      const auto half = static_cast<std::ptrdiff_t>(size / 2);
      const auto whole = static_cast<std::ptrdiff_t>(size);
      // The distances scale with the size. For 264 they are -8, -40, -140, -256, 8, 124 and 216;
      // for 48 the last one is 0, a copy onto itself.
      for (const std::ptrdiff_t distance :
           {std::ptrdiff_t{-8}, std::ptrdiff_t{-40}, -(half + 8), -(whole - 8), std::ptrdiff_t{8},
            half - 8, whole - 48}) {
        SCOPED_TRACE("size " + std::to_string(size) + ", destination minus source " +
                     std::to_string(distance) + (sizeCopyDiffers ? ", size copy differs" : ""));
        Block source = kyv::testing::SealedByHand(size, kStamped);
        // When the destination starts inside the source, its size and type fields are source bytes
        // too. They are put there before sealing so that the source's CRC covers them.
        if (distance > 0) std::copy(source.begin(), source.begin() + 8, source.begin() + distance);
        kyv::testing::SealByHand(source, sizeCopyDiffers ? size + 8 : size);
        const std::size_t apart = static_cast<std::size_t>(distance < 0 ? -distance : distance);
        // Leaves 16 bytes of pattern on each side of the two blocks. For size 48 and distance -40
        // the region has 120 bytes, the source starts at 56 and ends at 104, and the destination
        // starts at 16.
        Block region(size + apart + 32);
        for (std::size_t i = 0; i < region.size(); ++i) region[i] = std::byte(i * 13 + 5);
        const std::size_t from = 16 + (distance < 0 ? apart : 0);
        const std::size_t to = from + static_cast<std::size_t>(distance);
        const auto at = [&region](std::size_t offset) {
          return region.begin() + static_cast<std::ptrdiff_t>(offset);
        };
        std::copy(source.begin(), source.end(), at(from));
        // The destination's size and type fields match before the copy.
        std::copy(source.begin(), source.begin() + 8, at(to));
        // The copy is sealed: its size copy is its size.
        Block copy = source;
        // Equal to the source except when its size copy differs; then the size copy and the CRC
        // are replaced.
        kyv::testing::SealByHand(copy, size);
        // Taken from the prepared region, so source bytes outside the destination and the pattern
        // around both are part of what must stay unchanged.
        Block expected = region;
        std::copy(copy.begin(), copy.end(), expected.begin() + static_cast<std::ptrdiff_t>(to));
        CopyBlock(region.data() + to, region.data() + from);
        EXPECT_EQ(region, expected);
      }
    }
  }
}

}  // namespace
}  // namespace kyv::api
