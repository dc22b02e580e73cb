// The address fields against the platform's own wcstol, on a platform whose long has 32 bits:
// a field parses exactly when wcstol reads it whole and in range, to the low 8 bits of its value.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

#include "KyvStructureTools.h"
#include "host/mac_address.h"
#include "support/expect_throws.h"

namespace kyv::host {
namespace {

static_assert(sizeof(long) == 4, "the fields are read as wcstol reads them with a 32-bit long");

struct WcstolReading {
  bool valid;
  long value;
};

// The field widened by sign extension, as the parser widens it, then read by wcstol in base 16.
WcstolReading ReadWithWcstol(const std::string& field) {
  std::wstring wide;
  for (const char character : field) {
    wide += static_cast<wchar_t>(static_cast<std::int16_t>(static_cast<signed char>(character)));
  }
  wchar_t* end = nullptr;
  errno = 0;
  const long value = std::wcstol(wide.c_str(), &end, 16);
  return {end != wide.c_str() && *end == L'\0' && errno == 0, value};
}

TEST(MacAddressWcstolTest, FieldsParseExactlyWhenWcstolReadsThemWholeAndInRange) {
  const std::string fields[] = {
      "1a",
      "1A",
      "0x1A",
      "0X1a",
      "+7",
      "-1",
      "1FF",
      "100",
      "7FFFFFFF",
      "80000000",
      "-80000000",
      "-80000001",
      "FFFFFFFF",
      "123456789ABC",
      "00000000000000001A",
      "-0x80000000",
      "0x",
      "0xG",
      "0x0x1",
      "G0",
      "+",
      "-",
      "+-1",
      "0x-1",
      "\v1A",
      "\f\v-0x1A",
      "1A\v",
      "\xA0"
      "1A",
      "1A\xFF",
      "\xC1",
  };
  for (const std::string& field : fields) {
    SCOPED_TRACE("field \"" + field + "\"");
    const WcstolReading reading = ReadWithWcstol(field);
    const std::string text = field + ":00:00:00:00:00:00:00";
    if (reading.valid) {
      const std::vector<std::uint8_t> expected{
          static_cast<std::uint8_t>(static_cast<unsigned long>(reading.value) & 0xFF),
          0,
          0,
          0,
          0,
          0,
          0,
          0};
      EXPECT_EQ(MacAddressFromString(text), expected);
    } else {
      testing::ExpectThrows<kyv::Exception>([&] { MacAddressFromString(text); },
                                            "Invalid mac-address string element.", 0);
    }
  }
}

}  // namespace
}  // namespace kyv::host
