/*
 * Checks which texts ParseUnsigned32 accepts as a 32-bit number and that it yields no value for
 * the rest.
 */
#include "number_text.h"

#include <gtest/gtest.h>

#include <string>

namespace kyv::kyvstruct {
namespace {

TEST(NumberTextTest, DecimalOrHexadecimal) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> expected;
  };
  // The limit is tested from both sides in both bases: 4294967295 fits, while 4294967296 must give
  // no value instead of wrapping to 0.
  const Case cases[] = {
      {"0", 0u},
      {"48", 48u},
      {"010", 10u},  // not octal
      {"0x30", 48u},
      {"0X7fFfFfFf", 0x7FFFFFFFu},
      {"4294967295", 0xFFFFFFFFu},
      {"0xFFFFFFFF", 0xFFFFFFFFu},
      {"4294967296", std::nullopt},
      {"0x100000000", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12abc", std::nullopt},
      {"0x-1", std::nullopt},
      {"0b101", std::nullopt},
  };
  for (const Case& c : cases) {
    // The quotes make the empty text and the blanks visible in a failure message.
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(ParseUnsigned32(c.text), c.expected);
  }
}

}  // namespace
}  // namespace kyv::kyvstruct
