// Uses the library as a separate program does: through the public header and the shared
// library's exports only, compiled as C++17.
#include <gtest/gtest.h>

#include <KyvStructureTools.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/expect_throws.h"

namespace {

using kyv::testing::ExpectThrows;

namespace schema = kyv::configuration::schema;

// A caller's structure type: the header, its own fields, room for the trailer.
struct Settings {
  // The header takes the first 40 bytes, so the block is 40 + 4 + 4 + 8 = 56 bytes long. That is
  // above the minimum of 48 and a multiple of 8, as a valid size must be.
  KyvHeader header;
  std::uint32_t volume;
  std::uint32_t channels;
  // Has to stay the last member: sealing fills the final 8 bytes of the stated size, and a field
  // placed after this one would be overwritten.
  std::uint8_t trailer[8];
};

constexpr unsigned int kSettingsType = 0x80000042;  // top bit set: valid without a machine identity

TEST(PublicInterfaceTest, ProducerAndConsumer) {
  Settings produced;
  schema::OpenStructure(&produced.header, kSettingsType, sizeof(Settings));
  EXPECT_EQ(produced.header.size, sizeof(Settings));
  EXPECT_EQ(produced.header.type, kSettingsType);
  // Opening stamps the time itself, so the test can only give a lower bound.
  EXPECT_GT(produced.header.timeStamp.seconds, 1700000000);
  // An opened block is not valid yet, because its trailer has not been sealed.
  EXPECT_FALSE(schema::IsStructureValid(&produced.header));
  // The payload is written between opening and closing, since the CRC in the trailer covers it. A
  // later write would break the seal.
  produced.volume = 11;
  produced.channels = 2;
  schema::CloseStructure(&produced.header, true);
  ASSERT_TRUE(schema::IsStructureValid(&produced.header));

  // The block travels as plain bytes, trailer included, so nothing but its content can make the
  // copy valid.
  std::vector<unsigned char> received(sizeof(Settings));
  std::memcpy(received.data(), &produced, sizeof(Settings));
  Settings consumed;
  // CopyStructure takes no length, so the destination is first opened with the same type and size
  // as the source.
  schema::OpenStructure(&consumed.header, kSettingsType, sizeof(Settings));
  schema::CopyStructure(&consumed.header, reinterpret_cast<const KyvHeader*>(received.data()));
  // The copy validates without a CloseStructure call of its own.
  EXPECT_TRUE(schema::IsStructureValid(&consumed.header));
  EXPECT_EQ(consumed.volume, 11u);
  // The stamps are the producer's, not those that opening the destination had set.
  EXPECT_EQ(consumed.header.timeStamp.seconds, produced.header.timeStamp.seconds);
  EXPECT_EQ(consumed.header.timeStamp.nanoseconds, produced.header.timeStamp.nanoseconds);
}

// The verdict names the rule a sealed block breaks once it is changed or cut short, and the C++
// and C interfaces give one verdict with one text.
TEST(PublicInterfaceTest, TheVerdictSaysWhichRuleBytesBreak) {
  Settings sealed;
  schema::OpenStructure(&sealed.header, kSettingsType, sizeof(Settings));
  schema::CloseStructure(&sealed.header, true);
  Settings changed = sealed;
  // The payload was never set, but flipping a bit changes it whatever it held. The trailer is
  // still the one copied from the sealed block, so the CRC no longer fits.
  changed.volume ^= 1;
  const struct {
    const char* name;
    const Settings* block;
    // How many bytes the caller vouches for, independent of the size field. With a stated size of
    // 56, a length of 47 fails the minimum first, while 48 and 55 pass it and fail because 56 lies
    // beyond them.
    std::size_t length;
    schema::Defect expected;
  } cases[] = {
      {"sealed", &sealed, sizeof(Settings), schema::Defect::kNone},
      {"null pointer", nullptr, sizeof(Settings), schema::Defect::kNullPointer},
      {"47 bytes", &sealed, 47, schema::Defect::kLengthBelowMinimum},
      {"the first 48 bytes", &sealed, 48, schema::Defect::kSizeBeyondLength},
      {"one byte short", &sealed, sizeof(Settings) - 1, schema::Defect::kSizeBeyondLength},
      {"payload changed", &changed, sizeof(Settings), schema::Defect::kCrcMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The null case needs its own branch, as a member's address must not be formed through a null
    // block.
    const KyvHeader* header = c.block != nullptr ? &c.block->header : nullptr;
    const schema::Defect defect = schema::StructureDefect(header, c.length);
    EXPECT_EQ(defect, c.expected);
    EXPECT_EQ(schema::IsStructureValid(header, c.length), defect == schema::Defect::kNone);
    EXPECT_EQ(static_cast<int>(kyv_structure_defect(header, c.length)), static_cast<int>(defect));
  }
  // Runs one past the last defect, so both interfaces must also agree on the text for a value that
  // names no defect.
  for (int value = KYV_DEFECT_NONE; value <= KYV_DEFECT_CRC_MISMATCH + 1; ++value) {
    SCOPED_TRACE(value);
    EXPECT_STREQ(schema::DefectText(static_cast<schema::Defect>(value)),
                 kyv_defect_text(static_cast<kyv_defect>(value)));
  }
  EXPECT_STREQ(schema::DefectText(schema::Defect::kNone), "valid");
  EXPECT_STREQ(schema::DefectText(schema::Defect::kCrcMismatch), "CRC mismatch");
}

// A caller's image with two sealed structures in it, one inside the other's payload: the search
// finds both, with a lambda as a C++17 caller writes it, and the C interface finds the same.
TEST(PublicInterfaceTest, FindsStructuresInsideAnImage) {
  // A size read from the filler alone is 0x5A5A5A5A, far more than the 4096 bytes of the image, so
  // the filler cannot pass for a structure.
  std::vector<unsigned char> image(4096, 0x5A);
  // Seals a block in place around what the image already holds. The payload is saved before
  // opening and put back before closing, so an inner block keeps its bytes whatever opening writes
  // there.
  auto seal = [&image](std::size_t offset, unsigned int size) {
    auto* header = reinterpret_cast<KyvHeader*>(image.data() + offset);
    // The payload runs from 40 bytes after the start to 8 before the end. For offset 1000 and size
    // 128 that is 1040 up to 1120, which encloses the inner block at 1050 up to 1098.
    std::vector<unsigned char> payload(
        image.begin() + static_cast<std::ptrdiff_t>(offset) + 40,
        image.begin() + static_cast<std::ptrdiff_t>(offset + size) - 8);
    schema::OpenStructure(header, kSettingsType, size);
    std::copy(payload.begin(), payload.end(),
              image.begin() + static_cast<std::ptrdiff_t>(offset) + 40);
    schema::CloseStructure(header, false);
  };
  // The inner block must be sealed first: the outer CRC covers its bytes, so sealing it afterwards
  // would invalidate the outer one.
  seal(1050, 48);
  seal(1000, 128);
  std::vector<schema::StructureLocation> found;
  EXPECT_EQ(schema::FindStructures(image.data(), image.size(), 1,
                                   [&found](const schema::StructureLocation& location) {
                                     found.push_back(location);
                                     return true;
                                   }),
            2u);
  ASSERT_EQ(found.size(), 2u);
  // Results come in order of offset, not of sealing, and a hit does not make the search skip its
  // payload. The inner offset, 1050, is not a multiple of 8, so alignment in the image is not
  // required.
  EXPECT_EQ(found[0].offset, 1000u);
  EXPECT_EQ(found[0].size, 128u);
  EXPECT_EQ(found[1].offset, 1050u);
  EXPECT_EQ(found[1].size, 48u);

  // The C interface answers with a status and hands the count back through a pointer. Its visitor
  // is a lambda without captures, which converts to a plain function pointer.
  std::size_t count = 0;
  kyv_error error{};
  EXPECT_EQ(
      kyv_find_structures(
          image.data(), image.size(), 2, [](void*, std::size_t, std::uint32_t) -> int { return 1; },
          nullptr, &count, &error),
      KYV_OK);
  EXPECT_EQ(count, 2u);
  ExpectThrows<schema::Exception>(
      [] {
        schema::FindStructures(nullptr, 1, 1,
                               [](const schema::StructureLocation&) { return true; });
      },
      "Invalid parameters: nullptr.", 0);
}

TEST(PublicInterfaceTest, ExportedConstants) {
  EXPECT_EQ(schema::StructureAligment, 8u);
  EXPECT_EQ(schema::MinimalStructureSize, 48u);
  EXPECT_EQ(schema::CrcValidationValue, 0x2144DF1Cu);
  // The C header's constants are the same.
  EXPECT_EQ(schema::StructureAligment, KYV_STRUCTURE_ALIGNMENT);
  EXPECT_EQ(schema::MinimalStructureSize, KYV_MINIMAL_STRUCTURE_SIZE);
  EXPECT_EQ(schema::CrcValidationValue, KYV_CRC_VALIDATION_VALUE);
}

TEST(PublicInterfaceTest, ExceptionsCrossTheLibraryBoundaryAsEveryClass) {
  Settings settings;
  // 47 is one below the minimum. This failure carries code -2, while the null pointer failures
  // below carry 0.
  ExpectThrows<schema::Exception>(
      [&] { schema::OpenStructure(&settings.header, kSettingsType, 47); },
      "OpenStructure invalid param. Structure Size < Minimal allowed value.", -2);
  ExpectThrows<schema::Exception>([] { schema::CloseStructure(nullptr, false); },
                                  "Invalid parameter - KyvHeader pointer is null.", 0);
  ExpectThrows<schema::Exception>([&] { schema::CopyStructure(nullptr, &settings.header); },
                                  "Invalid parameters: nullptr.", 0);
  // Handlers for the base classes match it too.
  EXPECT_THROW(schema::CloseStructure(nullptr, false), kyv::Exception);
  // Matching by a base class needs the library and this program to agree on the exception's type
  // information.
  EXPECT_THROW(schema::CopyStructure(nullptr, &settings.header), std::exception);
}

TEST(PublicInterfaceTest, ExceptionsMadeByTheCallerUseTheExportedClass) {
  const schema::Exception empty;
  // A default exception has an empty text, not a null pointer, so what() can be printed without a
  // check.
  EXPECT_STREQ(empty.what(), "");
  EXPECT_EQ(empty.code(), 0);
  const schema::Exception copy(schema::Exception("message", 5));
  EXPECT_STREQ(copy.what(), "message");
  EXPECT_EQ(copy.code(), 5);
}

}  // namespace
