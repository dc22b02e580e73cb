#include "schema/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "KyvStructureTools.h"
#include "support/blocks.h"

namespace kyv::schema {
namespace {

using kyv::testing::Block;
using kyv::testing::SealByHand;
using kyv::testing::Stamps;
using kyv::testing::WriteLittleEndian32;
using kyv::testing::ZlibCrc;

// The two types differ in the top bit alone. With it clear, a zero machineId or time stamp is a
// defect; with it set, both may be zero.
constexpr std::uint32_t kStampedType = 0x00000123;
constexpr std::uint32_t kUnstampedType = 0x80000123;

using kyv::testing::SealedByHand;

// A block with stamps, of a type whose stamps are checked.
constexpr kyv::testing::HandSeal kStamped{.type = kStampedType, .stamps = Stamps::kNonZero};

// Passes no length, so a block whose size field keeps the size rules must really hold that many
// bytes.
bool IsValid(const Block& block) {
  return configuration::schema::IsStructureValid(reinterpret_cast<const KyvHeader*>(block.data()));
}

TEST(LayoutTest, ExportedConstants) {
  EXPECT_EQ(configuration::schema::StructureAligment, 8u);
  EXPECT_EQ(configuration::schema::MinimalStructureSize, 48u);
  EXPECT_EQ(configuration::schema::CrcValidationValue, 0x2144DF1Cu);
}

TEST(LayoutTest, NullPointerIsInvalid) {
  EXPECT_FALSE(configuration::schema::IsStructureValid(nullptr));
  EXPECT_EQ(BoundedDefect(nullptr, 48), Defect::kNullPointer);
}

// Each case goes through all three ways of judging a block, which must agree.
TEST(LayoutTest, ReportsTheFirstRuleThatFails) {
  struct Case {
    std::string name;
    Block block;
    Defect expected;
  };
  // Changes the size field without resealing. The lambdas take the block by value, so every case
  // works on its own copy.
  auto withSize = [](Block block, std::uint32_t size) {
    WriteLittleEndian32(block, 0, size);
    return block;
  };
  // Leaves the trailer as it was, so the result breaks the CRC rule too unless it is resealed.
  auto withByte = [](Block block, std::size_t offset, std::uint8_t value) {
    block[offset] = std::byte{value};
    return block;
  };
  // Recomputes the trailer after a change, so that the changed field alone decides the verdict.
  // The machineId case needs this: byte 8 becomes 0 and byte 12 becomes 0x5E, and the block is
  // valid only if the check looks at both halves.
  auto resealed = [](Block block) {
    SealByHand(block, static_cast<std::uint32_t>(block.size()));
    return block;
  };
  // Some cases break several rules to pin the order: size 47 with type 0 must report the size.
  // Size 52 is sealed correctly and fails only because 52 is not a multiple of 8. The size copy of
  // a 48-byte block starts with 0x30, so writing 0x31 there upsets nothing but the CRC.
  const Case cases[] = {
      {"sealed 48 bytes", SealedByHand(48, kStamped), Defect::kNone},
      {"sealed with payload", SealedByHand(264, kStamped), Defect::kNone},
      {"top bit set, no stamps", SealedByHand(48, {.type = kUnstampedType}), Defect::kNone},
      {"machineId zero in its low half only",
       resealed(withByte(withByte(SealedByHand(48, kStamped), 8, 0), 12, 0x5E)), Defect::kNone},
      {"type 0", SealedByHand(48, {.type = 0, .stamps = Stamps::kNonZero}), Defect::kTypeZero},
      {"size 47", withSize(SealedByHand(48, kStamped), 47), Defect::kSizeBelowMinimum},
      {"size 0", withSize(SealedByHand(48, {.type = 0, .stamps = Stamps::kNonZero}), 0),
       Defect::kSizeBelowMinimum},
      {"size 52", SealedByHand(52, kStamped), Defect::kSizeNotAligned},
      {"size before type", withSize(SealedByHand(48, {.type = 0, .stamps = Stamps::kNonZero}), 47),
       Defect::kSizeBelowMinimum},
      {"top bit clear, no stamps", SealedByHand(48, {.type = kStampedType}),
       Defect::kMachineIdZero},
      {"seconds zero", withByte(SealedByHand(48, kStamped), 28, 0), Defect::kTimeStampZero},
      {"only nanoseconds set", withByte(withByte(SealedByHand(48, kStamped), 28, 0), 32, 1),
       Defect::kTimeStampZero},
      {"trailer zero", withByte(withByte(SealedByHand(48, kStamped), 44, 0), 45, 0),
       Defect::kCrcMismatch},
      {"trailer size copy wrong",
       withByte(SealedByHand(48, {.type = kUnstampedType, .stamps = Stamps::kNonZero}), 40, 0x31),
       Defect::kCrcMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Examine(c.block.data(), ReadSizeAndType(c.block.data())).defect, c.expected);
    // The length given is the block's real one, so the bounded check must come to the same verdict
    // as the unbounded one.
    EXPECT_EQ(BoundedDefect(c.block.data(), c.block.size()), c.expected);
    EXPECT_EQ(IsValid(c.block), c.expected == Defect::kNone);
  }
}

TEST(LayoutTest, EveryChangedByteButTheSizeFieldInvalidates) {
  for (const std::uint32_t size : {48u, 56u, 264u}) {
    const Block sealed = SealedByHand(size, kStamped);
    ASSERT_TRUE(IsValid(sealed));
    // Starts after the size field, because a changed size alters how many bytes are read. Flipping
    // 0x80 in the first byte of 48 gives 176, which keeps the size rules but lies far past a
    // 48-byte buffer.
    for (std::size_t position = 4; position < size; ++position) {
      // The lowest bit, the highest bit and all eight. A CRC-32 detects any change confined to a
      // single byte, so no position may slip through.
      for (const unsigned flip : {0x01u, 0x80u, 0xFFu}) {
        Block changed = sealed;
        changed[position] ^= std::byte(flip);
        SCOPED_TRACE("size " + std::to_string(size) + ", byte " + std::to_string(position));
        // Confirms with zlib that the change is visible to the CRC. Bytes followed by their own
        // CRC-32 always give 0x2144DF1C, so any other value means a broken seal.
        ASSERT_NE(ZlibCrc(changed, size), 0x2144DF1Cu);
        EXPECT_FALSE(IsValid(changed));
        // Asks only for some defect, as a change in the header may break an earlier rule than the
        // CRC.
        EXPECT_NE(Examine(changed.data(), ReadSizeAndType(changed.data())).defect, Defect::kNone);
      }
    }
  }
}

TEST(LayoutTest, ReadsNothingPastTheStatedSize) {
  // Buffers shorter than the header whose size field states a size below the minimum: the size
  // rule rejects them before type, stamps or CRC are read, so the address sanitizer sees no read
  // past the buffer. The 4-byte one holds the size field alone.
  for (const std::size_t length : {std::size_t{4}, std::size_t{32}}) {
    SCOPED_TRACE("buffer of " + std::to_string(length) + " bytes");
    Block shortBlock(length);
    // States 12 bytes for the buffer of 4 and 40 for the buffer of 32: more than the buffer holds,
    // yet below the minimum of 48.
    WriteLittleEndian32(shortBlock, 0, static_cast<std::uint32_t>(length + 8));
    EXPECT_FALSE(KeepsEveryRule(shortBlock.data()));
  }
  Block headerOnly(32);
  WriteLittleEndian32(headerOnly, 0, 40);
  EXPECT_EQ(Examine(headerOnly.data(), ReadSizeAndType(headerOnly.data())).defect,
            Defect::kSizeBelowMinimum);
}

TEST(LayoutTest, BoundedValidationRefusesSizesBeyondTheLengthGiven) {
  struct Case {
    const char* name;
    Block block;
    // The bytes really available, which may be more or fewer than the size field states.
    std::size_t length;
    bool valid;
  };
  auto withSize = [](Block block, std::uint32_t size) {
    WriteLittleEndian32(block, 0, size);
    return block;
  };
  // The forged size 0xFFFFFFF8 is a multiple of 8 and above 48, so only the comparison with the
  // length keeps the CRC from running far past the buffer.
  const Case cases[] = {
      {"whole block", SealedByHand(264, kStamped), 264, true},
      {"more memory than the block", SealedByHand(48, kStamped), 64, true},
      {"one byte short", SealedByHand(264, kStamped), 263, false},
      {"length below 48", SealedByHand(48, kStamped), 47, false},
      {"length 0", SealedByHand(48, kStamped), 0, false},
      {"forged size 0xFFFFFFF8", withSize(SealedByHand(48, kStamped), 0xFFFFFFF8), 48, false},
      {"invalid within the length", SealedByHand(48, {.type = 0, .stamps = Stamps::kNonZero}), 48,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly `length` bytes, so that the address sanitizer reports any read past them.
    Block given(c.length);
    // The smaller of the two lengths bounds the copy: 263 of 264 bytes when cut short, and 48 when
    // 64 are given, where the last 16 stay as constructed.
    std::copy_n(c.block.begin(), std::min(c.length, c.block.size()), given.begin());
    EXPECT_EQ(configuration::schema::IsStructureValid(
                  reinterpret_cast<const KyvHeader*>(given.data()), c.length),
              c.valid);
  }
  EXPECT_FALSE(configuration::schema::IsStructureValid(nullptr, 48));
}

TEST(LayoutTest, ExaminationCarriesTheTrailerAndTheCrcsBeforeIt) {
  Block sealed = SealedByHand(264, kStamped);
  // A size copy other than the size is covered by the CRC like any other byte.
  SealByHand(sealed, 0xDEADBEEF);
  const Examination examination = Examine(sealed.data(), ReadSizeAndType(sealed.data()));
  EXPECT_EQ(examination.defect, Defect::kNone);
  // Covers the first 256 bytes. The other CRC below covers 260, which adds the size copy, so the
  // two differ in their range only.
  EXPECT_EQ(static_cast<std::uint32_t>(examination.crcBeforeTrailer), ZlibCrc(sealed, 264 - 8));
  EXPECT_EQ(examination.sizeCopy, 0xDEADBEEFu);
  EXPECT_EQ(static_cast<std::uint32_t>(examination.crcBeforeCrcField), ZlibCrc(sealed, 264 - 4));
  // The last byte belongs to the CRC field, so damage to the CRC itself is caught like damage to
  // the data.
  sealed[264 - 1] ^= std::byte{1};
  EXPECT_EQ(Examine(sealed.data(), ReadSizeAndType(sealed.data())).defect, Defect::kCrcMismatch);
}

}  // namespace
}  // namespace kyv::schema
