/*
 * Checks the text made from a block's facts: adapter addresses, time stamps, the one-line check
 * verdict, and the JSON and text forms of an inspection. No block file is read here. The tests
 * fill a BlockFacts by hand, mostly by changing one field of the sample from ValidFacts, and
 * compare the resulting text. JSON output is parsed again before its fields are compared, so
 * malformed output fails a test as surely as a wrong value does.
 */
#include "block_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace kyv::kyvstruct {
namespace {

// Parsing throws on malformed JSON, which fails the calling test. The ordered type keeps the
// fields in the order they were printed.
nlohmann::ordered_json ParsedJson(std::string_view file, const BlockFacts& facts) {
  return nlohmann::ordered_json::parse(InspectJson(file, facts));
}

// The third value has bits set above the low 48: its leading FFFF must not show up in the text.
TEST(BlockTextTest, AdapterAddressTakesTheLow48BitsFirstOctetFirst) {
  EXPECT_EQ(AdapterAddressText(0x001A2B3C4D5E), "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(AdapterAddressText(0), "00:00:00:00:00:00");
  EXPECT_EQ(AdapterAddressText(0xFFFF'F0E1D2C3B4A5), "F0:E1:D2:C3:B4:A5");
}

// Seconds and nanoseconds are added before the date is worked out, so either may be negative and
// nanoseconds may exceed a second. For -86401 s and -500000000 ns the sum is -86401.5 s, which is
// 1.5 s before the start of 1969-12-31, hence 23:59:58.5 on the 30th. The fraction has seven
// digits, or nine when the value is not a multiple of 100 ns. A carry or borrow that leaves the
// 64-bit range of seconds gives "out of range".
TEST(BlockTextTest, TimeStampAsUtcIso8601) {
  struct Case {
    std::string name;
    std::int64_t seconds;
    std::int32_t nanoseconds;
    std::string expected;
  };
  const Case cases[] = {
      {"epoch", 0, 0, "1970-01-01T00:00:00.0000000Z"},
      {"one tick after", 0, 100, "1970-01-01T00:00:00.0000001Z"},
      {"one tick before: negative nanoseconds", 0, -100, "1969-12-31T23:59:59.9999999Z"},
      {"before 1970", -86401, -500000000, "1969-12-30T23:59:58.5000000Z"},
      {"leap day", 951782400, 999999900, "2000-02-29T00:00:00.9999999Z"},
      {"recent", 1797952672, 503256800, "2026-12-22T15:17:52.5032568Z"},
      {"not a multiple of 100 ns", 0, 123456789, "1970-01-01T00:00:00.123456789Z"},
      {"nanoseconds above a second", 0, 1500000000, "1970-01-01T00:00:01.5000000Z"},
      {"last second of 9999", 253402300799, 0, "9999-12-31T23:59:59.0000000Z"},
      {"year 10000", 253402300800, 0, "+10000-01-01T00:00:00.0000000Z"},
      {"year -1", -62198755200, 0, "-0001-01-01T00:00:00.0000000Z"},
      // Where the 400-year eras of the calendar begin, at year 0 and before it.
      {"era start at year 0", -62162035200, 0, "0000-03-01T00:00:00.0000000Z"},
      {"the day before it", -62162121600, 0, "0000-02-29T00:00:00.0000000Z"},
      {"era start before year 0", -74784816000, 0, "-0400-03-01T00:00:00.0000000Z"},
      {"the day before that", -74784902400, 0, "-0400-02-29T00:00:00.0000000Z"},
      {"its last second", -74784816001, 0, "-0400-02-29T23:59:59.0000000Z"},
      {"largest seconds", std::numeric_limits<std::int64_t>::max(), 0,
       "+292277026596-12-04T15:30:07.0000000Z"},
      {"smallest seconds", std::numeric_limits<std::int64_t>::min(), 0,
       "-292277022657-01-27T08:29:52.0000000Z"},
      {"past the largest", std::numeric_limits<std::int64_t>::max(), 1000000000, "out of range"},
      {"past the smallest", std::numeric_limits<std::int64_t>::min(), -1, "out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TimeStampText(c.seconds, c.nanoseconds), c.expected);
  }
}

// A valid block of 64 bytes for the tests to alter. Its 100 nanoseconds show up as .0000001 in the
// time stamp, its payload is 64 - 48 = 16 bytes, and its stored and computed CRCs are equal.
BlockFacts ValidFacts() {
  BlockFacts facts;
  facts.fileLength = 64;
  facts.header = HeaderFields{64, 0x80000042, 0x001A2B3C4D5E, 0, 0, 100, 0};
  facts.trailer = TrailerFields{64, 0x0BADCAFE, 0x0BADCAFE};
  facts.holdsOneBlock = true;
  facts.valid = true;
  return facts;
}

TEST(BlockTextTest, CheckLine) {
  EXPECT_EQ(CheckLine("a.kyv", ValidFacts()), "a.kyv: valid");
  BlockFacts invalid = ValidFacts();
  invalid.valid = false;
  invalid.reason = "CRC mismatch";
  EXPECT_EQ(CheckLine("dir/b c.kyv", invalid), "dir/b c.kyv: invalid: CRC mismatch");
}

TEST(BlockTextTest, JsonCarriesEveryFact) {
  const nlohmann::ordered_json json = ParsedJson("a.kyv", ValidFacts());
  EXPECT_EQ(json["file"], "a.kyv");
  EXPECT_EQ(json["fileLength"], 64);
  EXPECT_EQ(json["size"], 64);
  EXPECT_EQ(json["type"], "0x80000042");
  EXPECT_EQ(json["typeTopBitSet"], true);
  EXPECT_EQ(json["machineId"], "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(json["timeStamp"], "1970-01-01T00:00:00.0000001Z");
  EXPECT_EQ(json["payloadLength"], 16);
  EXPECT_EQ(json["trailerSize"], 64);
  EXPECT_EQ(json["storedCrc"], "0x0BADCAFE");
  EXPECT_EQ(json["computedCrc"], "0x0BADCAFE");
  EXPECT_EQ(json["valid"], true);
  EXPECT_TRUE(json["reason"].is_null());
}

TEST(BlockTextTest, JsonPayloadLengthFollowsTheSizeField) {
  // The smallest block has a payload of no bytes; only a size below 48 has none at all.
  const struct {
    std::uint32_t size;
    nlohmann::ordered_json payloadLength;
  } cases[] = {{48, 0}, {56, 8}, {47, nullptr}, {0, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size));
    BlockFacts facts = ValidFacts();
    // Only the header's size changes; the file length and the trailer still say 64. The payload
    // length must therefore come from this field: 56 gives 8, while 47 gives null instead of
    // wrapping below zero.
    facts.header->size = c.size;
    EXPECT_EQ(ParsedJson("a.kyv", facts)["payloadLength"], c.payloadLength);
  }
}

// A name in valid UTF-8 comes back unchanged after parsing. In any other name the bad byte becomes
// the four characters \xFF and a real backslash is doubled, so the two stay distinct;
// fileNameEscaped tells a reader which form the name has.
TEST(BlockTextTest, JsonIsValidForAnyName) {
  struct Case {
    std::string name;
    std::string file;
    std::string shown;
    bool escaped;
  };
  const Case cases[] = {
      {"plain", "a.kyv", "a.kyv", false},
      {"newline and escape", "nl\nforged.kyv: valid\x1B[2J", "nl\nforged.kyv: valid\x1B[2J", false},
      {"UTF-8", "gr\xC3\xBC\xC3\x9F.kyv", "gr\xC3\xBC\xC3\x9F.kyv", false},
      {"not UTF-8", "\xFF\\x.kyv", "\\xFF\\\\x.kyv", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dumped = InspectJson(c.file, ValidFacts());
    const nlohmann::json parsed = nlohmann::json::parse(dumped);
    EXPECT_EQ(parsed["file"], c.shown);
    EXPECT_EQ(parsed["fileNameEscaped"], c.escaped);
    // JSON keeps every character in its string: one object, no raw control characters.
    EXPECT_EQ(dumped.find('\x1B'), std::string::npos);
  }
}

TEST(BlockTextTest, JsonOfAShortFileHasNullsAndAReason) {
  // Header and trailer stay unset, as for a file too short to hold them.
  BlockFacts facts;
  facts.fileLength = 12;
  facts.reason = "file shorter than 48 bytes (12 bytes)";
  const nlohmann::ordered_json json = ParsedJson("short", facts);
  for (const char* field : {"size", "type", "machineId", "timeStamp", "payloadLength",
                            "trailerSize", "storedCrc", "computedCrc"}) {
    SCOPED_TRACE(field);
    // at() throws when the key is absent, so a field that is left out fails here, unlike one
    // printed as null.
    EXPECT_TRUE(json.at(field).is_null());
  }
  EXPECT_EQ(json["valid"], false);
  EXPECT_EQ(json["reason"], facts.reason);
  // The text form says the same and ends with the verdict.
  const std::string text = InspectText("short", facts);
  EXPECT_NE(text.find("header:       incomplete\n"), std::string::npos) << text;
  EXPECT_NE(text.find("verdict:      invalid: file shorter than 48 bytes (12 bytes)\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace kyv::kyvstruct
