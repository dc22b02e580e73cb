// A block's fields by name, through its layout: read as JSON values or text, written from
// JSON values or command-line text after every check, and shown beside the bytes.
#ifndef KYV_TOOLS_KYVSTRUCT_VALUE_TEXT_H_
#define KYV_TOOLS_KYVSTRUCT_VALUE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "layout_file.h"

namespace kyv::kyvstruct {

// A value or a field path that cannot be used: the message names the field and the rule.
class FieldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A part of a block that a path names: a field, or some of its elements.
struct FieldPlace {
  const LayoutField* field = nullptr;
  std::uint64_t at = 0;                   // the first byte, from the start of the block
  std::vector<std::uint32_t> dimensions;  // the array dimensions not indexed
  std::string path;
};

// The place of `path` (`volume`, `gains[2]`, `grid[1][2]`, `limits.max`, `table[3].id`).
FieldPlace FindField(const Layout& layout, std::string_view path);

// The value of a place as the values JSON holds it. `block` holds layout.size bytes.
nlohmann::ordered_json ReadValue(const FieldPlace& place, const std::byte* block);

// Every named field of the block: the "fields" object of the values JSON.
nlohmann::ordered_json ReadFields(const Layout& layout, const std::byte* block);

// Writes `value` (values JSON) to the place; throws FieldError and then may have written part.
void WriteValue(const FieldPlace& place, const nlohmann::ordered_json& value, std::byte* block);

// Writes `text` from the command line: a scalar's text (`12`, `0x0C`, `eco`, `0.5`, `nan`,
// `true`, any text for text), or JSON for an array or a structure.
void WriteText(const FieldPlace& place, std::string_view text, std::byte* block);

// Writes the "fields" object of a values JSON; fields it does not name keep their bytes.
void WriteFields(const Layout& layout, const nlohmann::ordered_json& fields, std::byte* block);

// The value as `get` prints it: a scalar as its text, an array or a structure as JSON.
std::string ValueLine(const nlohmann::ordered_json& value);

// Every field indented under its structure or array, with padding and bytes no field names.
std::string FieldsText(const Layout& layout, const std::byte* block);

// Header, fields, padding and trailer beside their bytes, in their own colours with `colour`.
std::string HexView(const Layout& layout, const std::byte* block, bool colour);

}  // namespace kyv::kyvstruct

#endif  // KYV_TOOLS_KYVSTRUCT_VALUE_TEXT_H_
