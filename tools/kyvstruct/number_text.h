// Numbers on the command line: decimal, or hexadecimal after 0x.
#ifndef KYV_TOOLS_KYVSTRUCT_NUMBER_TEXT_H_
#define KYV_TOOLS_KYVSTRUCT_NUMBER_TEXT_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace kyv::kyvstruct {

// The value of "123" or "0x7B" (either case); nothing for any other text, a sign, spaces, or a
// value above 0xFFFFFFFF. A leading zero does not mean octal.
std::optional<std::uint32_t> ParseUnsigned32(std::string_view text);

// The same up to 0xFFFFFFFFFFFFFFFF, for offsets in images of any length.
std::optional<std::uint64_t> ParseUnsigned64(std::string_view text);

}  // namespace kyv::kyvstruct

#endif  // KYV_TOOLS_KYVSTRUCT_NUMBER_TEXT_H_
