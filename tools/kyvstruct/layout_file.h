// A layout file: the JSON description of one block type's fields (docs/layouts.md), read
// strictly and checked whole before any field is used.
#ifndef KYV_TOOLS_KYVSTRUCT_LAYOUT_FILE_H_
#define KYV_TOOLS_KYVSTRUCT_LAYOUT_FILE_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kyv::kyvstruct {

enum class FieldKind {
  kInt,
  kUint,
  kBool,
  kFloat,
  kDouble,
  kText,
  kEnum,
  kStruct,
  kUnion,
  kPadding
};

struct LayoutField {
  std::string name;  // empty for padding
  FieldKind kind = FieldKind::kPadding;
  std::uint32_t offset = 0;  // from the start of the block, of the first element
  // The storage unit in bits for int, uint, bool and enum; 32 for float, 64 for double.
  unsigned bits = 0;
  bool isSigned = false;  // int, and enum with "signed": true
  // The size of one element in bytes: the unit, the text's length, the struct's size.
  std::uint32_t elementSize = 0;
  std::vector<std::uint32_t> count;  // empty: not an array
  // A bit-field's place in its unit; bitWidth 0 for a whole field.
  unsigned bitOffset = 0;
  unsigned bitWidth = 0;
  // An enumeration's named values in layout order, each as a 64-bit two's complement number.
  std::vector<std::pair<std::string, std::uint64_t>> enumValues;
  std::vector<LayoutField> fields;  // struct and union members, offsets absolute for element 0

  std::uint64_t elementCount() const;
  std::uint64_t extent() const { return elementCount() * elementSize; }
  bool isBitField() const { return bitWidth != 0; }
  bool isScalar() const { return count.empty(); }
};

struct Layout {
  std::string name;
  std::optional<std::uint32_t> type;
  std::uint32_t size = 0;
  std::string abi;
  std::vector<LayoutField> fields;
};

// A layout that breaks a rule: the message names the field path and the rule.
class LayoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses JSON text in which no object holds a key twice; throws LayoutError.
nlohmann::ordered_json ParseStrictJson(std::string_view text);

// An integer of a JSON value as its sign and magnitude: false for anything else (1.0 and "1"
// included).
bool JsonInteger(const nlohmann::ordered_json& value, bool& negative, std::uint64_t& magnitude);

// Reads and checks a layout from its JSON text; throws LayoutError.
Layout ParseLayout(std::string_view text);

// The kind as the layout file names it.
std::string_view KindName(FieldKind kind);

}  // namespace kyv::kyvstruct

#endif  // KYV_TOOLS_KYVSTRUCT_LAYOUT_FILE_H_
