// How the tool shows a block file's facts: text for people, JSON for programs.
#ifndef KYV_TOOLS_KYVSTRUCT_BLOCK_TEXT_H_
#define KYV_TOOLS_KYVSTRUCT_BLOCK_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "block_file.h"

namespace kyv::kyvstruct {

// The adapter address a machineId was stamped from: its low 48 bits, most significant octet
// first, as in 00:1A:2B:3C:4D:5E.
std::string AdapterAddressText(std::uint64_t machineId);

// A failure of the library as the tool shows it: its message and its code.
std::string LibraryFailure(const kyv::Exception& error);

// 0x and 8 (16) upper-case hexadecimal digits.
std::string Hex32(std::uint32_t value);
std::string Hex64(std::uint64_t value);

// A time stamp as UTC ISO 8601 with seven fractional digits (nine when the nanoseconds are not a
// multiple of 100), e.g. 2026-12-22T15:12:03.1234567Z. Years outside 0000-9999 carry a sign.
std::string TimeStampText(std::int64_t seconds, std::int32_t nanoseconds);

// `FILE: valid` or `FILE: invalid: REASON`, for a name escaped by EscapeName.
std::string CheckLine(std::string_view fileName, const BlockFacts& facts);

// Every fact, one per line, for a name escaped by EscapeName.
std::string InspectText(std::string_view fileName, const BlockFacts& facts);

// The same facts as one JSON object, indented, with its newline, for the name as given; fields
// the file does not hold are null. A name that is not UTF-8 is shown escaped by EscapeName, and
// "fileNameEscaped" is true. With `offset`, the object ends with it: the block's place in a larger
// file.
std::string InspectJson(std::string_view fileName, const BlockFacts& facts,
                        std::optional<std::uint64_t> offset = std::nullopt);

}  // namespace kyv::kyvstruct

#endif  // KYV_TOOLS_KYVSTRUCT_BLOCK_TEXT_H_
