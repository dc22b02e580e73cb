/*
 * Turns JSON text into a Layout, or throws a LayoutError that tells which rule was broken.
 * ParseLayout parses the text while watching for repeated keys, checks the top-level keys, then
 * lets Reader build the field tree, with Field and Fields calling each other for nested structs
 * and unions. Only when the whole tree is built does CheckLevel walk it to test names, bounds and
 * overlaps, so it can rely on sizes and counts that Reader has already limited.
 */
#include "layout_file.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "KyvStructureTools.h"

namespace kyv::kyvstruct {
namespace {

using Json = nlohmann::ordered_json;

// Limits the recursion of Field and Fields, and with it that of CheckLevel. Top-level fields have
// depth 0, so structs may nest 32 deep and one at depth 32 is refused.
constexpr int kMaxDepth = 32;

struct KindInfo {
  FieldKind kind;
  const char* name;
  // The keys a field of this kind may have besides name, offset and kind.
  std::set<std::string_view> keys;
};

const std::vector<KindInfo>& Kinds() {
  // Built on first use and kept until the program ends, so Field may hold a pointer to an entry. A
  // new kind needs a row here; without one Field refuses it and KindName gives "?".
  static const std::vector<KindInfo> kinds = {
      {FieldKind::kInt, "int", {"bits", "count", "bit_offset", "bit_width"}},
      {FieldKind::kUint, "uint", {"bits", "count", "bit_offset", "bit_width"}},
      {FieldKind::kBool, "bool", {"bits", "count", "bit_offset", "bit_width"}},
      {FieldKind::kFloat, "float", {"count"}},
      {FieldKind::kDouble, "double", {"count"}},
      {FieldKind::kText, "text", {"length", "count"}},
      {FieldKind::kEnum, "enum", {"bits", "signed", "values", "count", "bit_offset", "bit_width"}},
      {FieldKind::kStruct, "struct", {"size", "fields", "count"}},
      {FieldKind::kUnion, "union", {"size", "fields", "count"}},
      {FieldKind::kPadding, "padding", {"size"}},
  };
  return kinds;
}

std::string Quoted(std::string_view text) { return Json(std::string(text)).dump(); }

// ASCII only, whatever the locale: `_x1` passes, while `1x`, `a.b` and the empty string do not. As
// a name can hold neither a dot nor a bracket, the dotted paths in error messages stay
// unambiguous.
bool IsIdentifier(std::string_view text) {
  if (text.empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Reads the fields of one level and checks each against the rules that need only itself.
class Reader {
 public:
  LayoutField Field(const Json& object, const std::string& parentLabel, std::size_t index,
                    int depth);
  std::vector<LayoutField> Fields(const Json& array, const std::string& parentLabel, int depth);

 private:
  std::uint64_t Unsigned(const Json& object, const char* key, std::uint64_t low, std::uint64_t high,
                         const std::string& label);
};

// Never returns, which lets callers use an iterator right after testing it against end(). An empty
// label stands for the layout itself and leaves out the "field" prefix.
[[noreturn]] void Refuse(const std::string& label, const std::string& rule) {
  throw LayoutError(label.empty() ? rule : "field " + label + ": " + rule);
}

std::uint64_t Reader::Unsigned(const Json& object, const char* key, std::uint64_t low,
                               std::uint64_t high, const std::string& label) {
  const auto found = object.find(key);
  if (found == object.end()) Refuse(label, std::string("missing key ") + Quoted(key));
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (!JsonInteger(*found, negative, magnitude) || negative || magnitude < low ||
      magnitude > high) {
    Refuse(label, Quoted(key) + " must be an integer from " + std::to_string(low) + " to " +
                      std::to_string(high) + ", not " + found->dump());
  }
  return magnitude;
}

// Builds one field in an order where later steps rest on earlier ones: the kind selects the
// permitted keys, bits or size give the element size, and that in turn bounds the count. For a
// struct or union it ends by reading the members through Fields, one level deeper.
LayoutField Reader::Field(const Json& object, const std::string& parentLabel, std::size_t index,
                          int depth) {
  // With parent `hdr` and index 2 this gives `hdr.fields[2]`; a named field is later called
  // `hdr.x` instead, while padding keeps the indexed form.
  const std::string indexLabel =
      (parentLabel.empty() ? "" : parentLabel + ".") + "fields[" + std::to_string(index) + "]";
  if (!object.is_object()) Refuse(indexLabel, "not a JSON object");
  LayoutField field;
  // The label is the field's path once its name is known to be one.
  std::string label = indexLabel;
  const auto kind = object.find("kind");
  if (kind == object.end()) Refuse(label, "missing key \"kind\"");
  const KindInfo* info = nullptr;
  for (const KindInfo& candidate : Kinds()) {
    if (kind->is_string() && kind->get<std::string>() == candidate.name) info = &candidate;
  }
  if (info == nullptr) {
    Refuse(label, "unknown kind " + kind->dump() +
                      " (int, uint, bool, float, double, text, enum, struct, union or padding)");
  }
  field.kind = info->kind;
  const auto name = object.find("name");
  if (field.kind == FieldKind::kPadding) {
    if (name != object.end() && !name->is_null()) Refuse(label, "padding has no name");
  } else {
    if (name == object.end() || name->is_null()) Refuse(label, "only padding may be unnamed");
    if (!name->is_string() || !IsIdentifier(name->get<std::string>())) {
      Refuse(label, "name " + name->dump() + " is not an identifier");
    }
    field.name = name->get<std::string>();
    label = (parentLabel.empty() ? "" : parentLabel + ".") + field.name;
  }
  // A key that belongs to another kind is refused too: `length` on an int, say, would otherwise be
  // ignored without a word.
  for (const auto& [key, value] : object.items()) {
    if (key != "name" && key != "offset" && key != "kind" && !info->keys.contains(key)) {
      Refuse(label, "unknown key " + Quoted(key) + " for kind " + info->name);
    }
  }
  field.offset = static_cast<std::uint32_t>(Unsigned(object, "offset", 0, UINT32_MAX, label));

  const bool hasUnit = field.kind == FieldKind::kInt || field.kind == FieldKind::kUint ||
                       field.kind == FieldKind::kEnum || field.kind == FieldKind::kBool;
  if (hasUnit) {
    if (field.kind == FieldKind::kBool && !object.contains("bits")) {
      field.bits = 8;
    } else {
      field.bits = static_cast<unsigned>(Unsigned(object, "bits", 0, UINT32_MAX, label));
      if (field.bits != 8 && field.bits != 16 && field.bits != 32 && field.bits != 64) {
        Refuse(label, "bits " + std::to_string(field.bits) + " is not one of 8, 16, 32, 64");
      }
    }
    field.elementSize = field.bits / 8;
  }
  switch (field.kind) {
    case FieldKind::kInt:
      field.isSigned = true;
      break;
    case FieldKind::kFloat:
      field.bits = 32;
      field.elementSize = 4;
      break;
    case FieldKind::kDouble:
      field.bits = 64;
      field.elementSize = 8;
      break;
    case FieldKind::kText:
      // A length or size of 0 is refused, so that every field takes at least one byte and
      // elementSize is never 0.
      field.elementSize =
          static_cast<std::uint32_t>(Unsigned(object, "length", 1, UINT32_MAX, label));
      break;
    case FieldKind::kStruct:
    case FieldKind::kUnion:
    case FieldKind::kPadding:
      field.elementSize =
          static_cast<std::uint32_t>(Unsigned(object, "size", 1, UINT32_MAX, label));
      break;
    default:
      break;
  }
  if (field.kind == FieldKind::kEnum) {
    if (const auto isSigned = object.find("signed"); isSigned != object.end()) {
      if (!isSigned->is_boolean()) Refuse(label, "\"signed\" must be true or false");
      field.isSigned = isSigned->get<bool>();
    }
    const auto values = object.find("values");
    if (values == object.end()) Refuse(label, "missing key \"values\"");
    if (!values->is_object()) Refuse(label, "\"values\" must be an object of names to integers");
    for (const auto& [valueName, value] : values->items()) {
      if (!IsIdentifier(valueName)) {
        Refuse(label, "value name " + Quoted(valueName) + " is not an identifier");
      }
      bool negative = false;
      std::uint64_t magnitude = 0;
      const unsigned bits = field.bits;
      // The largest value the unit holds: 127 for 8 signed bits, 255 for 8 unsigned. The unsigned
      // 64-bit case stands apart because shifting a 64-bit number by 64 is undefined.
      const std::uint64_t positiveLimit =
          field.isSigned ? (std::uint64_t{1} << (bits - 1)) - 1
                         : (bits == 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1);
      // Two's complement reaches one further below zero, hence the + 1: with 8 signed bits -128
      // has magnitude 128 and fits, -129 does not. An unsigned enum takes no negative value.
      const bool fits = JsonInteger(value, negative, magnitude) &&
                        (negative ? field.isSigned && magnitude <= positiveLimit + 1
                                  : magnitude <= positiveLimit);
      if (!fits) {
        Refuse(label, "value " + Quoted(valueName) + " = " + value.dump() + " does not fit " +
                          std::to_string(bits) + (field.isSigned ? " signed" : " unsigned") +
                          " bits");
      }
      // Unsigned negation gives the 64-bit two's complement form, so -1 is stored as
      // 0xFFFFFFFFFFFFFFFF whatever the width of the unit.
      field.enumValues.emplace_back(valueName, negative ? 0 - magnitude : magnitude);
    }
  }

  if (const auto count = object.find("count"); count != object.end()) {
    // A plain number is treated as a single dimension, so 4 and [4] mean the same. Even a count of
    // 1 makes the field an array, since isScalar asks only whether `count` is empty.
    const Json dimensions = count->is_array() ? *count : Json::array({*count});
    if (dimensions.empty()) Refuse(label, "\"count\" must not be an empty array");
    for (const Json& dimension : dimensions) {
      bool negative = false;
      std::uint64_t magnitude = 0;
      if (!JsonInteger(dimension, negative, magnitude) || negative || magnitude < 1 ||
          magnitude > UINT32_MAX) {
        Refuse(label, "count " + dimension.dump() + " is not an integer from 1 to 4294967295");
      }
      field.count.push_back(static_cast<std::uint32_t>(magnitude));
    }
  }
  // Any extent larger than a block is refused before it is multiplied further.
  std::uint64_t extent = field.elementSize;
  // Testing after each factor keeps the product within 64 bits, as both the extent so far and the
  // next dimension are below 2^32. With elements of 4 bytes and count [65536, 65536] the second
  // step reaches 2^34 and is refused.
  for (const std::uint32_t dimension : field.count) {
    extent *= dimension;
    if (extent > UINT32_MAX) Refuse(label, "its elements take more than 4294967295 bytes");
  }

  const bool hasBitOffset = object.contains("bit_offset");
  const bool hasBitWidth = object.contains("bit_width");
  if (hasBitOffset != hasBitWidth) {
    Refuse(label, "bit_offset and bit_width go together");
  }
  // Width starts at 1 because a bitWidth of 0 marks a whole field. In an 8-bit unit, offset 6 with
  // width 3 passes both single ranges but needs 9 bits, so the sum is tested as well.
  if (hasBitWidth) {
    if (!field.count.empty()) Refuse(label, "a bit-field cannot be an array");
    field.bitWidth = static_cast<unsigned>(Unsigned(object, "bit_width", 1, field.bits, label));
    field.bitOffset =
        static_cast<unsigned>(Unsigned(object, "bit_offset", 0, field.bits - 1, label));
    if (field.bitOffset + field.bitWidth > field.bits) {
      Refuse(label, "bits " + std::to_string(field.bitOffset) + " to " +
                        std::to_string(field.bitOffset + field.bitWidth - 1) + " lie beyond its " +
                        std::to_string(field.bits) + "-bit unit");
    }
  }

  if (field.kind == FieldKind::kStruct || field.kind == FieldKind::kUnion) {
    if (depth >= kMaxDepth)
      Refuse(label, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
    const auto members = object.find("fields");
    if (members == object.end()) Refuse(label, "missing key \"fields\"");
    field.fields = Fields(*members, label, depth + 1);
  }
  return field;
}

// The bits a field takes: a bit-field's own bits, any other field's whole bytes.
struct Extent {
  std::uint64_t low;
  std::uint64_t high;
};

// Offsets are widened to 64 bits first, as a byte offset of 2^29 or more would overflow 32 bits
// when turned into bits. A bit-field at offset 40 with bit offset 3 and width 5 covers bits 323 up
// to, but not including, 328.
Extent BitsOf(const LayoutField& field) {
  if (field.isBitField()) {
    const std::uint64_t low = std::uint64_t{field.offset} * 8 + field.bitOffset;
    return {low, low + field.bitWidth};
  }
  return {std::uint64_t{field.offset} * 8, (std::uint64_t{field.offset} + field.extent()) * 8};
}

std::string FieldLabel(const LayoutField& field, const std::string& parentLabel,
                       std::size_t index) {
  if (field.kind == FieldKind::kPadding) {
    return (parentLabel.empty() ? "" : parentLabel + ".") + "fields[" + std::to_string(index) + "]";
  }
  return (parentLabel.empty() ? "" : parentLabel + ".") + field.name;
}

// Checks the fields of one level against each other and against the extent they lie in.
void CheckLevel(const std::vector<LayoutField>& fields, std::uint64_t start, std::uint64_t end,
                const std::string& where, bool isUnion, const std::string& parentLabel) {
  std::set<std::string_view> names;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const LayoutField& field = fields[i];
    const std::string label = FieldLabel(field, parentLabel, i);
    if (!field.name.empty() && !names.insert(field.name).second) {
      Refuse(label, "the name is used twice in " + where);
    }
    // A bit-field's whole unit is read and written.
    const std::uint64_t length = field.isBitField() ? field.bits / 8 : field.extent();
    if (field.offset < start) {
      Refuse(label, "starts at " + std::to_string(field.offset) + ", before " + where +
                        " (offset " + std::to_string(start) + ")");
    }
    if (field.offset + length > end) {
      Refuse(label, "ends at " + std::to_string(field.offset + length) + ", beyond the end of " +
                        where + " (" + std::to_string(end) + ")");
    }
    if (field.kind == FieldKind::kStruct || field.kind == FieldKind::kUnion) {
      // Member offsets count from the start of the block, so the range passed down is that of the
      // struct itself. In an array of structs it is the range of element 0, the one the members
      // describe.
      CheckLevel(field.fields, field.offset, field.offset + std::uint64_t{field.elementSize},
                 std::string("its ") + (field.kind == FieldKind::kStruct ? "struct" : "union"),
                 field.kind == FieldKind::kUnion, label);
    }
    order.push_back(i);
  }
  // Union members may share bytes. Their names, bounds and nested levels have been checked by the
  // loop above all the same.
  if (isUnion) return;
  // Once sorted by first bit, each field need only be compared with the furthest end so far.
  // Indexes are sorted, not fields, because the labels of padding depend on the layout order.
  std::stable_sort(order.begin(), order.end(), [&fields](std::size_t a, std::size_t b) {
    return BitsOf(fields[a]).low < BitsOf(fields[b]).low;
  });
  std::uint64_t reached = 0;
  std::size_t reachedBy = 0;
  bool any = false;
  for (const std::size_t i : order) {
    const Extent bits = BitsOf(fields[i]);
    // Fields may touch: after one that covers bits 320 up to 352, a start at 352 is fine and one
    // at 351 is refused. Bits are compared, not bytes, so bit-fields may share a unit as long as
    // their own bits differ.
    if (any && bits.low < reached) {
      Refuse(FieldLabel(fields[i], parentLabel, i),
             "overlaps field " + FieldLabel(fields[reachedBy], parentLabel, reachedBy));
    }
    if (!any || bits.high > reached) {
      reached = bits.high;
      reachedBy = i;
    }
    any = true;
  }
}

std::vector<LayoutField> Reader::Fields(const Json& array, const std::string& parentLabel,
                                        int depth) {
  if (!array.is_array()) Refuse(parentLabel, "\"fields\" must be an array");
  std::vector<LayoutField> fields;
  for (std::size_t i = 0; i < array.size(); ++i) {
    fields.push_back(Field(array[i], parentLabel, i, depth));
  }
  return fields;
}

// Refuses a key that one object holds twice: the JSON reader would keep the last silently.
class DuplicateKeys {
 public:
  // The parser calls this at each event. The stack holds one set of keys per open object, so the
  // same key in a nested or neighbouring object is no duplicate. Only the first repeat is
  // remembered, and returning true keeps every value, which leaves ParseStrictJson to raise the
  // error after the parse.
  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        keys_.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!keys_.empty()) keys_.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!keys_.empty() && !keys_.back().insert(parsed.get<std::string>()).second &&
            duplicate_.empty()) {
          duplicate_ = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  }
  std::vector<std::set<std::string>> keys_;
  std::string duplicate_;
};

}  // namespace

// Cannot overflow for a field that Reader built, as its extent fits 32 bits and an element has at
// least one byte. Without a count the result is 1.
std::uint64_t LayoutField::elementCount() const {
  std::uint64_t elements = 1;
  for (const std::uint32_t dimension : count) elements *= dimension;
  return elements;
}

std::string_view KindName(FieldKind kind) {
  for (const KindInfo& info : Kinds()) {
    if (info.kind == kind) return info.name;
  }
  return "?";
}

// Parses `text` as JSON with every key of an object once; throws LayoutError.
Json ParseStrictJson(std::string_view text) {
  DuplicateKeys duplicates;
  Json document;
  try {
    // The parser takes its callback by value; std::ref makes it fill this `duplicates` and not a
    // copy. Text that is not JSON throws here, so a syntax error is reported ahead of a repeated
    // key.
    document = Json::parse(text.begin(), text.end(), std::ref(duplicates));
  } catch (const Json::exception& error) {
    std::string message = error.what();
    // "[json.exception.parse_error.101] parse error at ..." without the library's tag.
    if (const std::size_t end = message.find("] "); end != std::string::npos) {
      message.erase(0, end + 2);
    }
    throw LayoutError("not JSON: " + message);
  }
  if (!duplicates.duplicate_.empty()) {
    throw LayoutError("key " + Quoted(duplicates.duplicate_) + " appears twice in one object");
  }
  return document;
}

Layout ParseLayout(std::string_view text) {
  const Json document = ParseStrictJson(text);
  if (!document.is_object()) throw LayoutError("a layout is a JSON object");
  for (const auto& [key, value] : document.items()) {
    static const std::set<std::string_view> known = {"format", "version", "name",   "type",
                                                     "size",   "abi",     "fields", "comment"};
    if (!known.contains(key)) throw LayoutError("unknown key " + Quoted(key));
  }
  // Must come before any of these is read: `document` is const, and operator[] on a const JSON
  // object requires the key to exist.
  for (const char* key : {"format", "version", "name", "size", "abi", "fields"}) {
    if (!document.contains(key)) throw LayoutError(std::string("missing key ") + Quoted(key));
  }
  if (document["format"] != "kyvstruct-layout") {
    throw LayoutError("\"format\" must be \"kyvstruct-layout\", not " + document["format"].dump());
  }
  if (document["version"] != 1) {
    throw LayoutError("version " + document["version"].dump() +
                      " is not known (this reader knows version 1)");
  }
  if (const auto comment = document.find("comment");
      comment != document.end() && !comment->is_string()) {
    throw LayoutError("\"comment\" must be a string");
  }
  Layout layout;
  for (const char* key : {"name", "abi"}) {
    if (!document[key].is_string())
      throw LayoutError(std::string(Quoted(key)) + " must be a string");
  }
  layout.name = document["name"].get<std::string>();
  layout.abi = document["abi"].get<std::string>();
  Reader reader;
  const auto wholeNumber = [&document](const char* key, std::uint64_t low) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!JsonInteger(document[key], negative, magnitude) || negative || magnitude < low ||
        magnitude > UINT32_MAX) {
      throw LayoutError(Quoted(key) + " must be an integer from " + std::to_string(low) +
                        " to 4294967295, not " + document[key].dump());
    }
    return static_cast<std::uint32_t>(magnitude);
  };
  if (document.contains("type")) layout.type = wholeNumber("type", 1);
  layout.size = wholeNumber("size", KYV_MINIMAL_STRUCTURE_SIZE);
  if (layout.size % KYV_STRUCTURE_ALIGNMENT != 0) {
    throw LayoutError("size " + std::to_string(layout.size) + " is not a multiple of 8");
  }
  layout.fields = reader.Fields(document["fields"], "", 0);
  // The payload lies between the header and the last 8 bytes. With a 40-byte header and size 64,
  // fields must lie from offset 40 up to 56; at size 48 no byte is left, and only an empty list of
  // fields passes.
  CheckLevel(layout.fields, sizeof(KyvHeader), layout.size - 8, "the payload", false, "");
  return layout;
}

// The unsigned test comes first because is_number_integer is true for unsigned numbers too, and
// reading one above INT64_MAX as signed would change it. Negating in unsigned arithmetic also
// works for INT64_MIN, whose magnitude 2^63 no int64_t can hold.
bool JsonInteger(const Json& value, bool& negative, std::uint64_t& magnitude) {
  if (value.is_number_unsigned()) {
    negative = false;
    magnitude = value.get<std::uint64_t>();
    return true;
  }
  if (value.is_number_integer()) {
    const std::int64_t number = value.get<std::int64_t>();
    negative = number < 0;
    magnitude =
        negative ? 0 - static_cast<std::uint64_t>(number) : static_cast<std::uint64_t>(number);
    return true;
  }
  return false;
}

}  // namespace kyv::kyvstruct
