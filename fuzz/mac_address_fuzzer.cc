// The address text, differentially: MacAddressFromString's verdict and bytes for arbitrary text
// against a reading written here with the standard wide conversion (wcstol, base 16) and an
// explicit signed 32-bit range check; SplitString against a plain splitter, with the delimiter
// ":" and with delimiters taken from the input; and the round trip of what MacAddressToString
// writes for 6 or 8 bytes taken from the input.
#include <KyvStructureTools.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/mac_address.h"

namespace {

using kyv::host::MacAddressFromString;
using kyv::host::MacAddressToString;
using kyv::host::SplitString;

constexpr char kShortText[] = "Invalid parameter - mac address (size).";
constexpr char kBadElement[] = "Invalid mac-address string element.";
constexpr char kBadCount[] = "Invalid mac-addr result (size).";
constexpr char kBadSize[] = "Invalid mac-address size.";
constexpr std::size_t kPatternLength = 17;  // "AA:BB:CC:DD:EE:FF"

[[noreturn]] void Fail(const char* what, std::size_t length) {
  std::fprintf(stderr, "mac address fuzzer: %s (input of %zu bytes)\n", what, length);
  std::abort();
}

// What a call gave: the bytes, or the message of the kyv::Exception it threw.
struct Outcome {
  std::vector<std::uint8_t> bytes;
  const char* message = nullptr;

  bool operator==(const Outcome& other) const {
    if ((message == nullptr) != (other.message == nullptr)) return false;
    return message == nullptr ? bytes == other.bytes : std::strcmp(message, other.message) == 0;
  }
};

// Every 8-bit character sign-extended to a 16-bit code unit.
std::u16string Widen(std::string_view text) {
  std::u16string wide;
  for (const char character : text) {
    wide.push_back(
        static_cast<char16_t>(static_cast<std::int16_t>(static_cast<signed char>(character))));
  }
  return wide;
}

bool IsRemoved(char16_t unit) {
  return unit == u' ' || unit == u'\t' || unit == u'\n' || unit == u'\r';
}

// Leftmost non-overlapping occurrences, each piece cleaned of the four removed characters, empty
// pieces dropped.
std::vector<std::u16string> PlainSplit(std::u16string_view text, std::u16string_view delimiter) {
  if (delimiter.empty()) return {std::u16string(text)};
  std::vector<std::u16string> tokens;
  std::size_t position = 0;
  while (true) {
    std::optional<std::size_t> found;
    for (std::size_t at = position; at + delimiter.size() <= text.size(); ++at) {
      if (text.substr(at, delimiter.size()) == delimiter) {
        found = at;
        break;
      }
    }
    const std::size_t end = found.value_or(text.size());
    std::u16string token;
    for (std::size_t at = position; at < end; ++at) {
      if (!IsRemoved(text[at])) token.push_back(text[at]);
    }
    if (!token.empty()) tokens.push_back(token);
    if (!found) return tokens;
    position = *found + delimiter.size();
  }
}

// A token's byte by the standard wide conversion, or nothing when it is not a number in the
// signed 32-bit range.
std::optional<std::uint8_t> ConvertToken(const std::u16string& token) {
  const std::wstring wide(token.begin(), token.end());
  wchar_t* end = nullptr;
  errno = 0;
  const long value = std::wcstol(wide.c_str(), &end, 16);
  if (end != wide.c_str() + wide.size() || errno != 0) return std::nullopt;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xFF);
}

Outcome ExpectedParse(std::string_view text) {
  if (text.size() < kPatternLength) return {{}, kShortText};
  Outcome outcome;
  for (const std::u16string& token : PlainSplit(Widen(text), u":")) {
    const std::optional<std::uint8_t> byte = ConvertToken(token);
    if (!byte) return {{}, kBadElement};
    outcome.bytes.push_back(*byte);
  }
  if (outcome.bytes.size() != 6 && outcome.bytes.size() != 8) return {{}, kBadCount};
  return outcome;
}

template <typename Call>
Outcome Observe(Call call, std::size_t length) {
  try {
    return {call(), nullptr};
  } catch (const kyv::configuration::schema::Exception&) {
    Fail("the host code threw the exported exception class", length);
  } catch (const kyv::Exception& exception) {
    if (exception.code() != 0) Fail("an address text exception with a code other than 0", length);
    return {{}, exception.what()};
  }
}

void CheckTokens(const std::vector<std::u16string>& tokens, std::u16string_view text,
                 std::u16string_view delimiter, std::size_t length) {
  if (tokens != PlainSplit(text, delimiter))
    Fail("SplitString differs from the plain splitter", length);
  if (delimiter.empty()) return;
  for (const std::u16string& token : tokens) {
    if (token.empty()) Fail("SplitString gave an empty token", length);
    for (const char16_t unit : token) {
      if (IsRemoved(unit)) Fail("SplitString left a removed character in a token", length);
    }
  }
}

// Parsing the whole input as an address text.
void CheckParse(std::string_view text, std::size_t length) {
  const Outcome actual = Observe([&] { return MacAddressFromString(text); }, length);
  // What a NUL inside a text does is the implementation's: only the kind of outcome is checked.
  if (text.find('\0') != std::string_view::npos) {
    const bool known = actual.message == nullptr
                           ? actual.bytes.size() == 6 || actual.bytes.size() == 8
                           : std::strcmp(actual.message, kBadElement) == 0 ||
                                 std::strcmp(actual.message, kBadCount) == 0 ||
                                 std::strcmp(actual.message, kShortText) == 0;
    if (!known) Fail("an unknown outcome for a text with a NUL", length);
    return;
  }
  if (!(actual == ExpectedParse(text))) Fail("MacAddressFromString differs from wcstol", length);
  const std::u16string wide = Widen(text);
  CheckTokens(SplitString(wide, u":"), wide, u":", length);
}

// The first byte picks a delimiter of 0 to 3 characters from the bytes that follow; the rest is
// the text to split.
void CheckSplit(std::string_view input, std::size_t length) {
  if (input.empty()) return;
  const std::size_t delimiterLength = static_cast<unsigned char>(input[0]) % 4;
  if (input.size() < 1 + delimiterLength) return;
  const std::u16string delimiter = Widen(input.substr(1, delimiterLength));
  const std::u16string text = Widen(input.substr(1 + delimiterLength));
  CheckTokens(SplitString(text, delimiter), text, delimiter, length);
}

bool IsUpperHexDigit(char character) {
  return (character >= '0' && character <= '9') || (character >= 'A' && character <= 'F');
}

// The first byte picks a count of 0 to 9 address bytes from the bytes that follow.
void CheckRoundTrip(std::span<const std::uint8_t> input, std::size_t length) {
  if (input.empty()) return;
  const std::size_t count = input[0] % 10;
  if (input.size() < 1 + count) return;
  const std::vector<std::uint8_t> address(input.begin() + 1,
                                          input.begin() + 1 + static_cast<std::ptrdiff_t>(count));
  std::string text;
  try {
    text = MacAddressToString(address);
  } catch (const kyv::configuration::schema::Exception&) {
    Fail("the host code threw the exported exception class", length);
  } catch (const kyv::Exception& exception) {
    if (count == 6 || count == 8) Fail("MacAddressToString refused 6 or 8 bytes", length);
    if (std::strcmp(exception.what(), kBadSize) != 0 || exception.code() != 0) {
      Fail("MacAddressToString refused with the wrong message or code", length);
    }
    return;
  }
  if (count != 6 && count != 8) Fail("MacAddressToString wrote a wrong count of bytes", length);
  if (text.size() != 3 * count - 1) Fail("address text of the wrong length", length);
  for (std::size_t at = 0; at < text.size(); ++at) {
    const bool colon = at % 3 == 2;
    if (colon ? text[at] != ':' : !IsUpperHexDigit(text[at]))
      Fail("malformed address text", length);
  }
  const std::u16string wide = Widen(text);
  const std::vector<std::u16string> tokens = SplitString(wide, u":");
  if (tokens.size() != count) Fail("the written text splits into a wrong count of tokens", length);
  for (std::size_t i = 0; i < count; ++i) {
    if (tokens[i] != wide.substr(3 * i, 2)) Fail("a token of the written text differs", length);
  }
  const Outcome parsed = Observe([&] { return MacAddressFromString(text); }, length);
  if (parsed.message != nullptr || parsed.bytes != address)
    Fail("the round trip lost the bytes", length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t length) {
  // Exactly the input's bytes on the heap, so that AddressSanitizer reports any read past them.
  const std::unique_ptr<char[]> copy(new char[length]);
  if (length != 0) std::memcpy(copy.get(), data, length);
  const std::string_view text(copy.get(), length);
  CheckParse(text, length);
  CheckSplit(text, length);
  CheckRoundTrip({data, length}, length);
  return 0;
}
