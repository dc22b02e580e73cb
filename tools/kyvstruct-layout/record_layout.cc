#include "record_layout.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "clang_session.h"

namespace kyv::layout {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::uint64_t kHeaderSize = 40;
constexpr std::uint64_t kTrailerSize = 8;
constexpr std::uint64_t kBlockAlignment = 8;

[[noreturn]] void Refuse(const std::string& path, const std::string& reason) {
  throw LayoutError(path + ": " + reason);
}

std::string Spelling(CXType type) { return TakeString(clang_getTypeSpelling(type)); }

std::uint64_t SizeOf(CXType type, const std::string& path) {
  const long long size = clang_Type_getSizeOf(type);
  if (size < 0) Refuse(path, "the compiler gives no size for " + Spelling(type));
  return static_cast<std::uint64_t>(size);
}

std::vector<CXCursor> FieldsOf(CXType record) {
  std::vector<CXCursor> fields;
  clang_Type_visitFields(
      record,
      [](CXCursor field, CXClientData data) {
        static_cast<std::vector<CXCursor>*>(data)->push_back(field);
        return CXVisit_Continue;
      },
      &fields);
  return fields;
}

// One member of a structure or union, before the bit-fields get their storage units and the
// gaps their padding.
struct Member {
  std::string name;
  std::string path;
  Json description;         // the kind and what goes with it
  std::uint64_t begin = 0;  // the bytes it takes, from the start of the block
  std::uint64_t end = 0;
  bool bitField = false;
  std::uint64_t bitPosition = 0;  // from the start of the block
  std::uint64_t bitWidth = 0;
};

// Whether an integer type is signed; nothing for a type that is no integer a layout knows.
std::optional<bool> IntegerSign(CXTypeKind kind) {
  switch (kind) {
    case CXType_Char_S:
    case CXType_SChar:
    case CXType_Short:
    case CXType_Int:
    case CXType_Long:
    case CXType_LongLong:
      return true;
    case CXType_Char_U:
    case CXType_UChar:
    case CXType_UShort:
    case CXType_UInt:
    case CXType_ULong:
    case CXType_ULongLong:
    case CXType_Char16:
    case CXType_Char32:
      return false;
    default:
      return std::nullopt;
  }
}

std::uint64_t IntegerBits(std::uint64_t size, const std::string& path) {
  const std::uint64_t bits = size * 8;
  if (bits != 8 && bits != 16 && bits != 32 && bits != 64) {
    Refuse(path, "an integer of " + std::to_string(bits) +
                     " bits: a layout knows integers of 8, 16, 32 and 64 bits");
  }
  return bits;
}

Json EnumDescription(CXType type, const std::string& path) {
  const CXCursor decl = clang_getTypeDeclaration(type);
  const CXType integer = clang_getCanonicalType(clang_getEnumDeclIntegerType(decl));
  const std::optional<bool> sign = IntegerSign(integer.kind);
  if (!sign) Refuse(path, "the enumeration's integer type " + Spelling(integer) + " is no integer");
  Json description;
  description["kind"] = "enum";
  description["bits"] = IntegerBits(SizeOf(integer, path), path);
  description["signed"] = *sign;
  struct Values {
    Json json = Json::object();
    bool isSigned;
  } values{Json::object(), *sign};
  clang_visitChildren(
      decl,
      [](CXCursor constant, CXCursor, CXClientData data) {
        if (clang_getCursorKind(constant) != CXCursor_EnumConstantDecl)
          return CXChildVisit_Continue;
        auto& found = *static_cast<Values*>(data);
        const std::string name = TakeString(clang_getCursorSpelling(constant));
        if (found.isSigned) {
          found.json[name] = clang_getEnumConstantDeclValue(constant);
        } else {
          found.json[name] = clang_getEnumConstantDeclUnsignedValue(constant);
        }
        return CXChildVisit_Continue;
      },
      &values);
  description["values"] = std::move(values.json);
  return description;
}

// Refuses a C++ class whose layout holds what no field names: base classes, a virtual table.
void CheckPlainRecord(CXCursor decl, const std::string& path) {
  struct Found {
    bool base = false;
    bool isVirtual = false;
  } found;
  clang_visitChildren(
      decl,
      [](CXCursor child, CXCursor, CXClientData data) {
        auto& what = *static_cast<Found*>(data);
        const CXCursorKind kind = clang_getCursorKind(child);
        if (kind == CXCursor_CXXBaseSpecifier) what.base = true;
        if ((kind == CXCursor_CXXMethod || kind == CXCursor_Destructor) &&
            clang_CXXMethod_isVirtual(child)) {
          what.isVirtual = true;
        }
        return CXChildVisit_Continue;
      },
      &found);
  if (found.base) Refuse(path, "a class with base classes: a layout describes plain structures");
  if (found.isVirtual) {
    Refuse(path, "a class with virtual functions: its hidden table pointer has no field");
  }
}

std::vector<Json> RecordFields(CXType record, std::uint64_t base, const std::string& path);

Json DescribeElement(CXType type, std::uint64_t offset, const std::string& path) {
  Json description;
  switch (type.kind) {
    case CXType_Bool:
      if (SizeOf(type, path) != 1) Refuse(path, "a bool that is not 1 byte");
      description["kind"] = "bool";
      return description;
    case CXType_Float:
      if (SizeOf(type, path) != 4) Refuse(path, "a float that is not 4 bytes");
      description["kind"] = "float";
      return description;
    case CXType_Double:
      if (SizeOf(type, path) != 8) Refuse(path, "a double that is not 8 bytes");
      description["kind"] = "double";
      return description;
    case CXType_LongDouble:
      Refuse(path,
             "a long double: its size and format differ between targets, a layout has no "
             "kind for it");
    case CXType_Enum:
      return EnumDescription(type, path);
    case CXType_Record: {
      const CXCursor decl = clang_getTypeDeclaration(type);
      CheckPlainRecord(decl, path);
      const std::uint64_t size = SizeOf(type, path);
      if (size == 0) Refuse(path, "an empty structure: it has no bytes to describe");
      description["kind"] = clang_getCursorKind(decl) == CXCursor_UnionDecl ? "union" : "struct";
      description["size"] = size;
      description["fields"] = RecordFields(type, offset, path);
      return description;
    }
    case CXType_Pointer:
    case CXType_BlockPointer:
    case CXType_MemberPointer:
    case CXType_LValueReference:
    case CXType_RValueReference:
    case CXType_NullPtr:
      Refuse(path, "a pointer (" + Spelling(type) +
                       "): an address in one process means nothing in a file");
    case CXType_WChar:
      Refuse(path,
             "a wchar_t: its size and sign differ between targets, use a fixed-width "
             "integer");
    default:
      if (const std::optional<bool> sign = IntegerSign(type.kind)) {
        description["kind"] = *sign ? "int" : "uint";
        description["bits"] = IntegerBits(SizeOf(type, path), path);
        return description;
      }
      Refuse(path, "a " + Spelling(type) + " (" + TakeString(clang_getTypeKindSpelling(type.kind)) +
                       "): a layout has no kind for it");
  }
}

// A member that is no bit-field: its description and its size in bytes, arrays included.
Json DescribeMember(CXType declared, std::uint64_t offset, const std::string& path,
                    std::uint64_t& size) {
  CXType type = clang_getCanonicalType(declared);
  std::vector<std::uint64_t> dimensions;
  for (;;) {
    if (type.kind == CXType_IncompleteArray) {
      Refuse(path, "a flexible array member: it has no size a layout could state");
    }
    if (type.kind == CXType_VariableArray || type.kind == CXType_DependentSizedArray) {
      Refuse(path, "an array without a constant size");
    }
    if (type.kind != CXType_ConstantArray) break;
    const long long count = clang_getArraySize(type);
    if (count <= 0) Refuse(path, "an array of no elements: it has no bytes to describe");
    dimensions.push_back(static_cast<std::uint64_t>(count));
    type = clang_getCanonicalType(clang_getArrayElementType(type));
  }
  Json description;
  std::uint64_t elementSize;
  if (!dimensions.empty() && (type.kind == CXType_Char_S || type.kind == CXType_Char_U)) {
    // char[N] is text; its last dimension is the length.
    elementSize = dimensions.back();
    dimensions.pop_back();
    description["kind"] = "text";
    description["length"] = elementSize;
  } else {
    description = DescribeElement(type, offset, path);
    elementSize = SizeOf(type, path);
  }
  size = elementSize;
  for (const std::uint64_t count : dimensions) size *= count;
  if (dimensions.size() == 1) {
    description["count"] = dimensions.front();
  } else if (dimensions.size() > 1) {
    description["count"] = dimensions;
  }
  return description;
}

// The members of a structure or union whose fields are `fields`, at byte `base` of the block.
// An anonymous structure's members are its parent's, as in C.
void Collect(const std::vector<CXCursor>& fields, std::uint64_t base, const std::string& path,
             bool inUnion, std::vector<Member>& members) {
  for (const CXCursor& field : fields) {
    const std::string name = TakeString(clang_getCursorSpelling(field));
    const std::string memberPath = path + "." + name;
    const long long bitOffset = clang_Cursor_getOffsetOfField(field);
    if (bitOffset < 0) Refuse(memberPath, "the compiler gives no offset for it");
    const std::uint64_t position = base * 8 + static_cast<std::uint64_t>(bitOffset);
    const CXType type = clang_getCanonicalType(clang_getCursorType(field));
    if (clang_Cursor_isBitField(field)) {
      if (name.empty()) continue;  // an unnamed bit-field: padding bits
      const int width = clang_getFieldDeclBitWidth(field);
      if (width <= 0) Refuse(memberPath, "the compiler gives no width for the bit-field");
      Json description;
      if (type.kind == CXType_Enum) {
        description = EnumDescription(type, memberPath);
      } else if (type.kind == CXType_Bool) {
        description["kind"] = "bool";
      } else if (const std::optional<bool> sign = IntegerSign(type.kind)) {
        description["kind"] = *sign ? "int" : "uint";
      } else {
        Refuse(memberPath, "a bit-field of type " + Spelling(type));
      }
      Member member{name, memberPath, std::move(description), position / 8,
                    (position + static_cast<std::uint64_t>(width) + 7) / 8};
      member.bitField = true;
      member.bitPosition = position;
      member.bitWidth = static_cast<std::uint64_t>(width);
      members.push_back(std::move(member));
      continue;
    }
    const std::uint64_t offset = position / 8;
    if (type.kind == CXType_Record &&
        (name.empty() || clang_Cursor_isAnonymousRecordDecl(clang_getTypeDeclaration(type)))) {
      const CXCursor decl = clang_getTypeDeclaration(type);
      if (clang_getCursorKind(decl) == CXCursor_UnionDecl) {
        Refuse(path, "an anonymous union: give it a member name, so that its members have a path");
      }
      if (inUnion) {
        Refuse(path,
               "an anonymous structure in a union: give it a member name, so that its "
               "members have a path");
      }
      CheckPlainRecord(decl, path);
      Collect(FieldsOf(type), offset, path, false, members);
      continue;
    }
    std::uint64_t size = 0;
    Json description = DescribeMember(type, offset, memberPath, size);
    members.push_back(Member{name, memberPath, std::move(description), offset, offset + size});
  }
}

bool Overlaps(std::uint64_t begin, std::uint64_t end, std::uint64_t otherBegin,
              std::uint64_t otherEnd) {
  return begin < otherEnd && otherBegin < end;
}

// Bit-fields that share a storage unit, and the bytes their bits take.
struct Group {
  std::vector<std::size_t> members;
  std::uint64_t begin;
  std::uint64_t end;
};

// Gives each group the narrowest unit of 8 to 64 bits that holds its bits inside [begin, end),
// clear of the other members and of the other groups' bytes. Returns the first group that finds
// none, and changes nothing then.
std::optional<std::size_t> PlaceGroups(const std::vector<Group>& groups,
                                       std::vector<Member>& members, std::uint64_t begin,
                                       std::uint64_t end, bool isUnion) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> others;
  if (!isUnion) {
    for (const Member& member : members) {
      if (!member.bitField) others.emplace_back(member.begin, member.end);
    }
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> units;
  for (const Group& group : groups) units.emplace_back(group.begin, group.end);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const Group& group = groups[g];
    auto clear = [&](std::uint64_t start, std::uint64_t stop) {
      if (isUnion) return true;
      for (const auto& [from, to] : others) {
        if (Overlaps(start, stop, from, to)) return false;
      }
      for (std::size_t u = 0; u < units.size(); ++u) {
        if (u != g && Overlaps(start, stop, units[u].first, units[u].second)) return false;
      }
      return true;
    };
    std::optional<std::uint64_t> unitBegin;
    std::uint64_t unitBytes = 0;
    for (const std::uint64_t bytes : {1u, 2u, 4u, 8u}) {
      if (bytes < group.end - group.begin) continue;
      const std::uint64_t lowest = std::max(group.end >= bytes ? group.end - bytes : 0, begin);
      for (std::uint64_t start = group.begin + 1; !unitBegin && start-- > lowest;) {
        if (start + bytes <= end && clear(start, start + bytes)) unitBegin = start;
      }
      if (unitBegin) {
        unitBytes = bytes;
        break;
      }
    }
    if (!unitBegin) return g;
    units[g] = {*unitBegin, *unitBegin + unitBytes};
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const std::size_t i : groups[g].members) {
      Member& member = members[i];
      member.begin = units[g].first;
      member.end = units[g].second;
      member.description["bits"] = (member.end - member.begin) * 8;
      member.description["bit_offset"] = member.bitPosition - member.begin * 8;
      member.description["bit_width"] = member.bitWidth;
    }
  }
  return std::nullopt;
}

// Gives every bit-field its storage unit: the bit-fields whose bits share a byte share one unit.
// In a union every bit-field is a member of its own.
void PlaceBitFields(std::vector<Member>& members, std::uint64_t begin, std::uint64_t end,
                    bool isUnion) {
  std::vector<std::size_t> bitFields;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].bitField) bitFields.push_back(i);
  }
  std::stable_sort(bitFields.begin(), bitFields.end(), [&](std::size_t a, std::size_t b) {
    return members[a].bitPosition < members[b].bitPosition;
  });
  std::vector<Group> groups;
  for (const std::size_t i : bitFields) {
    if (!isUnion && !groups.empty() && members[i].begin < groups.back().end) {
      groups.back().members.push_back(i);
      groups.back().end = std::max(groups.back().end, members[i].end);
    } else {
      groups.push_back(Group{{i}, members[i].begin, members[i].end});
    }
  }
  // Where a group finds no unit of its own (a wide bit-field squeezed between others), it shares
  // one with its neighbour.
  for (;;) {
    const std::optional<std::size_t> failed = PlaceGroups(groups, members, begin, end, isUnion);
    if (!failed) return;
    if (isUnion || groups.size() == 1) {
      const Group& group = groups[*failed];
      Refuse(members[group.members.front()].path,
             "its bits take bytes " + std::to_string(group.begin) + " to " +
                 std::to_string(group.end - 1) +
                 " of the block: no 8-, 16-, 32- or 64-bit unit there holds them");
    }
    const std::size_t low = *failed + 1 < groups.size() ? *failed : *failed - 1;
    Group& merged = groups[low];
    merged.members.insert(merged.members.end(), groups[low + 1].members.begin(),
                          groups[low + 1].members.end());
    merged.end = std::max(merged.end, groups[low + 1].end);
    groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(low + 1));
  }
}

Json Padding(std::uint64_t offset, std::uint64_t size) {
  Json padding;
  padding["name"] = nullptr;
  padding["offset"] = offset;
  padding["kind"] = "padding";
  padding["size"] = size;
  return padding;
}

// The fields of one structure or union level in offset order, with a padding entry for every
// gap in [begin, end); bit-field units stay inside [begin, unitEnd).
std::vector<Json> Assemble(std::vector<Member> members, std::uint64_t begin, std::uint64_t unitEnd,
                           std::uint64_t end, bool isUnion) {
  PlaceBitFields(members, begin, unitEnd, isUnion);
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.begin < b.begin; });
  std::vector<Json> fields;
  std::uint64_t covered = begin;
  for (Member& member : members) {
    if (member.begin < begin || member.end > end) {
      Refuse(member.path, "lies outside its structure's bytes");
    }
    if (!isUnion && member.begin > covered)
      fields.push_back(Padding(covered, member.begin - covered));
    Json field;
    field["name"] = member.name;
    field["offset"] = member.begin;
    for (auto& [key, value] : member.description.items()) field[key] = std::move(value);
    fields.push_back(std::move(field));
    covered = std::max(covered, member.end);
  }
  if (covered < end) fields.push_back(Padding(covered, end - covered));
  return fields;
}

std::vector<Json> RecordFields(CXType record, std::uint64_t base, const std::string& path) {
  const bool isUnion = clang_getCursorKind(clang_getTypeDeclaration(record)) == CXCursor_UnionDecl;
  std::vector<Member> members;
  Collect(FieldsOf(record), base, path, isUnion, members);
  const std::uint64_t end = base + SizeOf(record, path);
  return Assemble(std::move(members), base, end, end, isUnion);
}

// Whether `type` is the library's KyvHeader, from its public header.
bool IsLibraryHeader(CXType type) {
  if (type.kind != CXType_Record) return false;
  const CXCursor decl = clang_getTypeDeclaration(type);
  if (TakeString(clang_getCursorSpelling(decl)) != "KyvHeader") return false;
  if (clang_getCursorKind(clang_getCursorSemanticParent(decl)) != CXCursor_TranslationUnit) {
    return false;
  }
  CXFile file = nullptr;
  clang_getSpellingLocation(clang_getCursorLocation(decl), &file, nullptr, nullptr, nullptr);
  if (file == nullptr) return false;
  const std::string name = TakeString(clang_getFileName(file));
  return std::filesystem::path(name).filename() == "KyvStructureTools.h" &&
         clang_Type_getSizeOf(type) == static_cast<long long>(kHeaderSize);
}

}  // namespace

nlohmann::ordered_json RecordLayout(CXCursor record, const LayoutRequest& request) {
  const CXType type = clang_getCanonicalType(clang_getCursorType(record));
  const std::string& path = request.name;
  if (clang_getCursorKind(record) == CXCursor_UnionDecl) {
    Refuse(path, "a union: a block's fields are a structure (make the union one of its members)");
  }
  CheckPlainRecord(record, path);
  const std::uint64_t recordSize = SizeOf(type, path);
  std::vector<CXCursor> fields = FieldsOf(type);
  std::vector<Member> members;
  std::uint64_t size = 0;
  std::uint64_t unitEnd = 0;
  if (request.payload) {
    Collect(fields, kHeaderSize, path, false, members);
    const long long alignment = clang_Type_getAlignOf(type);
    if (alignment > static_cast<long long>(kBlockAlignment)) {
      Refuse(path, "aligned to " + std::to_string(alignment) +
                       " bytes: after the 40-byte header it would not begin at offset 40");
    }
    size = kHeaderSize + (recordSize + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment +
           kTrailerSize;
    unitEnd = kHeaderSize + recordSize;
  } else {
    if (fields.empty() ||
        !IsLibraryHeader(clang_getCanonicalType(clang_getCursorType(fields.front()))) ||
        clang_Cursor_getOffsetOfField(fields.front()) != 0) {
      Refuse(path,
             "the first member is not the library's KyvHeader (from KyvStructureTools.h): "
             "a whole block begins with one; a payload structure needs --payload");
    }
    size = recordSize;
    if (size < kHeaderSize + kTrailerSize || size % kBlockAlignment != 0) {
      Refuse(path, "its size " + std::to_string(size) +
                       " is no block's: a block is at least 48 bytes and a multiple of 8");
    }
    fields.erase(fields.begin());
    Collect(fields, 0, path, false, members);
    // The last 8 bytes are the trailer's room, whatever the members there are called; they
    // must fill it, so that a forgotten trailer member does not drop a field silently.
    const std::uint64_t trailer = size - kTrailerSize;
    const std::string room = "the trailer's 8 bytes at offset " + std::to_string(trailer) +
                             ": a block's structure ends with 8 bytes of room for the trailer";
    std::uint64_t filled = 0;
    for (const Member& member : members) {
      if (member.begin < trailer && member.end > trailer) {
        Refuse(member.path, "reaches into " + room);
      }
      if (member.begin >= trailer) filled += member.end - member.begin;
    }
    for (const Member& member : members) {
      if (member.begin >= trailer && filled != kTrailerSize) Refuse(member.path, "lies in " + room);
    }
    std::erase_if(members, [&](const Member& member) { return member.begin >= trailer; });
    unitEnd = trailer;
  }
  if (size > UINT32_MAX) Refuse(path, "a block of " + std::to_string(size) + " bytes: above 4 GiB");

  Json layout;
  layout["format"] = "kyvstruct-layout";
  layout["version"] = 1;
  layout["name"] = request.name;
  if (request.type) layout["type"] = *request.type;
  layout["size"] = size;
  layout["abi"] = request.abi;
  layout["fields"] = Assemble(std::move(members), kHeaderSize, unitEnd, size - kTrailerSize, false);
  return layout;
}

}  // namespace kyv::layout
