// File names as the tool shows them: one name is always one line of printable text.
#ifndef KYV_TOOLS_KYVSTRUCT_NAME_TEXT_H_
#define KYV_TOOLS_KYVSTRUCT_NAME_TEXT_H_

#include <string>
#include <string_view>

namespace kyv::kyvstruct {

// Whether `text` is well-formed UTF-8: no stray or overlong sequences, no surrogates, nothing
// above U+10FFFF.
bool IsUtf8(std::string_view text);

// `name` with each byte of a control character (U+0000-U+001F, U+007F-U+009F) and each byte
// that is not part of well-formed UTF-8 written as \xHH, and each backslash doubled. Lossless:
// the name can be read back from the text.
std::string EscapeName(std::string_view name);

}  // namespace kyv::kyvstruct

#endif  // KYV_TOOLS_KYVSTRUCT_NAME_TEXT_H_
