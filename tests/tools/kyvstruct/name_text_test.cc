/*
 * Runs EscapeName and IsUtf8 over one table of file names. Control characters and bytes outside
 * valid UTF-8 come out as \xNN text, and a backslash is doubled, so a name spelling out an escape
 * stays distinct from a real one.
 */
#include "name_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kyv::kyvstruct {
namespace {

TEST(NameTextTest, OneNameIsOneLineOfPrintableText) {
  struct Case {
    std::string name;
    std::string file;
    std::string shown;
    bool utf8;
  };
  // The length 4 keeps the NUL inside the string; the split literal stops `b` from being read as
  // another hex digit of \x9B.
  const Case cases[] = {
      {"plain", "dir/a b.kyv", "dir/a b.kyv", true},
      {"newline", "nl\nforged.kyv: valid", "nl\\x0Aforged.kyv: valid", true},
      {"terminal escape", "\x1B[31mred", "\\x1B[31mred", true},
      {"tab, DEL, NUL", std::string("\t\x7F\0z", 4), "\\x09\\x7F\\x00z", true},
      {"C1 control, both bytes",
       "a\xC2\x9B"
       "b",
       "a\\xC2\\x9Bb", true},
      {"UTF-8 kept", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80",
       true},
      {"backslash doubled", "a\\x41", "a\\\\x41", true},
      {"stray byte", "\xFF.kyv", "\\xFF.kyv", false},
      {"overlong", "\xC0\xAF", "\\xC0\\xAF", false},
      {"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80", false},
      {"last surrogate", "\xED\xBF\xBF", "\\xED\\xBF\\xBF", false},
      {"first after the surrogates", "\xEE\x80\x80", "\xEE\x80\x80", true},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", false},
      {"cut sequence at the end", "a\xE2\x82", "a\\xE2\\x82", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeName(c.file), c.shown);
    EXPECT_EQ(IsUtf8(c.file), c.utf8);
    // Holds for invalid input too: the byte FF becomes four ASCII characters.
    EXPECT_TRUE(IsUtf8(EscapeName(c.file)));
  }
}

}  // namespace
}  // namespace kyv::kyvstruct
