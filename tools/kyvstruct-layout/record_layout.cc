/*
 * Turns the record layout that libclang computed for a target into the JSON description of a
 * block's fields. RecordLayout checks the outer record and hands its fields to Collect, which
 * fills one flat list of Member entries; FinishLayout makes the result from that list. Nested
 * records go round a loop: Collect calls DescribeMember, which calls DescribeElement, which calls
 * RecordFields, which calls Collect again. The byte offset passed down this loop counts from the
 * start of the block, not from the enclosing record. What cannot be described ends in Refuse with
 * the path of the member or record, and the code after such a call relies on Refuse not returning.
 */
#include "record_layout.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "clang_session.h"
#include "layout_model.h"

namespace kyv::layout {
namespace {

std::string Spelling(CXType type) { return TakeString(clang_getTypeSpelling(type)); }

// libclang reports a failure, such as an incomplete type, as a negative number. The test has to
// come before the cast, which would turn -1 into an enormous size.
std::uint64_t SizeOf(CXType type, const std::string& path) {
  const long long size = clang_Type_getSizeOf(type);
  if (size < 0) Refuse(path, "the compiler gives no size for " + Spelling(type));
  return static_cast<std::uint64_t>(size);
}

// Yields the record's own fields in declaration order, with unnamed bit-fields and anonymous
// structures among them; Collect sorts those out. The visitor is a C callback and cannot capture,
// so the vector travels through the client data pointer.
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

// Whether an integer type is signed; nothing for a type that is no integer a layout knows.
std::optional<bool> IntegerSign(CXTypeKind kind) {
  // Char_S and Char_U are both plain char, on targets where it is signed and unsigned
  // respectively, so the answer follows the target. bool, enumerations and wchar_t end in the
  // default branch; callers that accept one of them must test for it themselves.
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

// Describes an enumeration through its underlying integer type, which gives both the bits and the
// sign, and lists each enumerator by name. Two enumerators with the same value both stay in the
// list.
Json EnumDescription(CXType type, const std::string& path) {
  const CXCursor decl = clang_getTypeDeclaration(type);
  // The underlying type may be written as a typedef such as uint8_t. IntegerSign knows only
  // built-in kinds, so the canonical type is needed here.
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
        // The getter must match the sign: a 64-bit unsigned enumerator of 0xFFFFFFFFFFFFFFFF would
        // come out of the signed getter as -1.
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
  // Looks at the direct children only. Records used as members get their own check when
  // DescribeElement or Collect reaches them.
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
        // A destructor has its own cursor kind, so it is tested beside the methods: a class whose
        // only virtual function is its destructor still has a table pointer.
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

// Declared ahead because DescribeElement and RecordFields reach each other through Collect and
// DescribeMember.
std::vector<Json> RecordFields(CXType record, std::uint64_t base, const std::string& path);

// Expects a canonical type that is no array; DescribeMember sees to both. The offset matters only
// to records, whose fields are placed in the block from it. For an array of records it is the
// offset of the first element.
Json DescribeElement(CXType type, std::uint64_t offset, const std::string& path) {
  Json description;
  switch (type.kind) {
    case CXType_Bool:
      // The kinds bool, float and double are written without a size, so a target where the size
      // differs has to be refused rather than described wrongly.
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
      // This case has no break or return: if Refuse came back, control would run on into the
      // enumeration case.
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
  // Typedefs are stripped first, and again after each dimension, because an array can hide behind
  // a typedef at any level.
  CXType type = clang_getCanonicalType(declared);
  std::vector<std::uint64_t> dimensions;
  // Peels the dimensions from the outside in: int m[2][3] leaves dimensions {2, 3} and the type
  // int.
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
  // Only plain char counts here. signed char and unsigned char have kinds of their own and are
  // treated as numbers.
  const bool plainChar = type.kind == CXType_Char_S || type.kind == CXType_Char_U;
  // The callback reports the size of one element and describes it once, whatever the number of
  // elements. It refers to locals of this function, so it must run before DescribeArrays returns.
  return DescribeArrays(std::move(dimensions), plainChar, size, [&](std::uint64_t& elementSize) {
    elementSize = SizeOf(type, path);
    return DescribeElement(type, offset, path);
  });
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
    // libclang counts a field's offset in bits from the start of its own record, while `base` is
    // in bytes of the block. With base 16 and bit offset 40 the position is 16 * 8 + 40 = 168,
    // which is byte 21.
    const std::uint64_t position = base * 8 + static_cast<std::uint64_t>(bitOffset);
    const CXType type = clang_getCanonicalType(clang_getCursorType(field));
    if (clang_Cursor_isBitField(field)) {
      if (name.empty()) continue;  // an unnamed bit-field: padding bits
      const int width = clang_getFieldDeclBitWidth(field);
      if (width <= 0) Refuse(memberPath, "the compiler gives no width for the bit-field");
      // The description holds only the kind, and for an enumeration its values and integer type.
      // The width of the bit-field itself goes into the Member below.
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
      // The range covers each byte the bits touch, with the end rounded up. Position 37 and width
      // 5 give start 37 / 8 = 4 and end (37 + 5 + 7) / 8 = 6, so bytes 4 and 5. Neighbouring
      // bit-fields can therefore have overlapping ranges, which the bitField mark lets later steps
      // tell from ordinary members.
      Member member{name, memberPath, std::move(description), position / 8,
                    (position + static_cast<std::uint64_t>(width) + 7) / 8};
      member.bitField = true;
      member.bitPosition = position;
      member.bitWidth = static_cast<std::uint64_t>(width);
      members.push_back(std::move(member));
      continue;
    }
    const std::uint64_t offset = position / 8;
    // A structure without a tag but with a member name, as in struct { int x; } pos, is not meant
    // here: its members have the path pos.x and it is described as an ordinary member.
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
      // The anonymous structure's offset becomes the new base, since its fields count from its own
      // start, but the path stays the parent's. An inner field at bit 32 of an anonymous structure
      // at byte 24 lands at 24 * 8 + 32 = 224 bits, byte 28.
      Collect(FieldsOf(type), offset, path, false, members);
      continue;
    }
    std::uint64_t size = 0;
    // This has to be a statement of its own before the Member is built: it fills in `size`, from
    // which the member's end is computed.
    Json description = DescribeMember(type, offset, memberPath, size);
    members.push_back(Member{name, memberPath, std::move(description), offset, offset + size});
  }
}

// The end includes the padding after the last field, because SizeOf gives the compiler's full size
// of the record.
std::vector<Json> RecordFields(CXType record, std::uint64_t base, const std::string& path) {
  const bool isUnion = clang_getCursorKind(clang_getTypeDeclaration(record)) == CXCursor_UnionDecl;
  std::vector<Member> members;
  Collect(FieldsOf(record), base, path, isUnion, members);
  const std::uint64_t end = base + SizeOf(record, path);
  return Assemble(std::move(members), base, end, end, isUnion);
}

// Whether `type` is the library's KyvHeader, from its public header.
bool IsLibraryHeader(CXType type) {
  // Name, global scope, file name and size must all match, so that a KyvHeader of someone else's,
  // say in a namespace, is not taken for the library's.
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
  // Only the last part of the path is compared, so the header may lie in any include directory.
  return std::filesystem::path(name).filename() == "KyvStructureTools.h" &&
         clang_Type_getSizeOf(type) == static_cast<long long>(kHeaderSize);
}

}  // namespace

// Works in two ways. A payload record describes the bytes after the header, so its offset 0 is
// placed at kHeaderSize. Otherwise the record is the whole block and must begin with the library's
// header, and its offsets are already those of the block.
nlohmann::ordered_json RecordLayout(CXCursor record, const LayoutRequest& request) {
  const CXType type = clang_getCanonicalType(clang_getCursorType(record));
  const std::string& path = request.name;
  if (clang_getCursorKind(record) == CXCursor_UnionDecl) {
    Refuse(path, "a union: a block's fields are a structure (make the union one of its members)");
  }
  CheckPlainRecord(record, path);
  std::vector<CXCursor> fields = FieldsOf(type);
  std::vector<Member> members;
  if (request.payload) {
    Collect(fields, kHeaderSize, path, false, members);
  } else {
    // The emptiness test comes first because front() on an empty vector is undefined.
    if (fields.empty() ||
        !IsLibraryHeader(clang_getCanonicalType(clang_getCursorType(fields.front()))) ||
        clang_Cursor_getOffsetOfField(fields.front()) != 0) {
      RefuseWithoutHeader(path);
    }
    // The header is dropped only after it has been checked, and the other fields keep their
    // offsets because those count from the start of the record.
    fields.erase(fields.begin());
    Collect(fields, 0, path, false, members);
  }
  // The size is that of the record itself, so for a payload it leaves out the header. libclang
  // reports a failed alignment query as a negative number, which max turns into 1 before the cast
  // to unsigned.
  return FinishLayout(request, std::move(members), SizeOf(type, path),
                      static_cast<std::uint64_t>(std::max(clang_Type_getAlignOf(type), 1LL)));
}

}  // namespace kyv::layout
