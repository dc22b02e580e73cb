// Adapter hardware addresses as text: two upper-case hexadecimal digits per byte, joined by ':'.
#ifndef KYV_HOST_MAC_ADDRESS_H_
#define KYV_HOST_MAC_ADDRESS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::host {

// Writes 6 or 8 address bytes as text (17 or 23 characters). Throws kyv::Exception "Invalid
// mac-address size." for any other count.
std::string MacAddressToString(std::span<const std::uint8_t> address);

// Reads an address text back into its 6 or 8 bytes. The reading is wider than the writing:
// lower-case digits, a sign, a 0x prefix, white space and empty fields are accepted. Throws
// kyv::Exception for a text shorter than 17 characters, the first field that is not a number in
// the signed 32-bit range, or a field count other than 6 and 8.
std::vector<std::uint8_t> MacAddressFromString(std::string_view text);

// Cuts `text` at every non-overlapping occurrence of `delimiter`, leftmost first, and removes
// space, tab, line feed and carriage return from each piece; pieces left empty are dropped. An
// empty delimiter gives the whole text as the one token.
std::vector<std::u16string> SplitString(std::u16string_view text, std::u16string_view delimiter);

}  // namespace kyv::host

#endif  // KYV_HOST_MAC_ADDRESS_H_
