#include "value_text.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <span>

#include "name_text.h"
#include "number_text.h"

namespace kyv::kyvstruct {
namespace {

using Json = nlohmann::ordered_json;
using OrderedJson = nlohmann::ordered_json;

// Fields are little-endian, as the header is, on every machine the tool runs on.
static_assert(std::endian::native == std::endian::little);

std::uint64_t Load(const std::byte* at, unsigned bytes) {
  std::uint64_t value = 0;
  std::memcpy(&value, at, bytes);
  return value;
}

void Store(std::byte* at, unsigned bytes, std::uint64_t value) { std::memcpy(at, &value, bytes); }

std::uint64_t Mask(unsigned width) {
  return width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
}

unsigned Width(const LayoutField& field) {
  return field.isBitField() ? field.bitWidth : field.bits;
}

// The unit's value bits, sign-extended to 64 bits for a signed field.
std::uint64_t ReadUnit(const LayoutField& field, const std::byte* at) {
  std::uint64_t value = Load(at, field.bits / 8);
  if (field.isBitField()) value >>= field.bitOffset;
  const unsigned width = Width(field);
  value &= Mask(width);
  if (field.isSigned && width < 64 && (value >> (width - 1) & 1) != 0) value |= ~Mask(width);
  return value;
}

void WriteUnit(const LayoutField& field, std::byte* at, std::uint64_t value) {
  const unsigned bytes = field.bits / 8;
  if (!field.isBitField()) {
    Store(at, bytes, value);
    return;
  }
  const std::uint64_t mask = Mask(field.bitWidth) << field.bitOffset;
  const std::uint64_t unit = Load(at, bytes);
  Store(at, bytes, (unit & ~mask) | ((value << field.bitOffset) & mask));
}

std::string ShortestFloat(float value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

// A float as JSON: the double nearest its shortest decimal form, so that the JSON shows that
// form; nan and the infinities as strings.
OrderedJson FloatJson(double value, bool single) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (!single) return value;
  const std::string text = ShortestFloat(static_cast<float>(value));
  double nearest = 0;
  std::from_chars(text.data(), text.data() + text.size(), nearest);
  return nearest;
}

OrderedJson ReadScalar(const LayoutField& field, const std::byte* at) {
  switch (field.kind) {
    case FieldKind::kInt:
      return static_cast<std::int64_t>(ReadUnit(field, at));
    case FieldKind::kUint:
      return ReadUnit(field, at);
    case FieldKind::kBool:
      return ReadUnit(field, at) != 0;
    case FieldKind::kEnum: {
      const std::uint64_t value = ReadUnit(field, at);
      for (const auto& [name, named] : field.enumValues) {
        if (named == value) return name;
      }
      if (field.isSigned) return static_cast<std::int64_t>(value);
      return value;
    }
    case FieldKind::kFloat: {
      float value;
      std::memcpy(&value, at, sizeof value);
      return FloatJson(value, true);
    }
    case FieldKind::kDouble: {
      double value;
      std::memcpy(&value, at, sizeof value);
      return FloatJson(value, false);
    }
    case FieldKind::kText: {
      const char* text = reinterpret_cast<const char*>(at);
      const std::size_t length =
          static_cast<std::size_t>(std::find(text, text + field.elementSize, '\0') - text);
      const bool restZero =
          std::all_of(text + length, text + field.elementSize, [](char c) { return c == '\0'; });
      // Text that JSON cannot hold, or bytes after its end, as all its bytes.
      if (restZero && IsUtf8(std::string_view(text, length))) return std::string(text, length);
      OrderedJson bytes = OrderedJson::array();
      for (std::uint32_t i = 0; i < field.elementSize; ++i) {
        bytes.push_back(static_cast<unsigned char>(text[i]));
      }
      return bytes;
    }
    default:
      return nullptr;
  }
}

std::uint64_t Stride(const LayoutField& field, std::span<const std::uint32_t> dimensions) {
  std::uint64_t stride = field.elementSize;
  for (std::size_t i = 1; i < dimensions.size(); ++i) stride *= dimensions[i];
  return stride;
}

OrderedJson Read(const LayoutField& field, std::uint64_t at,
                 std::span<const std::uint32_t> dimensions, const std::byte* block) {
  if (!dimensions.empty()) {
    OrderedJson elements = OrderedJson::array();
    const std::uint64_t stride = Stride(field, dimensions);
    for (std::uint32_t i = 0; i < dimensions[0]; ++i) {
      elements.push_back(Read(field, at + i * stride, dimensions.subspan(1), block));
    }
    return elements;
  }
  if (field.kind == FieldKind::kStruct || field.kind == FieldKind::kUnion) {
    OrderedJson members = OrderedJson::object();
    for (const LayoutField& member : field.fields) {
      if (member.kind == FieldKind::kPadding) continue;
      members[member.name] = Read(member, at + member.offset - field.offset, member.count, block);
    }
    return members;
  }
  return ReadScalar(field, block + at);
}

// What a field holds, for messages.
std::string TypeName(const LayoutField& field) {
  if (field.isBitField()) {
    return std::to_string(field.bitWidth) + "-bit " + (field.isSigned ? "signed" : "unsigned") +
           " bit-field";
  }
  switch (field.kind) {
    case FieldKind::kInt:
      return "int" + std::to_string(field.bits);
    case FieldKind::kUint:
      return "uint" + std::to_string(field.bits);
    case FieldKind::kEnum:
      return "enum of " + std::to_string(field.bits) + (field.isSigned ? " signed" : " unsigned") +
             " bits";
    default:
      return std::string(KindName(field.kind));
  }
}

std::string RangeText(const LayoutField& field) {
  const unsigned width = Width(field);
  if (!field.isSigned) return "0 to " + std::to_string(Mask(width));
  const std::uint64_t half = std::uint64_t{1} << (width - 1);
  return "-" + std::to_string(half) + " to " + std::to_string(half - 1);
}

std::string EnumNames(const LayoutField& field) {
  std::string names;
  for (const auto& [name, value] : field.enumValues) names += (names.empty() ? "" : ", ") + name;
  return names;
}

// Command-line text in quotes; the tool escapes the whole message as it escapes names.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

[[noreturn]] void RefuseValue(const std::string& path, const std::string& rule) {
  throw FieldError(path + ": " + rule);
}

// An integer given as sign and magnitude, checked against the field's range.
std::uint64_t FitInteger(const LayoutField& field, bool negative, std::uint64_t magnitude,
                         const std::string& shown, const std::string& path) {
  const unsigned width = Width(field);
  const std::uint64_t positiveLimit =
      field.isSigned ? (std::uint64_t{1} << (width - 1)) - 1 : Mask(width);
  const bool fits =
      negative ? field.isSigned && magnitude <= positiveLimit + 1 : magnitude <= positiveLimit;
  if (!fits) {
    RefuseValue(path,
                shown + " is out of range for " + TypeName(field) + " (" + RangeText(field) + ")");
  }
  return negative ? 0 - magnitude : magnitude;
}

void WriteFloat(const LayoutField& field, double value, const std::string& shown,
                const std::string& path, std::byte* at) {
  if (field.kind == FieldKind::kDouble) {
    std::memcpy(at, &value, sizeof value);
    return;
  }
  // Half a unit in the last place above the largest float: from there on a value rounds to
  // infinity.
  const double beyond = std::numeric_limits<float>::max() + std::ldexp(1.0, 103);
  if (std::isfinite(value) && std::fabs(value) >= beyond) {
    RefuseValue(path, shown + " is out of range for float");
  }
  const float single =
      std::isnan(value) ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(value);
  std::memcpy(at, &single, sizeof single);
}

// The number of a float's text: decimal, nan, inf or -inf.
bool ParseFloat(std::string_view text, double& value) {
  if (text == "nan" || text == "inf" || text == "-inf") {
    value = text == "nan" ? std::numeric_limits<double>::quiet_NaN()
                          : (text == "inf" ? 1 : -1) * std::numeric_limits<double>::infinity();
    return true;
  }
  if (text.empty() ||
      !(std::isdigit(static_cast<unsigned char>(text.back())) || text.back() == '.'))
    return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value beyond the range of a double is refused as out of range, as a float's is.
  if (error == std::errc::result_out_of_range && end == text.data() + text.size()) {
    value = std::numeric_limits<double>::infinity();
    return false;
  }
  return error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

void WriteScalar(const LayoutField& field, const Json& value, const std::string& path,
                 std::byte* at) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  switch (field.kind) {
    case FieldKind::kInt:
    case FieldKind::kUint:
      if (!JsonInteger(value, negative, magnitude))
        RefuseValue(path, value.dump() + " is not an integer");
      WriteUnit(field, at, FitInteger(field, negative, magnitude, value.dump(), path));
      return;
    case FieldKind::kEnum:
      if (value.is_string()) {
        for (const auto& [name, named] : field.enumValues) {
          if (name == value.get<std::string>()) {
            WriteUnit(field, at,
                      FitInteger(field, field.isSigned && (named >> 63) != 0,
                                 field.isSigned && (named >> 63) != 0 ? 0 - named : named,
                                 value.dump(), path));
            return;
          }
        }
      }
      if (!JsonInteger(value, negative, magnitude)) {
        RefuseValue(path, value.dump() + " is not a value of the enumeration (" + EnumNames(field) +
                              ") nor an integer");
      }
      WriteUnit(field, at, FitInteger(field, negative, magnitude, value.dump(), path));
      return;
    case FieldKind::kBool:
      if (value.is_boolean()) {
        WriteUnit(field, at, value.get<bool>() ? 1 : 0);
      } else if (JsonInteger(value, negative, magnitude) && !negative && magnitude <= 1) {
        WriteUnit(field, at, magnitude);
      } else {
        RefuseValue(path, value.dump() + " is not true, false, 0 or 1");
      }
      return;
    case FieldKind::kFloat:
    case FieldKind::kDouble: {
      double number = 0;
      if (value.is_number()) {
        number = value.get<double>();
      } else if (value != "nan" && value != "inf" && value != "-inf") {
        RefuseValue(path, value.dump() + " is not a number, \"nan\", \"inf\" or \"-inf\"");
      } else {
        ParseFloat(value.get<std::string>(), number);
      }
      WriteFloat(field, number, value.dump(), path, at);
      return;
    }
    case FieldKind::kText: {
      if (value.is_array()) {
        if (value.size() != field.elementSize) {
          RefuseValue(path, "an array of its " + std::to_string(field.elementSize) +
                                " bytes must have as many elements, not " +
                                std::to_string(value.size()));
        }
        for (std::uint32_t i = 0; i < field.elementSize; ++i) {
          if (!JsonInteger(value[i], negative, magnitude) || negative || magnitude > 255) {
            RefuseValue(path, "byte " + value[i].dump() + " is not an integer from 0 to 255");
          }
          at[i] = static_cast<std::byte>(magnitude);
        }
        return;
      }
      if (!value.is_string()) RefuseValue(path, value.dump() + " is not a text");
      const std::string& text = value.get_ref<const std::string&>();
      if (text.size() > field.elementSize) {
        RefuseValue(path, "a text of " + std::to_string(text.size()) +
                              " bytes is longer than the field's " +
                              std::to_string(field.elementSize));
      }
      if (text.find('\0') != std::string::npos) RefuseValue(path, "a text holds no NUL byte");
      std::memset(at, 0, field.elementSize);
      std::memcpy(at, text.data(), text.size());
      return;
    }
    default:
      return;
  }
}

void Write(const LayoutField& field, std::uint64_t at, std::span<const std::uint32_t> dimensions,
           const Json& value, const std::string& path, std::byte* block);

void WriteMembers(const LayoutField* parent, const std::vector<LayoutField>& members,
                  std::uint64_t shift, const Json& value, const std::string& path,
                  std::byte* block) {
  if (!value.is_object()) {
    RefuseValue(path.empty() ? "fields" : path, value.dump() + " is not an object of field values");
  }
  for (const auto& item : value.items()) {
    const std::string& name = item.key();
    const Json& memberValue = item.value();
    const std::string memberPath = path.empty() ? name : path + "." + name;
    const auto member = std::find_if(members.begin(), members.end(), [&](const LayoutField& m) {
      return m.kind != FieldKind::kPadding && m.name == name;
    });
    if (member == members.end()) {
      RefuseValue(memberPath, parent ? "no such field in " + parent->name : "no such field");
    }
    Write(*member, member->offset + shift, member->count, memberValue, memberPath, block);
  }
}

void Write(const LayoutField& field, std::uint64_t at, std::span<const std::uint32_t> dimensions,
           const Json& value, const std::string& path, std::byte* block) {
  if (!dimensions.empty()) {
    if (!value.is_array() || value.size() != dimensions[0]) {
      RefuseValue(path, "expected an array of " + std::to_string(dimensions[0]) +
                            " elements, not " + value.dump());
    }
    const std::uint64_t stride = Stride(field, dimensions);
    for (std::uint32_t i = 0; i < dimensions[0]; ++i) {
      Write(field, at + i * stride, dimensions.subspan(1), value[i],
            path + "[" + std::to_string(i) + "]", block);
    }
    return;
  }
  if (field.kind == FieldKind::kStruct || field.kind == FieldKind::kUnion) {
    WriteMembers(&field, field.fields, at - field.offset, value, path, block);
    return;
  }
  WriteScalar(field, value, path, block + at);
}

// A scalar as `show` prints it.
std::string ScalarText(const LayoutField& field, const std::byte* at) {
  const OrderedJson value = ReadScalar(field, at);
  switch (field.kind) {
    case FieldKind::kBool: {
      const std::uint64_t unit = ReadUnit(field, at);
      return unit > 1 ? "true (holds " + std::to_string(unit) + ")" : value.dump();
    }
    case FieldKind::kEnum:
      return value.is_string() ? value.get<std::string>() : value.dump() + " (no name)";
    case FieldKind::kFloat:
    case FieldKind::kDouble: {
      if (value.is_string()) return value.get<std::string>();
      char text[64];
      const double number = value.get<double>();
      const auto result = field.kind == FieldKind::kFloat
                              ? std::to_chars(text, text + sizeof text, static_cast<float>(number))
                              : std::to_chars(text, text + sizeof text, number);
      return std::string(text, result.ptr);
    }
    case FieldKind::kText: {
      const char* text = reinterpret_cast<const char*>(at);
      const std::size_t length =
          static_cast<std::size_t>(std::find(text, text + field.elementSize, '\0') - text);
      const bool restZero =
          std::all_of(text + length, text + field.elementSize, [](char c) { return c == '\0'; });
      return "\"" + EscapeName(std::string_view(text, length)) + "\"" +
             (restZero ? "" : " (bytes after the text not zero)");
    }
    default:
      return value.dump();
  }
}

std::string HexBytes(const std::byte* bytes, std::uint64_t length, std::uint64_t limit) {
  std::string text;
  char octet[4];
  for (std::uint64_t i = 0; i < length && i < limit; ++i) {
    std::snprintf(octet, sizeof octet, "%02x", static_cast<unsigned>(bytes[i]));
    if (i != 0) text += ' ';
    text += octet;
  }
  if (length > limit) text += " ...";
  return text;
}

bool AllZero(const std::byte* bytes, std::uint64_t length) {
  return std::all_of(bytes, bytes + length, [](std::byte b) { return b == std::byte{0}; });
}

// The bytes a field's value takes: a bit-field's bytes within its unit, any other field's whole.
std::pair<std::uint64_t, std::uint64_t> BytesOf(const LayoutField& field, std::uint64_t at) {
  if (field.isBitField()) {
    return {at + field.bitOffset / 8, at + (field.bitOffset + field.bitWidth + 7) / 8};
  }
  return {at, at + field.extent()};
}

// Padding and the bytes no field names, as one line each.
std::string UnnamedLine(const char* what, std::uint64_t at, std::uint64_t length,
                        const std::byte* block) {
  return std::string("(") + what + ", " + std::to_string(length) +
         (length == 1 ? " byte" : " bytes") + " at " + std::to_string(at) + "): " +
         (AllZero(block + at, length) ? "zero" : "not zero: " + HexBytes(block + at, length, 16));
}

void FieldText(const LayoutField& field, std::uint64_t at,
               std::span<const std::uint32_t> dimensions, const std::byte* block,
               std::size_t indent, const std::string& label, std::string& out);

// The members of one level in the order of their offsets, with the bytes between them.
void MembersText(const std::vector<LayoutField>& members, std::uint64_t shift, std::uint64_t start,
                 std::uint64_t end, bool isUnion, const std::byte* block, std::size_t indent,
                 std::string& out) {
  struct Entry {
    std::uint64_t at;
    const LayoutField* field;  // null for bytes no field names
    std::uint64_t length;
  };
  std::vector<Entry> entries;
  for (const LayoutField& member : members) {
    entries.push_back({member.offset + shift, &member, 0});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.at < b.at; });
  if (!isUnion) {
    std::vector<Entry> gaps;
    std::uint64_t reached = start;
    for (const Entry& entry : entries) {
      const auto [low, high] = BytesOf(*entry.field, entry.at);
      if (low > reached) gaps.push_back({reached, nullptr, low - reached});
      reached = std::max(reached, high);
    }
    if (end > reached) gaps.push_back({reached, nullptr, end - reached});
    entries.insert(entries.end(), gaps.begin(), gaps.end());
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.at < b.at; });
  }
  const std::string pad(indent * 2, ' ');
  for (const Entry& entry : entries) {
    if (entry.field == nullptr) {
      out += pad + UnnamedLine("no field", entry.at, entry.length, block) + '\n';
    } else if (entry.field->kind == FieldKind::kPadding) {
      out += pad + UnnamedLine("padding", entry.at, entry.field->extent(), block) + '\n';
    } else {
      FieldText(*entry.field, entry.at, entry.field->count, block, indent, entry.field->name, out);
    }
  }
}

void FieldText(const LayoutField& field, std::uint64_t at,
               std::span<const std::uint32_t> dimensions, const std::byte* block,
               std::size_t indent, const std::string& label, std::string& out) {
  const std::string pad(indent * 2, ' ');
  if (!dimensions.empty()) {
    out += pad + label + ":\n";
    const std::uint64_t stride = Stride(field, dimensions);
    for (std::uint32_t i = 0; i < dimensions[0]; ++i) {
      FieldText(field, at + i * stride, dimensions.subspan(1), block, indent + 1,
                "[" + std::to_string(i) + "]", out);
    }
    return;
  }
  if (field.kind == FieldKind::kStruct || field.kind == FieldKind::kUnion) {
    out += pad + label + (field.kind == FieldKind::kUnion ? ": (union)\n" : ":\n");
    MembersText(field.fields, at - field.offset, at, at + field.elementSize,
                field.kind == FieldKind::kUnion, block, indent + 1, out);
    return;
  }
  out += pad + label + ": " + ScalarText(field, block + at) + '\n';
}

enum class Part { kHeader, kField, kPadding, kTrailer, kUnnamed };

struct CoveredPart {
  std::uint64_t low;
  std::uint64_t high;
  std::string name;
  Part part;
};

void CoveredParts(const LayoutField& field, std::uint64_t at,
                  std::span<const std::uint32_t> dimensions, const std::string& label,
                  std::vector<CoveredPart>& out) {
  if (!dimensions.empty()) {
    const std::uint64_t stride = Stride(field, dimensions);
    for (std::uint32_t i = 0; i < dimensions[0]; ++i) {
      CoveredParts(field, at + i * stride, dimensions.subspan(1),
                   label + "[" + std::to_string(i) + "]", out);
    }
    return;
  }
  if (field.kind == FieldKind::kStruct || field.kind == FieldKind::kUnion) {
    for (const LayoutField& member : field.fields) {
      CoveredParts(
          member, at + member.offset - field.offset, member.count,
          member.kind == FieldKind::kPadding ? label + ".(padding)" : label + "." + member.name,
          out);
    }
    return;
  }
  const auto [low, high] =
      field.isBitField() ? BytesOf(field, at) : std::pair{at, at + field.elementSize};
  out.push_back(
      {low, high, label, field.kind == FieldKind::kPadding ? Part::kPadding : Part::kField});
}

}  // namespace

FieldPlace FindField(const Layout& layout, std::string_view path) {
  FieldPlace place;
  const std::vector<LayoutField>* members = &layout.fields;
  std::uint64_t shift = 0;
  std::size_t position = 0;
  const std::string whole(path);
  while (true) {
    std::size_t end = position;
    while (end < path.size() && path[end] != '.' && path[end] != '[') ++end;
    const std::string_view name = path.substr(position, end - position);
    const std::string sofar(path.substr(0, end));
    if (name.empty()) RefuseValue(whole, "not a field path (such as limits.max or gains[2])");
    const auto member = std::find_if(members->begin(), members->end(), [&](const LayoutField& m) {
      return m.kind != FieldKind::kPadding && m.name == name;
    });
    if (member == members->end()) RefuseValue(sofar, "no such field");
    place.field = &*member;
    place.at = member->offset + shift;
    place.dimensions = member->count;
    position = end;
    while (position < path.size() && path[position] == '[') {
      const std::size_t close = path.find(']', position);
      if (close == std::string_view::npos) RefuseValue(whole, "an index is not closed by ]");
      const std::string_view digits = path.substr(position + 1, close - position - 1);
      const std::string indexed(path.substr(0, close + 1));
      const bool decimal = !digits.empty() && digits.find_first_not_of("0123456789") == digits.npos;
      const std::optional<std::uint64_t> index = decimal ? ParseUnsigned64(digits) : std::nullopt;
      if (!index) RefuseValue(indexed, "an index is a decimal number");
      if (place.dimensions.empty()) RefuseValue(indexed, "not an array");
      if (*index >= place.dimensions[0]) {
        RefuseValue(indexed, "index " + std::to_string(*index) + " is beyond its " +
                                 std::to_string(place.dimensions[0]) + " elements");
      }
      place.at += *index * Stride(*place.field, place.dimensions);
      place.dimensions.erase(place.dimensions.begin());
      position = close + 1;
    }
    if (position == path.size()) break;
    if (path[position] != '.')
      RefuseValue(whole, "not a field path (such as limits.max or gains[2])");
    const LayoutField& parent = *place.field;
    if (parent.kind != FieldKind::kStruct && parent.kind != FieldKind::kUnion) {
      RefuseValue(std::string(path.substr(0, position)), "not a struct or union");
    }
    if (!place.dimensions.empty()) {
      RefuseValue(std::string(path.substr(0, position)), "an array: give an index first");
    }
    shift = place.at - parent.offset;
    members = &parent.fields;
    ++position;
  }
  place.path = whole;
  return place;
}

nlohmann::ordered_json ReadValue(const FieldPlace& place, const std::byte* block) {
  return Read(*place.field, place.at, place.dimensions, block);
}

nlohmann::ordered_json ReadFields(const Layout& layout, const std::byte* block) {
  OrderedJson fields = OrderedJson::object();
  for (const LayoutField& field : layout.fields) {
    if (field.kind == FieldKind::kPadding) continue;
    fields[field.name] = Read(field, field.offset, field.count, block);
  }
  return fields;
}

void WriteValue(const FieldPlace& place, const nlohmann::ordered_json& value, std::byte* block) {
  Write(*place.field, place.at, place.dimensions, value, place.path, block);
}

void WriteText(const FieldPlace& place, std::string_view text, std::byte* block) {
  const LayoutField& field = *place.field;
  const std::string& path = place.path;
  if (!place.dimensions.empty() || field.kind == FieldKind::kStruct ||
      field.kind == FieldKind::kUnion) {
    Json value;
    try {
      value = ParseStrictJson(text);
    } catch (const LayoutError& error) {
      RefuseValue(path, std::string("an array or a structure is given as JSON: ") + error.what());
    }
    WriteValue(place, value, block);
    return;
  }
  const std::string shown(text);
  std::byte* at = block + place.at;
  switch (field.kind) {
    case FieldKind::kInt:
    case FieldKind::kUint:
    case FieldKind::kEnum: {
      const bool negative = !text.empty() && text[0] == '-';
      const std::optional<std::uint64_t> magnitude =
          ParseUnsigned64(negative ? text.substr(1) : text);
      if (magnitude) {
        WriteUnit(field, at, FitInteger(field, negative, *magnitude, shown, path));
        return;
      }
      if (field.kind == FieldKind::kEnum) {
        for (const auto& [name, named] : field.enumValues) {
          if (name == text) {
            WriteScalar(field, Json(name), path, at);
            return;
          }
        }
        RefuseValue(path, Quoted(shown) + " is not a value of the enumeration (" +
                              EnumNames(field) + ") nor an integer");
      }
      RefuseValue(path, Quoted(shown) + " is not a decimal or 0x hexadecimal integer");
    }
    case FieldKind::kBool:
      if (text != "true" && text != "false" && text != "0" && text != "1") {
        RefuseValue(path, Quoted(shown) + " is not true, false, 0 or 1");
      }
      WriteUnit(field, at, text == "true" || text == "1" ? 1 : 0);
      return;
    case FieldKind::kFloat:
    case FieldKind::kDouble: {
      double number = 0;
      if (!ParseFloat(text, number)) {
        if (std::isinf(number))
          RefuseValue(path, shown + " is out of range for " + TypeName(field));
        RefuseValue(path, Quoted(shown) + " is not a number, nan, inf or -inf");
      }
      WriteFloat(field, number, shown, path, at);
      return;
    }
    default:
      WriteScalar(field, Json(shown), path, at);
      return;
  }
}

void WriteFields(const Layout& layout, const nlohmann::ordered_json& fields, std::byte* block) {
  WriteMembers(nullptr, layout.fields, 0, fields, "", block);
}

std::string ValueLine(const nlohmann::ordered_json& value) {
  if (value.is_string()) return EscapeName(value.get<std::string>());
  return value.dump();
}

std::string FieldsText(const Layout& layout, const std::byte* block) {
  std::string out;
  MembersText(layout.fields, 0, std::uint64_t{40}, layout.size - 8, false, block, 1, out);
  return out;
}

std::string HexView(const Layout& layout, const std::byte* block, bool colour) {
  const std::uint64_t size = layout.size;
  std::vector<CoveredPart> regions = {
      {0, 4, "size", Part::kHeader},
      {4, 8, "type", Part::kHeader},
      {8, 16, "machineId", Part::kHeader},
      {16, 24, "reserved", Part::kHeader},
      {24, 40, "timeStamp", Part::kHeader},
      {size - 8, size - 4, "trailer size", Part::kTrailer},
      {size - 4, size, "trailer CRC", Part::kTrailer},
  };
  for (const LayoutField& field : layout.fields) {
    CoveredParts(field, field.offset, field.count,
                 field.kind == FieldKind::kPadding ? "(padding)" : field.name, regions);
  }
  // The points where the set of regions a byte lies in changes.
  std::vector<std::uint64_t> points = {0, size};
  for (const CoveredPart& region : regions) {
    points.push_back(region.low);
    points.push_back(region.high);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  std::stable_sort(regions.begin(), regions.end(),
                   [](const CoveredPart& a, const CoveredPart& b) { return a.low < b.low; });
  std::string out;
  std::size_t next = 0;
  std::vector<const CoveredPart*> active;
  for (std::size_t p = 0; p + 1 < points.size(); ++p) {
    const std::uint64_t low = points[p];
    const std::uint64_t high = points[p + 1];
    while (next < regions.size() && regions[next].low <= low) active.push_back(&regions[next++]);
    std::erase_if(active, [low](const CoveredPart* region) { return region->high <= low; });
    std::string name;
    Part part = Part::kUnnamed;
    for (const CoveredPart* region : active) {
      name += (name.empty() ? "" : " | ") + region->name;
      if (part == Part::kUnnamed || region->part == Part::kField) part = region->part;
    }
    if (active.empty()) name = "(no field)";
    const bool flagged =
        (part == Part::kPadding || part == Part::kUnnamed) && !AllZero(block + low, high - low);
    if (flagged) name += " (not zero)";
    const char* code = "";
    switch (part) {
      case Part::kHeader:
        code = "36";
        break;
      case Part::kField:
        code = "32";
        break;
      case Part::kPadding:
        code = "33";
        break;
      case Part::kTrailer:
        code = "35";
        break;
      case Part::kUnnamed:
        code = "2";
        break;
    }
    if (flagged) code = "1;31";
    for (std::uint64_t line = low; line < high; line += 16) {
      const std::uint64_t length = std::min<std::uint64_t>(16, high - line);
      char offset[32];
      std::snprintf(offset, sizeof offset, "%8llu  ", static_cast<unsigned long long>(line));
      std::string bytes = HexBytes(block + line, length, 16);
      bytes.append(48 - bytes.size(), ' ');
      const std::string label = line == low ? name : "";
      if (colour) {
        out += offset + ("\x1b[" + std::string(code) + "m") + bytes + " " + label + "\x1b[0m\n";
      } else {
        out += offset + bytes + " " + label;
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += '\n';
      }
    }
  }
  return out;
}

}  // namespace kyv::kyvstruct
