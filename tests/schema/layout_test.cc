#include "schema/layout.h"

#include <gtest/gtest.h>

#include <string>

#include "KyvStructureTools.h"
#include "support/blocks.h"

namespace kyv::schema {
namespace {

using kyv::testing::Block;
using kyv::testing::WriteLittleEndian32;
using kyv::testing::ZlibCrc;

constexpr std::uint32_t kStampedType = 0x00000123;
constexpr std::uint32_t kUnstampedType = 0x80000123;

// A block sealed by hand, with zlib's CRC: size, type, non-zero stamps, a payload pattern.
Block SealedByHand(std::uint32_t size, std::uint32_t type, bool stamps = true) {
  Block block(size);
  for (std::size_t i = 40; i + 8 < size; ++i) block[i] = std::byte(i * 7);
  WriteLittleEndian32(block, 0, size);
  WriteLittleEndian32(block, 4, type);
  if (stamps) {
    block[8] = std::byte{0x5E};   // machineId
    block[28] = std::byte{0x01};  // seconds, high half
  }
  WriteLittleEndian32(block, size - 8, size);
  WriteLittleEndian32(block, size - 4, ZlibCrc(block, size - 4));
  return block;
}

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
  EXPECT_EQ(FirstDefect(nullptr), Defect::kNullPointer);
}

TEST(LayoutTest, ReportsTheFirstRuleThatFails) {
  struct Case {
    std::string name;
    Block block;
    Defect expected;
  };
  auto withSize = [](Block block, std::uint32_t size) {
    WriteLittleEndian32(block, 0, size);
    return block;
  };
  auto withByte = [](Block block, std::size_t offset, std::uint8_t value) {
    block[offset] = std::byte{value};
    return block;
  };
  const Case cases[] = {
      {"sealed 48 bytes", SealedByHand(48, kStampedType), Defect::kNone},
      {"sealed with payload", SealedByHand(264, kStampedType), Defect::kNone},
      {"top bit set, no stamps", SealedByHand(48, kUnstampedType, false), Defect::kNone},
      {"type 0", SealedByHand(48, 0), Defect::kTypeZero},
      {"size 47", withSize(SealedByHand(48, kStampedType), 47), Defect::kSizeBelowMinimum},
      {"size 0", withSize(SealedByHand(48, 0), 0), Defect::kSizeBelowMinimum},
      {"size 52", SealedByHand(52, kStampedType), Defect::kSizeNotAligned},
      {"size before type", withSize(SealedByHand(48, 0), 47), Defect::kSizeBelowMinimum},
      {"top bit clear, no stamps", SealedByHand(48, kStampedType, false), Defect::kMachineIdZero},
      {"seconds zero", withByte(SealedByHand(48, kStampedType), 28, 0), Defect::kTimeStampZero},
      {"only nanoseconds set", withByte(withByte(SealedByHand(48, kStampedType), 28, 0), 32, 1),
       Defect::kTimeStampZero},
      {"trailer zero", withByte(withByte(SealedByHand(48, kStampedType), 44, 0), 45, 0),
       Defect::kCrcMismatch},
      {"trailer size copy wrong", withByte(SealedByHand(48, kUnstampedType), 40, 0x31),
       Defect::kCrcMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Examine(c.block.data(), ReadSizeAndType(c.block.data())).defect, c.expected);
    EXPECT_EQ(FirstDefect(c.block.data()), c.expected);
    EXPECT_EQ(IsValid(c.block), c.expected == Defect::kNone);
  }
}

TEST(LayoutTest, EveryChangedByteButTheSizeFieldInvalidates) {
  for (const std::uint32_t size : {48u, 56u, 264u}) {
    const Block sealed = SealedByHand(size, kStampedType);
    ASSERT_TRUE(IsValid(sealed));
    for (std::size_t position = 4; position < size; ++position) {
      for (const unsigned flip : {0x01u, 0x80u, 0xFFu}) {
        Block changed = sealed;
        changed[position] ^= std::byte(flip);
        SCOPED_TRACE("size " + std::to_string(size) + ", byte " + std::to_string(position));
        ASSERT_NE(ZlibCrc(changed, size), 0x2144DF1Cu);
        EXPECT_FALSE(IsValid(changed));
        EXPECT_NE(Examine(changed.data(), ReadSizeAndType(changed.data())).defect, Defect::kNone);
      }
    }
  }
}

TEST(LayoutTest, ReadsNothingPastTheStatedSize) {
  // A 32-byte buffer whose size field states 40: the size rule rejects it before type, stamps or
  // CRC are read, so the address sanitizer sees no read past the buffer.
  Block shortBlock(32);
  WriteLittleEndian32(shortBlock, 0, 40);
  EXPECT_EQ(FirstDefect(shortBlock.data()), Defect::kSizeBelowMinimum);
  EXPECT_EQ(Examine(shortBlock.data(), ReadSizeAndType(shortBlock.data())).defect,
            Defect::kSizeBelowMinimum);
}

TEST(LayoutTest, ExaminationCarriesTheTrailerAndTheCrcsBeforeIt) {
  Block sealed = SealedByHand(264, kStampedType);
  // A size copy other than the size is covered by the CRC like any other byte.
  WriteLittleEndian32(sealed, 264 - 8, 0xDEADBEEF);
  WriteLittleEndian32(sealed, 264 - 4, ZlibCrc(sealed, 264 - 4));
  const Examination whole = Examine(sealed.data(), ReadSizeAndType(sealed.data()));
  // The same answer from a CRC taken elsewhere and the trailer's bytes alone.
  const Examination pieces =
      ExamineTrailer(Crc32{ZlibCrc(sealed, 264 - 8)}, sealed.data() + 264 - 8);
  for (const Examination& examination : {whole, pieces}) {
    EXPECT_EQ(examination.defect, Defect::kNone);
    EXPECT_EQ(static_cast<std::uint32_t>(examination.crcBeforeTrailer), ZlibCrc(sealed, 264 - 8));
    EXPECT_EQ(examination.trailerSize, 0xDEADBEEFu);
    EXPECT_EQ(static_cast<std::uint32_t>(examination.crcBeforeCrcField), ZlibCrc(sealed, 264 - 4));
  }
  sealed[264 - 1] ^= std::byte{1};
  EXPECT_EQ(ExamineTrailer(Crc32{ZlibCrc(sealed, 264 - 8)}, sealed.data() + 264 - 8).defect,
            Defect::kCrcMismatch);
}

}  // namespace
}  // namespace kyv::schema
