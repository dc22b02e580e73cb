/*
 * Checks the conversion of hardware addresses to text and back, and the string splitter, with
 * tables of inputs and results. Writing accepts six or eight bytes and gives upper-case pairs;
 * reading is more lenient and takes signs, prefixes, short fields and stray white space. One
 * shared table of parse cases runs twice, first in the locale the process starts with and then in
 * another one, to show that the rules do not move with it. Refusals are told apart by their
 * message, with code 0 throughout.
 */
#include "host/mac_address.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "KyvStructureTools.h"
#include "support/expect_throws.h"

namespace kyv::host {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char kInvalidAddressSize[] = "Invalid mac-address size.";
// Given for texts under 17 characters, the length of six two-digit pairs with five colons.
constexpr char kTextTooShort[] = "Invalid parameter - mac address (size).";
constexpr char kInvalidElement[] = "Invalid mac-address string element.";
constexpr char kInvalidResultSize[] = "Invalid mac-addr result (size).";

using testing::ExpectThrows;

TEST(MacAddressToStringTest, WritesUpperCaseHexPairsJoinedByColons) {
  const struct {
    Bytes address;
    const char* text;
  } cases[] = {
      {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, "00:1A:2B:3C:4D:5E"},
      {{0xAB, 0xCD, 0xEF, 0x00, 0x00, 0xFF}, "AB:CD:EF:00:00:FF"},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}, "01:02:03:04:05:06:07:08"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(MacAddressToString(test.address), test.text);
  }
}

TEST(MacAddressToStringTest, RefusesCountsOtherThanSixAndEight) {
  for (const std::size_t count : {0u, 1u, 5u, 7u, 9u, 16u}) {
    SCOPED_TRACE(count);
    // The parentheses ask for count copies of 0x11; braces would mean a list of two elements.
    const Bytes address(count, 0x11);
    ExpectThrows<Exception>([&] { MacAddressToString(address); }, kInvalidAddressSize, 0);
  }
}

TEST(MacAddressFromStringTest, ReadsBackWhatTheWriterWrote) {
  // Values such as 0x80 and 0xFF are included because they have the top bit set and would show a
  // sign error on the way through text.
  for (const Bytes& address :
       {Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, Bytes{0xFF, 0x80, 0x7F, 0x01, 0x10, 0xA0},
        Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08},
        Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}) {
    const std::string text = MacAddressToString(address);
    SCOPED_TRACE(text);
    EXPECT_EQ(MacAddressFromString(text), address);
  }
}

// One text and its outcome. A field is read as a signed 32-bit hexadecimal number and cut to its
// low byte: 1FF is 511 and gives FF, -1 gives FF as well, and 100 gives 00. FFFFFFFF is refused
// rather than taken as -1, because it lies above 7FFFFFFF.
struct ParseCase {
  const char* name;
  std::string text;
  std::optional<Bytes> address;  // empty when the text is refused
  // Set only for refused texts; it stays null when address holds a value and is not read then.
  const char* failure = nullptr;
};

// Has to stand before kParseCases, which copies it while being initialised; objects in one source
// file are initialised in the order of their definitions.
const Bytes kZeroThroughF{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

// The order of the checks decides which message a text gets. Length comes first and counts white
// space too: 1:2:3:4:5:6 has 11 characters and is refused, while six trailing spaces make it 17
// and it parses. The fields come next and their number last, so nine fields ending in ZZ fail as
// an invalid element, not as a wrong size, and 17 colons, which leave no field at all, fail on the
// number.
const ParseCase kParseCases[] = {
    {"lower case", "0a:0b:0c:0d:0e:0f", kZeroThroughF},
    {"colon at the end", "0a:0b:0c:0d:0e:0f:", kZeroThroughF},
    {"empty fields dropped", "0A:0B::0C:0D:0E:0F", kZeroThroughF},
    {"colons around", ":0A:0B:0C:0D:0E:0F:", kZeroThroughF},
    {"space inside a field", "0 A:0B:0C:0D:0E:0F", kZeroThroughF},
    {"tabs and line ends removed", "\t0A:\r\n0B:0C:0D:0E:0F", kZeroThroughF},
    {"short fields padded to length", "1:2:3:4:5:6      ", Bytes{1, 2, 3, 4, 5, 6}},
    {"eight fields", "00:11:22:33:44:55:66:77", Bytes{0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}},
    {"low byte of 1FF", "1FF:00:00:00:00:00", Bytes{0xFF, 0, 0, 0, 0, 0}},
    {"minus one", "-1:00:00:00:00:00", Bytes{0xFF, 0, 0, 0, 0, 0}},
    {"low byte of 100", "100:00:00:00:00:00", Bytes{0, 0, 0, 0, 0, 0}},
    {"hex prefix", "0x1A:00:00:00:00:00", Bytes{0x1A, 0, 0, 0, 0, 0}},
    {"upper-case prefix after a sign", "-0X1:00:00:00:00:00", Bytes{0xFF, 0, 0, 0, 0, 0}},
    {"plus sign", "+7:00:00:00:00:00", Bytes{0x07, 0, 0, 0, 0, 0}},
    {"largest 32-bit value", "7FFFFFFF:00:00:00:00:00", Bytes{0xFF, 0, 0, 0, 0, 0}},
    {"smallest 32-bit value", "-80000000:00:00:00:00:00", Bytes{0x00, 0, 0, 0, 0, 0}},
    {"leading zeros stay in range", "000000000000001:00:00:00:00:00", Bytes{1, 0, 0, 0, 0, 0}},
    {"vertical tab and form feed before digits", "\v01:\f02:03:04:05:06", Bytes{1, 2, 3, 4, 5, 6}},

    {"empty", "", std::nullopt, kTextTooShort},
    {"16 characters", "00:11:22:33:44:5", std::nullopt, kTextTooShort},
    {"six short fields", "1:2:3:4:5:6", std::nullopt, kTextTooShort},
    {"hyphens", "00-11-22-33-44-55", std::nullopt, kInvalidElement},
    {"spaces for colons", "0A 0B 0C 0D 0E 0F", std::nullopt, kInvalidElement},
    {"above the 32-bit range", "80000000:00:00:00:00:00", std::nullopt, kInvalidElement},
    {"FFFFFFFF", "FFFFFFFF:00:00:00:00:00", std::nullopt, kInvalidElement},
    {"below the 32-bit range", "-80000001:00:00:00:00:00", std::nullopt, kInvalidElement},
    {"prefix without digits", "0x:00:00:00:00:00", std::nullopt, kInvalidElement},
    {"not a digit", "G0:00:00:00:00:00", std::nullopt, kInvalidElement},
    {"sign alone", "+:00:00:00:00:00:00", std::nullopt, kInvalidElement},
    {"two signs", "--1:00:00:00:00:00", std::nullopt, kInvalidElement},
    {"vertical tab after digits", "1\v:00:00:00:00:00", std::nullopt, kInvalidElement},
    {"non-breaking space before digits",
     "\xA0"
     "1:00:00:00:00:00",
     std::nullopt, kInvalidElement},
    {"full-width digit bytes", "\xEF\xBC\x91:00:00:00:00:00", std::nullopt, kInvalidElement},
    {"invalid field among too many", "00:11:22:33:44:55:66:77:ZZ", std::nullopt, kInvalidElement},
    {"seven fields", "00:11:22:33:44:55:66", std::nullopt, kInvalidResultSize},
    {"nine fields", "00:11:22:33:44:55:66:77:88", std::nullopt, kInvalidResultSize},
    {"17 colons", std::string(17, ':'), std::nullopt, kInvalidResultSize},
};

void ExpectEveryParseCase() {
  for (const ParseCase& test : kParseCases) {
    SCOPED_TRACE(test.name);
    if (test.address) {
      EXPECT_EQ(MacAddressFromString(test.text), *test.address);
    } else {
      ExpectThrows<Exception>([&] { MacAddressFromString(test.text); }, test.failure, 0);
    }
  }
}

TEST(MacAddressFromStringTest, FollowsTheFieldRules) { ExpectEveryParseCase(); }

// The rules are ASCII whatever locale the host program has chosen.
TEST(MacAddressFromStringTest, IgnoresTheProcessLocale) {
  const char* chosen = nullptr;
  // POSIX names, then the name the Windows runtime knows.
  for (const char* locale : {"C.UTF-8", "en_US.UTF-8", "de_DE.ISO-8859-1", "German_Germany.1252"}) {
    // setlocale returns null and changes nothing when a name is not installed, so the loop stops
    // at the first locale that took effect.
    if ((chosen = std::setlocale(LC_ALL, locale)) != nullptr) break;
  }
  if (chosen == nullptr) GTEST_SKIP() << "no locale besides C installed";
  ExpectEveryParseCase();
  // The locale belongs to the whole process, so it is put back for the tests that run after this
  // one.
  std::setlocale(LC_ALL, "C");
}

// Spaces, tabs, carriage returns and line feeds vanish from the tokens, but an empty delimiter
// returns the text untouched as a single token, even when it is empty. Matching runs from left to
// right and resumes behind each match: x::y:::z cut at :: gives x, y and :z, since the third colon
// of the run has no partner left.
TEST(SplitStringTest, CutsAtNonOverlappingDelimitersAndDropsEmptyTokens) {
  using Tokens = std::vector<std::u16string>;
  const struct {
    const char* name;
    std::u16string text;
    std::u16string delimiter;
    Tokens tokens;
  } cases[] = {
      {"empty delimiter keeps the text", u" a:b \t", u"", {u" a:b \t"}},
      {"empty delimiter keeps an empty text", u"", u"", {u""}},
      {"empty text", u"", u":", {}},
      {"removed characters and delimiters only", u"\t: \r\n:: ", u":", {}},
      {"vertical tab and form feed stay", u"\v:\f", u":", {u"\v", u"\f"}},
      {"occurrences do not overlap", u"x::y:::z", u"::", {u"x", u"y", u":z"}},
      {"delimiter longer than the text", u"ab", u"abc", {u"ab"}},
      {"delimiter at the very end", u"a:b:", u":", {u"a", u"b"}},
      {"white space inside a token", u" 0 A\t: B\n", u":", {u"0A", u"B"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(SplitString(test.text, test.delimiter), test.tokens);
  }
}

}  // namespace
}  // namespace kyv::host
