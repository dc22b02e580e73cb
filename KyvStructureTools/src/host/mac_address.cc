#include "host/mac_address.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>
#include <utility>

#include "KyvStructureTools.h"

namespace kyv::host {
namespace {

constexpr char kInvalidAddressSize[] = "Invalid mac-address size.";
constexpr char kTextTooShort[] = "Invalid parameter - mac address (size).";
constexpr char kInvalidElement[] = "Invalid mac-address string element.";
constexpr char kInvalidResultSize[] = "Invalid mac-addr result (size).";

// The shortest text that can hold six fields: the length of "AA:BB:CC:DD:EE:FF".
constexpr std::size_t kShortestAddressText = 17;

constexpr char16_t kFieldDelimiter[] = u":";

bool HoldsAddressLength(std::size_t count) noexcept { return count == 6 || count == 8; }

// Each 8-bit character becomes one code unit by sign extension: 0x80 to 0xFF become U+FF80 to
// U+FFFF, which no rule below accepts.
std::u16string Widen(std::string_view text) {
  std::u16string wide(text.size(), u'\0');
  std::transform(text.begin(), text.end(), wide.begin(), [](char character) {
    return static_cast<char16_t>(static_cast<std::int16_t>(static_cast<signed char>(character)));
  });
  return wide;
}

// White space as the C locale's wide classification has it, whatever locale the host program
// has set.
bool IsSpace(char16_t unit) noexcept { return unit == u' ' || (unit >= u'\t' && unit <= u'\r'); }

std::optional<unsigned> HexDigitValue(char16_t unit) noexcept {
  if (unit >= u'0' && unit <= u'9') return static_cast<unsigned>(unit - u'0');
  if (unit >= u'a' && unit <= u'f') return static_cast<unsigned>(unit - u'a' + 10);
  if (unit >= u'A' && unit <= u'F') return static_cast<unsigned>(unit - u'A' + 10);
  return std::nullopt;
}

// Reads a whole token as a base-16 integer the way wcstol does where long has 32 bits: leading
// white space, an optional sign, an optional 0x or 0X before a digit, then digits. Empty when no
// digit was read, when anything follows the digits, or when the value leaves the signed 32-bit
// range.
std::optional<std::int32_t> ReadHexField(std::u16string_view token) noexcept {
  std::size_t position = 0;
  while (position < token.size() && IsSpace(token[position])) ++position;
  bool negative = false;
  if (position < token.size() && (token[position] == u'+' || token[position] == u'-')) {
    negative = token[position] == u'-';
    ++position;
  }
  // The prefix counts only when a digit follows it; otherwise its 0 is the number and its x is
  // left over.
  if (position + 2 < token.size() && token[position] == u'0' &&
      (token[position + 1] == u'x' || token[position + 1] == u'X') &&
      HexDigitValue(token[position + 2])) {
    position += 2;
  }
  // The magnitude saturates just past the largest one in range, 2^31.
  constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 31;
  std::uint64_t magnitude = 0;
  std::size_t digits = 0;
  for (; position < token.size(); ++position, ++digits) {
    const std::optional<unsigned> digit = HexDigitValue(token[position]);
    if (!digit) break;
    magnitude = std::min(magnitude * 16 + *digit, kMagnitudeLimit + 1);
  }
  if (digits == 0 || position != token.size()) return std::nullopt;
  if (magnitude > (negative ? kMagnitudeLimit : kMagnitudeLimit - 1)) return std::nullopt;
  const std::int64_t value =
      negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return static_cast<std::int32_t>(value);
}

bool IsRemovedFromTokens(char16_t unit) noexcept {
  return unit == u' ' || unit == u'\t' || unit == u'\n' || unit == u'\r';
}

}  // namespace

std::string MacAddressToString(std::span<const std::uint8_t> address) {
  if (!HoldsAddressLength(address.size())) throw Exception(kInvalidAddressSize, 0);
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(address.size() * 3 - 1);
  for (const std::uint8_t byte : address) {
    if (!text.empty()) text += ':';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

std::vector<std::uint8_t> MacAddressFromString(std::string_view text) {
  if (text.size() < kShortestAddressText) throw Exception(kTextTooShort, 0);
  const std::vector<std::u16string> fields = SplitString(Widen(text), kFieldDelimiter);
  std::vector<std::uint8_t> address;
  address.reserve(fields.size());
  for (const std::u16string& field : fields) {
    const std::optional<std::int32_t> value = ReadHexField(field);
    if (!value) throw Exception(kInvalidElement, 0);
    // The low 8 bits in two's complement: 1FF gives FF, -1 gives FF.
    address.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(*value) & 0xFF));
  }
  if (!HoldsAddressLength(address.size())) throw Exception(kInvalidResultSize, 0);
  return address;
}

std::vector<std::u16string> SplitString(std::u16string_view text, std::u16string_view delimiter) {
  if (delimiter.empty()) return {std::u16string(text)};
  std::vector<std::u16string> tokens;
  std::size_t start = 0;
  while (true) {
    const std::size_t found = text.find(delimiter, start);
    const std::u16string_view segment =
        text.substr(start, found == std::u16string_view::npos ? found : found - start);
    std::u16string token;
    std::copy_if(segment.begin(), segment.end(), std::back_inserter(token),
                 [](char16_t unit) { return !IsRemovedFromTokens(unit); });
    if (!token.empty()) tokens.push_back(std::move(token));
    if (found == std::u16string_view::npos) return tokens;
    start = found + delimiter.size();
  }
}

}  // namespace kyv::host
