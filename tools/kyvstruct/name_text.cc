/*
 * Checks names for well-formed UTF-8 and turns them into escaped text. Both public functions walk
 * the bytes from the front, asking one decoder for the next sequence and dropping its length from
 * the view until nothing is left. A length of 0 means malformed input: the check stops there,
 * while the escaping writes that one byte as hex and goes on with the next.
 */
#include "name_text.h"

#include <cstddef>
#include <cstdint>

namespace kyv::kyvstruct {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` and its code point, or
// length 0 when the first byte does not begin one.
struct Sequence {
  std::size_t length;
  char32_t codePoint;
};

// `text` must not be empty: the first byte is read before the size is checked.
Sequence NextSequence(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {1, lead};
  std::size_t length = 0;
  char32_t codePoint = 0;
  char32_t smallest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
    smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    smallest = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    // Six more bits from each continuation byte: C3 A9 starts as 3 and gives 3 << 6 | 0x29 = 0xE9.
    codePoint = codePoint << 6 | (byte(i) & 0x3F);
  }
  const bool surrogate = codePoint >= 0xD800 && codePoint <= 0xDFFF;
  // The lower bound catches overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (codePoint < smallest || surrogate || codePoint > 0x10FFFF) return {0, 0};
  return {length, codePoint};
}

bool IsControl(char32_t codePoint) {
  return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

void AppendByteEscape(std::string& text, char byte) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  const auto value = static_cast<std::uint8_t>(byte);
  text += "\\x";
  text += kDigits[value >> 4];
  text += kDigits[value & 0xF];
}

}  // namespace

bool IsUtf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t length = NextSequence(text).length;
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string EscapeName(std::string_view name) {
  std::string text;
  text.reserve(name.size());
  while (!name.empty()) {
    const Sequence sequence = NextSequence(name);
    if (sequence.length == 0 || IsControl(sequence.codePoint)) {
      // Every byte of the sequence, so that a C1 control's two bytes both show.
      const std::size_t length = sequence.length == 0 ? 1 : sequence.length;
      for (std::size_t i = 0; i < length; ++i) AppendByteEscape(text, name[i]);
      name.remove_prefix(length);
      continue;
    }
    // Without the doubling, a name holding the four characters \x0A would read the same as an
    // escaped newline.
    if (name.front() == '\\') text += '\\';
    text.append(name.substr(0, sequence.length));
    name.remove_prefix(sequence.length);
  }
  return text;
}

}  // namespace kyv::kyvstruct
