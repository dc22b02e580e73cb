/*
 * Runs ParseUnsigned32 and ParseUnsigned64 over tables of texts, each paired with a number or
 * nullopt. The whole text has to be a number, in decimal or after a hexadecimal prefix: signs,
 * spaces and trailing characters fail it, and so does a value too large for the type.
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
  // 4294967295 is the last value that fits; one more gives nullopt instead of wrapping to 0.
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
    // The quotes make an empty text or a stray space visible in a failure.
    SCOPED_TRACE("\"" + c.text + "\"");
    // Comparing optionals keeps a parsed 0 apart from a failure, which holds no value.
    EXPECT_EQ(ParseUnsigned32(c.text), c.expected);
  }
}

// Offsets reach past 4 GiB, up to the last byte an image could have.
TEST(NumberTextTest, OffsetsUpTo64Bits) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::uint64_t> expected;
  };
  // The value sets the limit, not the digit count: 20 hexadecimal digits with four leading zeros
  // fit, while 17 digits starting with 1 make 2^64 and fail.
  const Case cases[] = {
      {"zero", "0", 0u},
      {"past 32 bits", "4294967296", std::uint64_t{1} << 32},
      {"past 32 bits in hexadecimal", "0x100000018", (std::uint64_t{1} << 32) + 24},
      {"the largest", "18446744073709551615", 0xFFFFFFFFFFFFFFFFu},
      {"the largest in hexadecimal", "0xFFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFu},
      {"the largest, leading zeros", "0x0000FFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFu},
      {"one past the largest", "18446744073709551616", std::nullopt},
      {"one past the largest in hexadecimal", "0x10000000000000000", std::nullopt},
      {"empty", "", std::nullopt},
      {"a prefix alone", "0x", std::nullopt},
      {"leading space", " 4294967296", std::nullopt},
      {"leading sign", "+4294967296", std::nullopt},
      {"negative", "-1", std::nullopt},
      {"leading letter", "x4294967296", std::nullopt},
      {"trailing junk", "4294967296k", std::nullopt},
      {"a second prefix", "0x0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": \"" + c.text + "\"");
    EXPECT_EQ(ParseUnsigned64(c.text), c.expected);
  }
}

}  // namespace
}  // namespace kyv::kyvstruct
