#include "number_text.h"

#include <charconv>

namespace kyv::kyvstruct {

namespace {

template <typename Unsigned>
std::optional<Unsigned> ParseUnsigned(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  // from_chars takes no sign, space or prefix for an unsigned value: the rest must be all digits.
  if (text.empty()) return std::nullopt;
  Unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> ParseUnsigned32(std::string_view text) {
  return ParseUnsigned<std::uint32_t>(text);
}

std::optional<std::uint64_t> ParseUnsigned64(std::string_view text) {
  return ParseUnsigned<std::uint64_t>(text);
}

}  // namespace kyv::kyvstruct
