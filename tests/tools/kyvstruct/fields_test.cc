// Fields by name through a layout file: the reader's refusals, the values' checks and round trip,
// a structure this compiler lays out read and changed by the tool, and the commands' promises.
#include <poll.h>
#include <stdlib.h>

#include <KyvStructureTools.h>

#include <cmath>
#include <cstddef>
#include <limits>

#include "layout_file.h"
#include "tools/kyvstruct/tool_test.h"
#include "value_text.h"

namespace kyv::kyvstruct {
namespace {

using Json = nlohmann::ordered_json;
namespace library = kyv::configuration::schema;

// The table is read and parsed anew on each call, so a test that loops over part of it keeps the
// result in a variable first.
Json Cases() { return Json::parse(ReadText(KYV_LAYOUT_CASES)); }

// Turns ParseLayout's outcome into one string that a test can compare: the message of a
// LayoutError, or "accepted" when nothing is thrown. An exception of another type isn't caught
// here, so it fails the test instead of passing for a refusal.
std::string LayoutRefusal(const std::string& text) {
  try {
    ParseLayout(text);
  } catch (const LayoutError& error) {
    return error.what();
  }
  return "accepted";
}

// The table both readers share (the Python Layout reads it too).
TEST(LayoutFileTest, RefusesEachBrokenRuleNamingTheFieldAndTheRule) {
  // The table must outlive the loop below, since `entry` refers into it. It is const, and
  // nlohmann's operator[] on a const object has no defined result for an absent key, so "layouts"
  // has to exist, and so do "layout" and "error" in each entry.
  const Json cases = Cases();
  for (const Json& entry : cases["layouts"]) {
    SCOPED_TRACE(entry["layout"].dump());
    // A null "error" marks a layout that must be accepted, and is mapped to the word LayoutRefusal
    // answers with.
    const std::string expected =
        entry["error"].is_null() ? "accepted" : entry["error"].get<std::string>();
    // The layout goes back to text because ParseLayout takes text. What the JSON parser has
    // already dropped, such as the first of two equal keys, can't be tested through this table.
    EXPECT_EQ(LayoutRefusal(entry["layout"].dump()), expected);
  }
}

// These cases are raw text because they couldn't survive in the shared table: it is parsed and
// dumped again before ParseLayout sees it, which would lose a repeated key and could not carry
// text that isn't JSON at all.
TEST(LayoutFileTest, RefusesTextThatIsNotOneStrictLayout) {
  std::string deep = R"({"name": "s", "offset": 40, "kind": "struct", "size": 8, "fields": []})";
  // Each pass wraps the previous field in one more structure. Starting from one and wrapping 32
  // times gives 33 levels, one more than the 32 allowed.
  for (int i = 0; i < 32; ++i) {
    deep = R"({"name": "s", "offset": 40, "kind": "struct", "size": 8, "fields": [)" + deep + "]}";
  }
  // The head leaves its object open so that each case can add the rest. It already holds "size":
  // 56, which is why a case that adds "size": 64 repeats a key.
  const std::string head =
      R"({"format": "kyvstruct-layout", "version": 1, "name": "N", "size": 56, "abi": "x", )";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"",
       "not JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected "
       "end of input; expected '[', '{', or a literal"},
      {"[]", "a layout is a JSON object"},
      {head + R"("size": 64, "fields": []})", "key \"size\" appears twice in one object"},
      {head + R"("fields": [{"name": "a", "name": "b", "offset": 40, "kind": "bool"}]})",
       "key \"name\" appears twice in one object"},
      {head + R"("comment": 5, "fields": []})", "\"comment\" must be a string"},
      {head + R"("fields": [)" + deep + "]}", "field " +
                                                  [] {
                                                    // The message names the field at which the limit is
                                                    // passed: the first "s" and 32 times ".s" make the
                                                    // path of the 33rd level.
                                                    std::string path = "s";
                                                    for (int i = 0; i < 32; ++i) path += ".s";
                                                    return path;
                                                  }() +
                                                  ": nested deeper than 32 levels"},
  };
  // The comparison is of the whole message, so the wording, including the part that comes from the
  // JSON parser, is under test too.
  for (const auto& [text, error] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(LayoutRefusal(text), error);
  }
  // The counterpart of the case with "comment": 5: the key itself is allowed as long as its value
  // is a string.
  EXPECT_EQ(LayoutRefusal(head + R"("comment": "hand-made", "fields": []})"), "accepted");
}

// Holds one parsed layout and a block of its size, in memory only, so that the checks on values
// run without the tool, a file or a seal. A fresh block of zero bytes is made for each test, but
// the cases looped over within a test share it.
class FieldValuesTest : public ::testing::Test {
 protected:
  FieldValuesTest() : layout_(ParseLayout(Cases()["settings"].dump())), block_(layout_.size) {}

  // The message of writing `assignment` (FIELD=VALUE) as the command line gives it.
  std::string TextRefusal(const std::string& assignment) {
    // The split is at the first "=", so a value may hold further ones. The cases here have at
    // least one.
    const std::size_t equals = assignment.find('=');
    try {
      // Both steps are inside the try because either can refuse: FindField for a path that leads
      // nowhere, as in gain[4], and WriteText for a value that doesn't fit, as in volume=256.
      WriteText(FindField(layout_, assignment.substr(0, equals)), assignment.substr(equals + 1),
                block_.data());
    } catch (const FieldError& error) {
      return error.what();
    }
    return "accepted";
  }

  // Must stay declared before block_: members are initialised in order of declaration, and the
  // constructor sizes block_ from layout_.size.
  Layout layout_;
  std::vector<std::byte> block_;
};

// Values come here as JSON, through WriteFields, where the next test gives them as command-line
// text through WriteText. The expected messages come from the shared table.
TEST_F(FieldValuesTest, RefusesBadValuesNamingTheFieldTheValueAndTheRange) {
  const Json cases = Cases();
  for (const Json& entry : cases["values"]) {
    SCOPED_TRACE(entry["values"].dump());
    // Stays "accepted" if WriteFields doesn't throw, so a missing refusal shows up as a difference
    // in the message rather than passing unseen.
    std::string message = "accepted";
    try {
      WriteFields(layout_, entry["values"], block_.data());
    } catch (const FieldError& error) {
      message = error.what();
    }
    EXPECT_EQ(message, entry["error"].get<std::string>());
  }
}

TEST_F(FieldValuesTest, ChecksCommandLineTextAndPaths) {
  // The pairs sit on both sides of a limit where there is one: 255 and 256 for uint8, -2147483648
  // and one less for int32, 16 and 17 bytes for the label, 7 and 8 for three unsigned bits, -16
  // and -17 for five signed ones. Hexadecimal is held to the same range as decimal, and 1e-45 and
  // 5e-324 show that the smallest denormal numbers aren't taken for out of range.
  const struct {
    const char* assignment;
    const char* error;
  } cases[] = {
      {"volume=255", "accepted"},
      {"volume=0xFF", "accepted"},
      {"volume=0x100", "volume: 0x100 is out of range for uint8 (0 to 255)"},
      {"volume=256", "volume: 256 is out of range for uint8 (0 to 255)"},
      {"volume=-0", "volume: -0 is out of range for uint8 (0 to 255)"},
      {"volume=ten", "volume: \"ten\" is not a decimal or 0x hexadecimal integer"},
      {"volume= 1", "volume: \" 1\" is not a decimal or 0x hexadecimal integer"},
      {"gain[3]=-2147483648", "accepted"},
      {"gain[3]=-2147483649",
       "gain[3]: -2147483649 is out of range for int32 (-2147483648 to 2147483647)"},
      {"gain[4]=1", "gain[4]: index 4 is beyond its 4 elements"},
      {"gain[x]=1", "gain[x]: an index is a decimal number"},
      {"gain[1=1", "gain[1: an index is not closed by ]"},
      {"gain=[1,2]", "gain: expected an array of 4 elements, not [1,2]"},
      {"gain=1", "gain: expected an array of 4 elements, not 1"},
      {"gain=[1,2",
       "gain: an array or a structure is given as JSON: not JSON: parse error at line 1, column 5: "
       "syntax error while parsing array - unexpected end of input; expected ']'"},
      {"grid[1]=[4,5,6]", "accepted"},
      {"grid[1][3]=1", "grid[1][3]: index 3 is beyond its 3 elements"},
      {"volume[0]=1", "volume[0]: not an array"},
      {"volume.x=1", "volume: not a struct or union"},
      {"limits.mid=1", "limits.mid: no such field"},
      {"limits={\"max\":3}", "accepted"},
      {"nosuch=1", "nosuch: no such field"},
      {".x=1", ".x: not a field path (such as limits.max or gains[2])"},
      {"on=yes", "on: \"yes\" is not true, false, 0 or 1"},
      {"on=1", "accepted"},
      {"mode=turbo",
       "mode: \"turbo\" is not a value of the enumeration (off, eco, full) nor an integer"},
      {"mode=7", "accepted"},
      {"mode=-1", "mode: -1 is out of range for enum of 32 unsigned bits (0 to 4294967295)"},
      {"ratio=abc", "ratio: \"abc\" is not a number, nan, inf or -inf"},
      {"ratio=1e", "ratio: \"1e\" is not a number, nan, inf or -inf"},
      {"ratio=1e39", "ratio: 1e39 is out of range for float"},
      {"ratio=-inf", "accepted"},
      {"ratio=1e-45", "accepted"},
      {"scale=1e400", "scale: 1e400 is out of range for double"},
      {"scale=nan", "accepted"},
      {"scale=5e-324", "accepted"},
      {"label=0123456789abcdef", "accepted"},
      {"label=0123456789abcdefg", "label: a text of 17 bytes is longer than the field's 16"},
      {"a=7", "accepted"},
      {"a=8", "a: 8 is out of range for 3-bit unsigned bit-field (0 to 7)"},
      {"b=-16", "accepted"},
      {"b=-17", "b: -17 is out of range for 5-bit signed bit-field (-16 to 15)"},
  };
  // An accepted assignment does write into block_, so later cases run on a block that is no longer
  // zero.
  for (const auto& [assignment, error] : cases) {
    SCOPED_TRACE(assignment);
    EXPECT_EQ(TextRefusal(assignment), error);
  }
}

// A bit-field is written into its unit without touching its neighbours' bits.
TEST_F(FieldValuesTest, BitFieldsShareTheirUnit) {
  // The byte shared by a and b starts with its bits set, so a writer that only ORs a value in
  // would leave 1s where 0s belong. The 0xA5 in the last byte of the 32-bit unit shows whether a
  // write of the unit puts back the bits it doesn't own.
  block_[120] = std::byte{0xFF};
  block_[123] = std::byte{0xA5};
  ASSERT_EQ(TextRefusal("a=2"), "accepted");
  ASSERT_EQ(TextRefusal("b=-3"), "accepted");
  // a = 010, b = 11101 above it; bits 8 on keep what they held.
  EXPECT_EQ(block_[120], std::byte{0b11101010});
  // A write of b that spilled the sign of -3 past its five bits would turn this byte to 0xFF.
  EXPECT_EQ(block_[121], std::byte{0});
  EXPECT_EQ(block_[123], std::byte{0xA5});
  // The five bits 11101 are 29 without a sign; the reader has to extend the top bit to get 29 - 32
  // = -3.
  EXPECT_EQ(ReadValue(FindField(layout_, "b"), block_.data()), -3);
  EXPECT_EQ(ReadValue(FindField(layout_, "a"), block_.data()), 2);
}

// Every value read from bytes writes back the same bytes, the extremes of each kind included.
TEST(FieldRoundTripTest, ValuesReadBackWriteTheSameBytes) {
  // The fields are packed without regard to alignment: f ends at 64 + 5 * 4 = 84, and the double d
  // starts right there, which is not a multiple of 8. Bytes 120 to 127, the last 8 of the block,
  // belong to no field.
  const Layout layout = ParseLayout(R"({"format": "kyvstruct-layout", "version": 1,
    "name": "Edges", "size": 128, "abi": "x", "fields": [
    {"name": "i", "offset": 40, "kind": "int", "bits": 64, "count": 2},
    {"name": "u", "offset": 56, "kind": "uint", "bits": 64},
    {"name": "f", "offset": 64, "kind": "float", "count": 5},
    {"name": "d", "offset": 84, "kind": "double"},
    {"name": "t", "offset": 92, "kind": "text", "length": 4, "count": 3},
    {"name": "e", "offset": 104, "kind": "enum", "bits": 64, "signed": true,
     "values": {"lowest": -9223372036854775808, "one": 1}, "count": 2}]})");
  std::vector<std::byte> bytes(layout.size);
  // The values are the awkward ones of each kind: both ends of int64, the top of uint64, the
  // smallest float and double, minus zero, and minus infinity as a string because JSON has no
  // number for it. "abcd" fills its 4 bytes with no NUL after it; 104, 105, 0, 33 is "hi", a NUL
  // and "!", which has to stay a list of bytes because a text ending at the NUL would lose the
  // "!".
  Json values = Json::parse(R"({
    "i": [-9223372036854775808, 9223372036854775807], "u": 18446744073709551615,
    "f": [1e-45, -0.0, 3.4028235e38, 0.1, "-inf"], "d": 5e-324,
    "t": ["abcd", "", [104, 105, 0, 33]], "e": ["lowest", 5]})");
  WriteFields(layout, values, bytes.data());
  const Json read = ReadFields(layout, bytes.data());
  // Comparing the dumped text also checks the form of each value: a float 0.1 must read back as
  // 0.1, not as 0.10000000149011612, and the enumeration's 5, which has no name, must stay a
  // number.
  EXPECT_EQ(read.dump(), values.dump());
  // Text that is not UTF-8 reads as its bytes.
  bytes[96] = std::byte{0xFF};
  const Json changed = ReadFields(layout, bytes.data());
  // t starts at 92 with 4 bytes an element, so byte 96 is the first of t[1], which held the empty
  // text. 0xFF can't occur in UTF-8.
  EXPECT_EQ(changed["t"][1].dump(), "[255,0,0,0]");
  std::vector<std::byte> rebuilt(layout.size);
  // The values pass through text once more, as they do between show and a values file, so whatever
  // the dump loses would show. Comparing whole vectors works because both start as zeros and the
  // bytes outside the fields stay so.
  WriteFields(layout, Json::parse(changed.dump()), rebuilt.data());
  EXPECT_EQ(rebuilt, bytes);
}

// A producer's structure as this compiler lays it out: the layout is written from its offsets.
enum class Mode : std::uint32_t { kOff, kEco, kFull };
// Two 4-byte members and no padding, so the layout's "size" is exactly the sum of its two fields.
struct Limits {
  std::int32_t min;
  std::int32_t max;
};
// Three bytes of members, padded to 4 for the alignment of id. That makes the step between table
// elements 4 bytes, and sizeof(Entry), not the sum of the members, has to go into the layout as
// "size".
struct Entry {
  std::uint16_t id;
  std::uint8_t flags;
};
// Both members lie in one byte of the 32-bit unit, a in its low 3 bits and b in the 5 above, where
// the compiler fills units from the low end. SettingsLayout states those positions by hand, so a
// change of width or order here must be made there too.
struct Bits {
  std::uint32_t a : 3;
  std::int32_t b : 5;
};
// Mixes member sizes on purpose of testing gaps: gain needs an alignment of 4, so bytes are left
// unnamed after the one-byte volume, which sits right behind the 40-byte header. A member added,
// removed or resized here must follow in SettingsLayout, and usually in Produced and the expected
// output.
struct Settings {
  KyvHeader header;
  std::uint8_t volume;
  std::int32_t gain[4];
  std::int16_t grid[2][3];
  bool on;
  float ratio;
  double scale;
  char label[16];
  Mode mode;
  Limits limits;
  Entry table[3];
  Bits bits;
  std::int64_t big;
  std::uint8_t trailer[8];
};
// The trailer has to be the last 8 bytes of the structure. Padding behind it would make
// sizeof(Settings), which is used as the block's size, reach past it.
static_assert(offsetof(Settings, trailer) == sizeof(Settings) - 8);

// Writes the layout text for Settings from offsetof and sizeof, so that it follows whatever gaps
// this compiler leaves. Neither header nor trailer appears as a field.
std::string SettingsLayout() {
  // Returns an ordered object, and callers add keys such as "count" to it afterwards. The order of
  // the fields pushed below is the order in which show lists them, which the tests compare as
  // text.
  auto scalar = [](const char* name, std::size_t offset, const char* kind, int bits) {
    return Json{{"name", name}, {"offset", offset}, {"kind", kind}, {"bits", bits}};
  };
  Json fields = Json::array();
  fields.push_back(scalar("volume", offsetof(Settings, volume), "uint", 8));
  Json gain = scalar("gain", offsetof(Settings, gain), "int", 32);
  gain["count"] = 4;
  fields.push_back(gain);
  Json grid = scalar("grid", offsetof(Settings, grid), "int", 16);
  // Two numbers in braces become the JSON array [2,3]: two rows of three elements.
  grid["count"] = {2, 3};
  fields.push_back(grid);
  fields.push_back({{"name", "on"}, {"offset", offsetof(Settings, on)}, {"kind", "bool"}});
  fields.push_back({{"name", "ratio"}, {"offset", offsetof(Settings, ratio)}, {"kind", "float"}});
  fields.push_back({{"name", "scale"}, {"offset", offsetof(Settings, scale)}, {"kind", "double"}});
  fields.push_back({{"name", "label"},
                    {"offset", offsetof(Settings, label)},
                    {"kind", "text"},
                    {"length", sizeof(Settings::label)}});
  Json mode = scalar("mode", offsetof(Settings, mode), "enum", 32);
  // Braced pairs that each begin with a string become one JSON object, so this is a map of names
  // to values and not a list of lists.
  mode["values"] = {{"off", 0}, {"eco", 1}, {"full", 2}};
  fields.push_back(mode);
  // The fields inside a structure carry offsets from the start of the block, not from the start of
  // the structure, hence the sum of the two offsetof values below.
  const std::size_t limits = offsetof(Settings, limits);
  fields.push_back({{"name", "limits"},
                    {"offset", limits},
                    {"kind", "struct"},
                    {"size", sizeof(Limits)},
                    {"fields",
                     {scalar("min", limits + offsetof(Limits, min), "int", 32),
                      scalar("max", limits + offsetof(Limits, max), "int", 32)}}});
  // For an array of structures the inner offsets are those of element 0. A later element is
  // reached by adding the size: table[1].id lies sizeof(Entry) bytes after table[0].id.
  const std::size_t table = offsetof(Settings, table);
  fields.push_back({{"name", "table"},
                    {"offset", table},
                    {"kind", "struct"},
                    {"size", sizeof(Entry)},
                    {"count", 3},
                    {"fields",
                     {scalar("id", table + offsetof(Entry, id), "uint", 16),
                      scalar("flags", table + offsetof(Entry, flags), "uint", 8)}}});
  // offsetof can't be applied to a bit-field, so both a and b give the offset of the unit that
  // holds them and tell their places apart by bit_offset: a takes bits 0 to 2, b bits 3 to 7.
  Json a = scalar("a", offsetof(Settings, bits), "uint", 32);
  a["bit_offset"] = 0;
  a["bit_width"] = 3;
  Json b = scalar("b", offsetof(Settings, bits), "int", 32);
  b["bit_offset"] = 3;
  b["bit_width"] = 5;
  fields.push_back(a);
  fields.push_back(b);
  fields.push_back(scalar("big", offsetof(Settings, big), "int", 64));
  // The type must equal the one Produced passes to OpenStructure, since the commands refuse a
  // block whose type differs from its layout's.
  return Json{{"format", "kyvstruct-layout"},
              {"version", 1},
              {"name", "Settings"},
              {"type", 0x80000042u},
              {"size", sizeof(Settings)},
              {"abi", "native"},
              {"fields", fields}}
      .dump(1);
}

// Runs the tool itself on files. Each test starts with settings.json in place, and Produced
// supplies a block sealed by the library rather than by the tool, so that the two are checked
// against each other.
class FieldCommandsTest : public KyvstructTest {
 protected:
  void SetUp() override {
    // The base class goes first, before Path is used to place the file.
    KyvstructTest::SetUp();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a test starts the tool. The other files written this way rely on the same.
    std::ofstream(Path("settings.json")) << SettingsLayout();
  }

  // Fills a structure as a producer would: open the header, set the members, close. Closing comes
  // last because the seal covers the members; a test that changes a byte afterwards has to close
  // again or accept a broken CRC.
  Settings Produced() const {
    Settings settings{};
    library::OpenStructure(&settings.header, 0x80000042u, sizeof settings);
    // The values are chosen to reveal misreadings: -7 and -3 need their signs, 300 needs both
    // bytes of an int16, and 0.5 and -2.25 are exact in binary, so their text is beyond doubt. The
    // elements left at zero show whether an index lands on a neighbour.
    settings.volume = 11;
    settings.gain[2] = -7;
    settings.grid[1][2] = 300;
    settings.on = true;
    settings.ratio = 0.5f;
    settings.scale = -2.25;
    std::strcpy(settings.label, "kitchen");
    settings.mode = Mode::kEco;
    settings.limits = {-5, 10};
    // Member by member: copying a whole Entry may copy an indeterminate padding byte.
    settings.table[1].id = 7;
    settings.table[1].flags = 3;
    settings.bits.a = 5;
    settings.bits.b = -3;
    settings.big = std::numeric_limits<std::int64_t>::min();
    library::CloseStructure(&settings.header, true);
    return settings;
  }

  // Writes the bytes of the structure as they lie in memory, padding included, and in binary mode
  // so that none is translated.
  void WriteSettings(const std::string& name, const Settings& settings) const {
    std::ofstream(Path(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(&settings), sizeof settings);
  }

  // The same bytes WriteSettings would put in a file, as a Block that a test can damage before
  // writing it.
  static Block BytesOf(const Settings& settings) {
    const auto* bytes = reinterpret_cast<const std::byte*>(&settings);
    return Block(bytes, bytes + sizeof settings);
  }

  Settings ReadSettings(const std::string& name) const {
    const std::string text = ReadText(Path(name));
    Settings settings{};
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
    // return. The copy below is therefore limited to the shorter of the two sizes, so that a file
    // of the wrong length fails the test without reading past its end.
    EXPECT_EQ(text.size(), sizeof settings);
    std::memcpy(&settings, text.data(), std::min(text.size(), sizeof settings));
    return settings;
  }
};

// Goes both ways across the boundary: the tool reads what compiled code wrote, then compiled code
// reads what the tool wrote.
TEST_F(FieldCommandsTest, ShowsWhatTheCompiledProducerWroteAndSetReachesItsConsumer) {
  WriteSettings("a.kyv", Produced());
  const Result shown = Run({"show", "--layout", "settings.json", "--json", "a.kyv"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // The text comparison fixes the order of the fields as well as their values. The enumeration
  // appears by name and the two bit-fields as separate numbers.
  EXPECT_EQ(Json::parse(shown.out)["fields"].dump(),
            R"({"volume":11,"gain":[0,0,-7,0],"grid":[[0,0,0],[0,0,300]],"on":true,"ratio":0.5,)"
            R"("scale":-2.25,"label":"kitchen","mode":"eco","limits":{"min":-5,"max":10},)"
            R"("table":[{"id":0,"flags":0},{"id":7,"flags":3},{"id":0,"flags":0}],"a":5,"b":-3,)"
            R"("big":-9223372036854775808})");
  // One command with paths of several kinds: whole fields, a member of an array element, a row of
  // a matrix and a bit-field. 65535, 15 and 9223372036854775807 are the largest values of their
  // fields.
  const Result set = Run({"set", "--layout", "settings.json", "a.kyv", "volume=12", "mode=full",
                          "table[2].id=65535", "grid[0]=[1,2,3]", "b=15", "label=hall", "ratio=0.1",
                          "big=9223372036854775807"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out + set.err, "");
  const Settings after = ReadSettings("a.kyv");
  // The tool has to seal the block again after the change, or the library would reject it on the
  // CRC.
  EXPECT_TRUE(library::IsStructureValid(&after.header));
  EXPECT_EQ(after.volume, 12);
  EXPECT_EQ(after.mode, Mode::kFull);
  EXPECT_EQ(after.table[2].id, 65535);
  EXPECT_EQ(after.grid[0][2], 3);
  // Only row 0 was set, so row 1 must still hold what the producer wrote. The checks of a, which
  // shares a byte with b, and of limits.min serve the same end.
  EXPECT_EQ(after.grid[1][2], 300);
  EXPECT_EQ(after.bits.b, 15);
  EXPECT_EQ(after.bits.a, 5u);
  // The new text is shorter than the old one. Were just its four letters written over "kitchen",
  // the member would read "hallhen".
  EXPECT_STREQ(after.label, "hall");
  // Exact equality is right here: the text 0.1 has to become the same nearest float that the
  // literal 0.1f is.
  EXPECT_EQ(after.ratio, 0.1f);
  EXPECT_EQ(after.big, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(after.limits.min, -5);
  const Result got = Run({"get", "--layout", "settings.json", "a.kyv", "label", "limits.max",
                          "gain[2]", "mode", "table[1]"});
  EXPECT_EQ(got.status, 0) << got.err;
  // One line for each path, in the order asked. Text comes without quotes, unlike in JSON, while a
  // whole structure is printed as JSON on one line.
  EXPECT_EQ(got.out, "hall\n10\n-7\nfull\n{\"id\":7,\"flags\":3}\n");
}

// The first two cases put a good assignment before a bad one, so a tool that wrote values as it
// went would leave volume at 12.
TEST_F(FieldCommandsTest, SetChangesNothingUnlessEveryValueIsGood) {
  WriteSettings("a.kyv", Produced());
  const std::string before = ReadText(Path("a.kyv"));
  const struct {
    std::vector<std::string> assignments;
    std::string error;
  } cases[] = {
      {{"volume=12", "volume=256"}, "volume: 256 is out of range for uint8 (0 to 255)"},
      {{"volume=12", "gain[9]=1"}, "gain[9]: index 9 is beyond its 4 elements"},
      {{"label=0123456789abcdefX"}, "label: a text of 17 bytes is longer than the field's 16"},
      {{"volume"}, "volume: not FIELD=VALUE"},
      // One line, escaped as names are, whatever the arguments hold.
      {{"vo\nlume=1"}, "vo\\x0Alume: no such field"},
      {{"mode=\xFF"},
       "mode: \"\\xFF\" is not a value of the enumeration (off, eco, full) nor an integer"},
  };
  for (const auto& [assignments, error] : cases) {
    std::vector<std::string> arguments = {"set", "--layout", "settings.json", "a.kyv"};
    arguments.insert(arguments.end(), assignments.begin(), assignments.end());
    const Result result = Run(arguments);
    // Status 2 stands for a request that can't be met as given. A block that is itself invalid
    // gives 1, as the tests below show.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "kyvstruct: a.kyv: nothing set: " + error + "\n");
    EXPECT_EQ(ReadText(Path("a.kyv")), before);
  }
  // A refused set leaves no extra file beside the block, such as a half-written replacement.
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.kyv", "settings.json"}));
}

TEST_F(FieldCommandsTest, SetKeepsBytesNoFieldNamesAndRefusesInvalidBlocks) {
  // Bytes between the fields, and after the last, that the producer left as they were.
  Settings settings = Produced();
  std::byte* bytes = reinterpret_cast<std::byte*>(&settings);
  // volume is one byte at 40, so the gap starts at 41 and runs up to gain.
  const std::size_t afterVolume = offsetof(Settings, volume) + 1;
  std::memset(bytes + afterVolume, 0xEE, offsetof(Settings, gain) - afterVolume);
  // The gap lies under the CRC, so the block is closed again after the memset; otherwise set would
  // refuse it as invalid before the point of the test is reached.
  library::CloseStructure(&settings.header, false);
  WriteSettings("a.kyv", settings);
  const Result set = Run({"set", "--layout", "settings.json", "--keep-time", "a.kyv", "volume=1"});
  ASSERT_EQ(set.status, 0) << set.err;
  const Settings after = ReadSettings("a.kyv");
  // The gap is compared with the bytes written, not with a constant, so it must come through the
  // change of its neighbour volume untouched.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const std::byte*>(&after) + afterVolume,
                        bytes + afterVolume, offsetof(Settings, gain) - afterVolume),
            0);
  // With --keep-time the block is sealed again but its time stamp stays the producer's.
  EXPECT_EQ(after.header.timeStamp.seconds, settings.header.timeStamp.seconds);
  EXPECT_EQ(after.volume, 1);
  const Result shown = Run({"show", "--layout", "settings.json", "a.kyv"});
  EXPECT_THAT(shown.out, HasSubstr("  volume: 1\n  (no field, " +
                                   std::to_string(offsetof(Settings, gain) - afterVolume) +
                                   " bytes at 41): not zero: ee"));

  Block broken = ReadBlock("a.kyv");
  // Flipping one bit of a field without closing the block leaves the size and type good and only
  // the CRC wrong, so the refusal can have just that cause.
  broken[offsetof(Settings, volume)] ^= std::byte{1};
  WriteBlock("a.kyv", broken);
  const Result refused = Run({"set", "--layout", "settings.json", "a.kyv", "volume=2"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "kyvstruct: a.kyv: invalid: CRC mismatch; nothing set\n");
  // Refusing also means not repairing: sealing a damaged block again would hide the damage.
  EXPECT_EQ(ReadBlock("a.kyv"), broken);
}

// A block of the layout's shape whose CRC is broken by one payload byte: every command that reads
// it says so and exits with 1; those that show it show it first, those that copy it out write
// nothing.
TEST_F(FieldCommandsTest, ABlockWithABrokenCrcIsShownOrRefusedWithExitStatus1) {
  Block broken = BytesOf(Produced());
  broken[offsetof(Settings, volume)] ^= std::byte{1};  // volume 11 becomes 10
  WriteBlock("a.kyv", broken);
  // The block is put behind 16 bytes of 0xEE, so a command that ignored --offset would read those
  // as a header and report something other than a CRC mismatch.
  Block image(16 + broken.size(), std::byte{0xEE});
  std::copy(broken.begin(), broken.end(), image.begin() + 16);
  WriteBlock("image", image);
  const std::string verdict = "verdict:      invalid: CRC mismatch\n";
  const struct {
    std::vector<std::string> arguments;
    std::string out;  // what standard output holds, among the rest
    // Compared in full, unlike `out`: an empty string demands that nothing is written to standard
    // error.
    std::string err;
  } cases[] = {
      {{"check", "a.kyv"}, "a.kyv: invalid: CRC mismatch\n", ""},
      {{"check", "--offset", "16", "image"}, "image: offset 16: invalid: CRC mismatch\n", ""},
      {{"inspect", "a.kyv"}, verdict, ""},
      {{"show", "--layout", "settings.json", "a.kyv"}, verdict + "layout:       Settings", ""},
      {{"show", "--layout", "settings.json", "a.kyv"}, "  volume: 10\n", ""},
      {{"show", "--layout", "settings.json", "--hex", "a.kyv"}, verdict, ""},
      {{"show", "--layout", "settings.json", "--offset", "16", "image"}, verdict, ""},
      {{"show", "--layout", "settings.json", "--json", "a.kyv"},
       "\"valid\": false,\n    \"reason\": \"CRC mismatch\"\n",
       ""},
      {{"inspect", "--layout", "settings.json", "a.kyv"}, verdict, ""},
      {{"get", "--layout", "settings.json", "a.kyv", "volume", "label"},
       "10\nkitchen\n",
       "kyvstruct: a.kyv: invalid: CRC mismatch\n"},
      {{"get", "--layout", "settings.json", "--offset", "16", "image", "volume"},
       "10\n",
       "kyvstruct: image: offset 16: invalid: CRC mismatch\n"},
      {{"extract", "a.kyv", "out"},
       "",
       "kyvstruct: a.kyv: offset 0: invalid: CRC mismatch; nothing extracted\n"},
      {{"extract", "--offset", "16", "--block", "image"},
       "",
       "kyvstruct: image: offset 16: invalid: CRC mismatch; nothing extracted\n"},
  };
  for (const auto& [arguments, out, err] : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const Result result = Run(arguments);
    EXPECT_EQ(result.status, 1);
    // A search for an empty text would succeed on any output, so the cases that must print nothing
    // need an exact comparison.
    if (out.empty()) {
      EXPECT_EQ(result.out, "");
    } else {
      EXPECT_THAT(result.out, HasSubstr(out));
    }
    EXPECT_EQ(result.err, err);
  }
  EXPECT_EQ(ReadBlock("a.kyv"), broken);
  // The name "out" is absent, which shows that extract judged the block before it created its
  // target.
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.kyv", "image", "settings.json"}));
}

// Each file differs from the layout in one respect: type.kyv has the right size and another type,
// size.kyv a size of 48. So each message can be tied to its own check.
TEST_F(FieldCommandsTest, RefusesABlockOfAnotherTypeOrSizeNamingBoth) {
  ASSERT_EQ(Run({"create", "--type", "0x80000043", "--size", std::to_string(sizeof(Settings)),
                 "type.kyv"})
                .status,
            0);
  ASSERT_EQ(Run({"create", "--type", kType, "--size", "48", "size.kyv"}).status, 0);
  const std::string size = std::to_string(sizeof(Settings));
  for (const char* command : {"show", "get", "set"}) {
    SCOPED_TRACE(command);
    // get takes a bare path, set an assignment; show takes neither, so for it the word is left out
    // below.
    const std::string last = std::string(command) == "get" ? "volume" : "volume=1";
    std::vector<std::string> arguments = {command, "--layout", "settings.json", "type.kyv"};
    if (std::string(command) != "show") arguments.push_back(last);
    Result result = Run(arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err,
              "kyvstruct: type.kyv: the block's type is 0x80000043, the layout Settings is for "
              "type 0x80000042\n");
    // Index 3 is the file name, after the command, --layout and settings.json. The rest of the
    // command line is reused.
    arguments[3] = "size.kyv";
    result = Run(arguments);
    EXPECT_EQ(result.err,
              "kyvstruct: size.kyv: the block's size is 48, the layout Settings is for size " +
                  size + "\n");
  }
}

// Rebuilds a block from its own shown values in two ways, by create with the values and by set on
// a block of zeros, and both must end in the same bytes.
TEST_F(FieldCommandsTest, ShowJsonRebuildsTheSameBytes) {
  WriteSettings("a.kyv", Produced());
  // nan and -inf have no JSON number, so they travel through the values file in another form and
  // are the values most easily lost on the way.
  ASSERT_EQ(Run({"set", "--layout", "settings.json", "a.kyv", "scale=nan", "ratio=-inf"}).status,
            0);
  const Result shown = Run({"show", "--layout", "settings.json", "--json", "a.kyv"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // The output of show goes in unedited, with the header it prints beside "fields", so the reader
  // of values files has to accept what show writes.
  std::ofstream(Path("values.json")) << shown.out;
  const Result created =
      Run({"create", "--layout", "settings.json", "--values", "values.json", "b.kyv"});
  ASSERT_EQ(created.status, 0) << created.err;
  Result zero = Run({"create", "--layout", "settings.json", "c.kyv"});
  ASSERT_EQ(zero.status, 0) << zero.err;
  zero = Run({"set", "--layout", "settings.json", "--values", "values.json", "c.kyv"});
  ASSERT_EQ(zero.status, 0) << zero.err;
  const Block original = ReadBlock("a.kyv");
  for (const char* rebuilt : {"b.kyv", "c.kyv"}) {
    const Block block = ReadBlock(rebuilt);
    // ASSERT, because the comparisons below take only the start of the second range and would run
    // past its end if it were shorter.
    ASSERT_EQ(block.size(), original.size());
    // Size and type, and everything after the time stamp but the CRC.
    EXPECT_TRUE(std::equal(block.begin(), block.begin() + 8, original.begin()));
    EXPECT_TRUE(std::equal(block.begin() + 40, block.end() - 4, original.begin() + 40));
    // The CRC can't be compared with the original's, since the blocks carry their own time stamps,
    // so it is checked against the block's own content.
    EXPECT_TRUE(HasSealedTrailer(block));
  }
}

TEST_F(FieldCommandsTest, ReadsTheBlockAtAnOffsetAndRefusesWhatIsNotOneBlock) {
  const Settings settings = Produced();
  // The image is 16 letters, the block and 5 letters more: the block neither starts the file nor
  // ends it, so its length has to come from its own size field.
  std::string image(16, 'x');
  image.append(reinterpret_cast<const char*>(&settings), sizeof settings);
  image.append(5, 'y');
  std::ofstream(Path("image"), std::ios::binary) << image;
  const Result got = Run({"get", "--layout", "settings.json", "--offset", "16", "image", "volume"});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "11\n");
  const Result shown =
      Run({"show", "--layout", "settings.json", "--offset", "16", "--json", "image"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(Json::parse(shown.out)["header"]["offset"], 16);
  EXPECT_EQ(Json::parse(shown.out)["fields"]["label"], "kitchen");
  // inspect --layout is show.
  const Result inspected =
      Run({"inspect", "--json", "--offset", "16", "--layout", "settings.json", "image"});
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_EQ(inspected.out, shown.out);
  // Status 1 means the options were accepted and the block at offset 0, which is made of letters,
  // was found invalid. The next line leaves out --layout and is refused for the option itself.
  EXPECT_EQ(Run({"inspect", "--hex", "--layout", "settings.json", "image"}).status, 1);
  EXPECT_THAT(Run({"inspect", "--hex", "image"}).err, HasSubstr("--hex requires --layout"));

  // The first case shows how the letters read as a size: four times "x", 0x78, is 0x78787878, or
  // 2021161080. Its expected text stops before the file's length, which depends on
  // sizeof(Settings).
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string error;
  } cases[] = {
      {{"show", "--layout", "settings.json", "image"},
       1,
       "kyvstruct: image: invalid: size field states 2021161080 bytes, the file holds only "},
      {{"get", "--layout", "settings.json", "--offset", "17", "image", "volume"},
       1,
       "kyvstruct: image: offset 17: invalid: "},
      {{"set", "--layout", "settings.json", "--values", "values.json", "a.kyv"},
       2,
       "kyvstruct: values.json: unknown key \"extra\"\n"},
      {{"set", "--layout", "bad.json", "a.kyv", "volume=1"},
       2,
       "kyvstruct: bad.json: not a layout: size 50 is not a multiple of 8\n"},
      {{"set", "--layout", "settings.json", "a.kyv"}, 2, "FIELD=VALUE or --values is required"},
      {{"show", "--layout", "settings.json", "--json", "--hex", "a.kyv"}, 2, "excludes"},
  };
  std::ofstream(Path("values.json")) << R"({"fields": {}, "extra": 1})";
  std::ofstream(Path("bad.json")) << R"({"format": "kyvstruct-layout", "version": 1, "name": "B",
    "size": 50, "abi": "x", "fields": []})";
  WriteSettings("a.kyv", settings);
  // Taken after a.kyv is written and before the loop, so one comparison at the end covers the
  // refused set commands together.
  const std::string before = ReadText(Path("a.kyv"));
  for (const auto& [arguments, status, error] : cases) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    const Result result = Run(arguments);
    EXPECT_EQ(result.status, status);
    EXPECT_THAT(result.err, HasSubstr(error));
  }
  EXPECT_EQ(ReadText(Path("a.kyv")), before);
}

TEST_F(FieldCommandsTest, CreateTakesTheLayoutsTypeAndSizeAndRefusesOthers) {
  std::ofstream(Path("untyped.json"))
      << R"({"format": "kyvstruct-layout", "version": 1, "name": "U", "size": 48, "abi": "x",
            "fields": []})";
  // The order matters: x.kyv is refused until the case with untyped.json and a type creates it,
  // and the case after that relies on its being there to get "already exists".
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string error;
  } cases[] = {
      {{"--layout", "settings.json", "volume=300", "x.kyv"},
       2,
       "x.kyv: not created: volume: 300 is out of range for uint8 (0 to 255)"},
      {{"--layout", "settings.json", "--size", "64", "x.kyv"}, 2, "--size excludes --layout"},
      {{"--layout", "settings.json", "--bogus", "x.kyv"},
       2,
       "The following argument was not expected: --bogus"},
      {{"--layout", "settings.json", "--type", "0x42", "x.kyv"},
       2,
       "x.kyv: not created: --type 0x00000042, the layout Settings is for type 0x80000042"},
      {{"--layout", "untyped.json", "x.kyv"},
       2,
       "x.kyv: not created: the layout U names no type; give --type"},
      {{"--layout", "untyped.json", "--type", "0x80000001", "x.kyv"}, 0, ""},
      {{"--layout", "settings.json", "x.kyv"}, 2, "x.kyv: already exists"},
      {{"--layout", "settings.json", "volume=1"},
       2,
       "create: the last argument, volume=1, sets a field; name the file to create after the "
       "values"},
      {{"--type", "0x42", "x.kyv"}, 2, "--size is required"},
      {{"--values", "v.json", "--type", "0x42", "--size", "48", "y.kyv"},
       2,
       "--values requires --layout"},
      {{"--type", "0x42", "--size", "48", "y.kyv", "z"},
       2,
       "The following argument was not expected: z"},
  };
  for (const auto& [arguments, status, error] : cases) {
    std::vector<std::string> words = {"create"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    SCOPED_TRACE(::testing::PrintToString(words));
    const Result result = Run(words);
    EXPECT_EQ(result.status, status);
    // A status of 0 comes with no expected text, so there is no message to look for.
    if (status != 0) {
      EXPECT_THAT(result.err, HasSubstr(error));
    }
  }
  const Block block = ReadBlock("x.kyv");
  // The type is the 32-bit word at offset 4. Finding 0x80000001 shows that the file is still the
  // one made from untyped.json and wasn't replaced by the later create with settings.json.
  EXPECT_EQ(ReadLittleEndian32(block, 4), 0x80000001u);
  // No y.kyv: the cases that name it are refused before a file is created.
  EXPECT_EQ(Names(), (std::vector<std::string>{"settings.json", "untyped.json", "x.kyv"}));
}

// The layout names some of its padding and leaves bytes 52 to 55 to no field, so both kinds of
// line appear in the output. Its type, 2147483714, is 0x80000042 in decimal.
TEST_F(FieldCommandsTest, ShowsFieldsIndentedAndFlagsPaddingThatIsNotZero) {
  std::ofstream(Path("small.json")) << R"({"format": "kyvstruct-layout", "version": 1,
    "name": "Small", "type": 2147483714, "size": 64, "abi": "x86_64-linux-gnu", "fields": [
    {"name": "mode", "offset": 40, "kind": "enum", "bits": 8, "values": {"off": 0, "on": 1}},
    {"offset": 41, "kind": "padding", "size": 1},
    {"name": "pair", "offset": 42, "kind": "int", "bits": 16, "count": 2},
    {"name": "inner", "offset": 46, "kind": "struct", "size": 2, "fields": [
      {"name": "x", "offset": 46, "kind": "uint", "bits": 8},
      {"offset": 47, "kind": "padding", "size": 1}]},
    {"name": "name", "offset": 48, "kind": "text", "length": 4}]})";
  ASSERT_EQ(Run({"create", "--layout", "small.json", "mode=5", "pair=[-1,2]", "name=abcd", "s.kyv"})
                .status,
            0);
  Block block = ReadBlock("s.kyv");
  // Byte 41 is declared padding and byte 52 belongs to no field, so no assignment can reach them
  // and they are changed in the file directly. That breaks the CRC, which is why seal runs before
  // show.
  block[41] = std::byte{0x7F};
  block[52] = std::byte{1};
  WriteBlock("s.kyv", block);
  ASSERT_EQ(Run({"seal", "s.kyv"}).status, 0);
  const Result shown = Run({"show", "--layout", "small.json", "s.kyv"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // Padding is reported whether it is zero or not, with its bytes only in the second case. The 5
  // in mode has no name in the layout and is shown as a number with a remark.
  EXPECT_THAT(shown.out, HasSubstr("verdict:      valid\nlayout:       Small (x86_64-linux-gnu)\n"
                                   "  mode: 5 (no name)\n"
                                   "  (padding, 1 byte at 41): not zero: 7f\n"
                                   "  pair:\n"
                                   "    [0]: -1\n"
                                   "    [1]: 2\n"
                                   "  inner:\n"
                                   "    x: 0\n"
                                   "    (padding, 1 byte at 47): zero\n"
                                   "  name: \"abcd\"\n"
                                   "  (no field, 4 bytes at 52): not zero: 01 00 00 00\n"));
  // Nothing follows the unnamed bytes 52 to 55: the trailer, from 56 to 63, must not be listed as
  // bytes without a field.
  EXPECT_TRUE(shown.out.ends_with("  (no field, 4 bytes at 52): not zero: 01 00 00 00\n"));
}

TEST_F(FieldCommandsTest, HexViewIsColouredOnATerminalOnly) {
  WriteSettings("a.kyv", Produced());
  const std::vector<std::string> show = {"show", "--hex", "--layout", "settings.json", "a.kyv"};
  const Result plain = Run(show);
  ASSERT_EQ(plain.status, 0) << plain.err;
  // \x1b is the escape character that starts a terminal's colour sequences; its absence means no
  // colour at all.
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos);
  // Offset 40 is the first byte after the header, and 0b is volume's 11 in hexadecimal.
  EXPECT_THAT(plain.out, HasSubstr("      40  0b"));
  EXPECT_THAT(plain.out, HasSubstr("volume\n"));
  EXPECT_THAT(plain.out, HasSubstr("table[1].id\n"));
  // The two bit-fields share a byte, so one row has to name both.
  EXPECT_THAT(plain.out, HasSubstr("a | b\n"));
  EXPECT_THAT(plain.out, HasSubstr("trailer CRC\n"));

  // A pseudo-terminal gives the tool a standard output that is a terminal while the test reads
  // from the master side. O_NOCTTY keeps it from becoming the test's own controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  // Access must be granted and the lock released before the other side, whose name ptsname gives,
  // can be opened.
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  // An empty NO_COLOR counts as not set, so colours are expected; any text in it, here "1", turns
  // them off even on a terminal.
  for (const char* noColour : {"", "1"}) {
    SCOPED_TRACE(noColour);
    const Result result = Run(
        show, {.environment = {std::string("NO_COLOR=") + noColour}, .standardOutput = terminal});
    ASSERT_EQ(result.status, 0) << result.err;
    // The output fits the terminal's buffer; it is read once the tool is done.
    std::string out;
    char chunk[65536];
    pollfd ready{master, POLLIN, 0};
    // Ends in one of two ways: nothing arrives for 100 ms, or the read fails, as it does on Linux
    // once the other side is closed and its output drained. Poll reports that hang-up as ready, so
    // without the break the loop would never end.
    while (::poll(&ready, 1, 100) == 1) {
      const ssize_t got = ::read(master, chunk, sizeof chunk);
      if (got <= 0) break;
      out.append(chunk, static_cast<std::size_t>(got));
    }
    // Each part of the block has a colour of its own: 36 is cyan, 32 green and 35 magenta.
    if (*noColour == '\0') {
      EXPECT_THAT(out, HasSubstr("\x1b[36m00 00 00 00"));  // the header's reserved bytes
      EXPECT_THAT(out, HasSubstr("\x1b[32m0b "));          // volume
      EXPECT_THAT(out, HasSubstr("\x1b[35m"));             // the trailer
    } else {
      // The field name proves that the view was printed at all; without it, an empty output would
      // pass the check for no colour.
      EXPECT_THAT(out, HasSubstr("volume"));
      EXPECT_EQ(out.find('\x1b'), std::string::npos);
    }
  }
  ::close(master);
}

}  // namespace
}  // namespace kyv::kyvstruct
