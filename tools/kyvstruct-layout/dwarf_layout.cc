/*
 * Reads the layout of one structure from the DWARF debug information of a built program.
 * DwarfLayout opens the file, checks its byte order, searches the compilation units with Find and
 * has Collect turn the record's member entries into Member values for FinishLayout. A nested
 * record leads from DescribeMember through DescribeElement and RecordFields back to Collect.
 * Offsets are therefore passed down as positions in the whole block, and path grows with them so
 * that a refusal can name the field. The entries (DIEs) refer to data of the open Dwarf handle, so
 * all the work has to end before Session closes it.
 */
#include "dwarf_layout.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "clang_session.h"

namespace kyv::layout {
namespace {

// An entry without a name gives an empty string, by which Collect recognises anonymous structures
// and unions.
std::string NameOf(Dwarf_Die* die) {
  const char* name = dwarf_diename(die);
  return name != nullptr ? name : "";
}

// The DIE an attribute refers to, as DW_AT_type does.
bool Referenced(Dwarf_Die* die, unsigned name, Dwarf_Die* out) {
  // The integrating lookup also follows DW_AT_specification and DW_AT_abstract_origin, so an
  // attribute stated on the entry these refer to is found as well.
  Dwarf_Attribute attribute;
  return dwarf_attr_integrate(die, name, &attribute) != nullptr &&
         dwarf_formref_die(&attribute, out) != nullptr;
}

// Empty both when the attribute is absent and when its form is not a constant. Where the
// difference matters, Collect asks Has as well.
std::optional<Dwarf_Word> Unsigned(Dwarf_Die* die, unsigned name) {
  Dwarf_Attribute attribute;
  Dwarf_Word value = 0;
  if (dwarf_attr_integrate(die, name, &attribute) == nullptr ||
      dwarf_formudata(&attribute, &value) != 0) {
    return std::nullopt;
  }
  return value;
}

bool Has(Dwarf_Die* die, unsigned name) { return dwarf_hasattr_integrate(die, name) != 0; }

// The type a typedef, const or volatile stands for, however deep.
Dwarf_Die Strip(Dwarf_Die type) {
  // Each round removes one layer: a typedef of a const typedef of an unsigned int ends at the
  // unsigned int after three rounds.
  for (;;) {
    const int tag = dwarf_tag(&type);
    if (tag != DW_TAG_typedef && tag != DW_TAG_const_type && tag != DW_TAG_volatile_type &&
        tag != DW_TAG_restrict_type) {
      return type;
    }
    Dwarf_Die next;
    // A qualifier without a type of its own stands for void, as in const void, and is returned as
    // it is.
    if (!Referenced(&type, DW_AT_type, &next)) return type;
    type = next;
  }
}

std::uint64_t SizeOf(Dwarf_Die* type, const std::string& path) {
  // libdw reports failure as a negative number, which has to be caught before the conversion to
  // unsigned turns it into a huge size.
  const int size = dwarf_bytesize(type);
  if (size < 0) Refuse(path, "the debug information gives no size for its type");
  return static_cast<std::uint64_t>(size);
}

// Copies the entries out, so callers can descend into one while they go through the others. An
// entry without children and a failed read both give an empty list.
std::vector<Dwarf_Die> Children(Dwarf_Die* die) {
  std::vector<Dwarf_Die> children;
  Dwarf_Die child;
  if (dwarf_child(die, &child) != 0) return children;
  do {
    children.push_back(child);
  } while (dwarf_siblingof(&child, &child) == 0);
  return children;
}

bool IsRecord(int tag) {
  return tag == DW_TAG_structure_type || tag == DW_TAG_class_type || tag == DW_TAG_union_type;
}

// Looks at direct children alone. Nested records are checked when DescribeElement or Collect
// reaches them, and the outermost by DwarfLayout.
void CheckPlainRecord(Dwarf_Die* record, const std::string& path) {
  for (Dwarf_Die& child : Children(record)) {
    const int tag = dwarf_tag(&child);
    if (tag == DW_TAG_inheritance) {
      Refuse(path, "a class with base classes: a layout describes plain structures");
    }
    // A virtual function carries DW_AT_virtuality and the table pointer is a member marked
    // artificial; either one is enough to refuse.
    if ((tag == DW_TAG_subprogram && Has(&child, DW_AT_virtuality)) ||
        (tag == DW_TAG_member && Has(&child, DW_AT_artificial))) {
      Refuse(path, "a class with virtual functions: its hidden table pointer has no field");
    }
  }
}

Json EnumDescription(Dwarf_Die* type, const std::string& path) {
  Dwarf_Die integer;
  bool isSigned = false;
  if (Referenced(type, DW_AT_type, &integer)) {
    integer = Strip(integer);
    // An empty optional equals neither encoding, so an integer type that states none counts as
    // unsigned.
    const auto encoding = Unsigned(&integer, DW_AT_encoding);
    isSigned = encoding == DW_ATE_signed || encoding == DW_ATE_signed_char;
  } else {
    // Without the integer type, the values tell: one stored as a negative signed number makes
    // it signed (a fixed-size form has no sign of its own: 0xC8 may be 200 or -56).
    for (Dwarf_Die& child : Children(type)) {
      Dwarf_Attribute attribute;
      Dwarf_Sword value = 0;
      if (dwarf_tag(&child) == DW_TAG_enumerator &&
          dwarf_attr(&child, DW_AT_const_value, &attribute) != nullptr &&
          dwarf_whatform(&attribute) == DW_FORM_sdata && dwarf_formsdata(&attribute, &value) == 0 &&
          value < 0) {
        isSigned = true;
      }
    }
  }
  Json description;
  description["kind"] = "enum";
  description["bits"] = IntegerBits(SizeOf(type, path), path);
  description["signed"] = isSigned;
  Json values = Json::object();
  // A second pass, because the sign has to be settled first: it decides how each value is read and
  // which integer type it is stored as.
  for (Dwarf_Die& child : Children(type)) {
    if (dwarf_tag(&child) != DW_TAG_enumerator) continue;
    Dwarf_Attribute attribute;
    if (dwarf_attr(&child, DW_AT_const_value, &attribute) == nullptr) continue;
    if (isSigned) {
      Dwarf_Sword value = 0;
      dwarf_formsdata(&attribute, &value);
      values[NameOf(&child)] = static_cast<std::int64_t>(value);
    } else {
      Dwarf_Word value = 0;
      dwarf_formudata(&attribute, &value);
      values[NameOf(&child)] = static_cast<std::uint64_t>(value);
    }
  }
  description["values"] = std::move(values);
  return description;
}

// Declared early because the calls form a circle: DescribeElement needs RecordFields, which
// reaches DescribeElement again through Collect.
std::vector<Json> RecordFields(Dwarf_Die* record, std::uint64_t base, const std::string& path);

bool IsPlainChar(Dwarf_Die* type) {
  const auto encoding = Unsigned(type, DW_AT_encoding);
  // Whether char is signed depends on the target, so both encodings are accepted. The name then
  // excludes signed char and unsigned char, which have the same encodings.
  return dwarf_tag(type) == DW_TAG_base_type &&
         (encoding == DW_ATE_signed_char || encoding == DW_ATE_unsigned_char) &&
         NameOf(type) == "char";
}

// Expects a type that has been through Strip and is not an array; a typedef or an array would end
// in the refusal at the bottom. The offset matters for records alone, whose fields are placed from
// it.
Json DescribeElement(Dwarf_Die type, std::uint64_t offset, const std::string& path) {
  Json description;
  switch (dwarf_tag(&type)) {
    case DW_TAG_base_type: {
      const std::uint64_t size = SizeOf(&type, path);
      const std::string name = NameOf(&type);
      // A type that states no encoding gives 0, which matches no case and is refused.
      switch (Unsigned(&type, DW_AT_encoding).value_or(0)) {
        case DW_ATE_boolean:
          if (size != 1) Refuse(path, "a bool that is not 1 byte");
          description["kind"] = "bool";
          return description;
        case DW_ATE_float:
          // The size decides, not the name: a long double of 8 bytes is described as a double,
          // while one of 16 bytes, as on x86-64 Linux, is refused.
          if (size == 4 || size == 8) {
            description["kind"] = size == 4 ? "float" : "double";
            return description;
          }
          Refuse(path, "a " + name +
                           ": its size and format differ between targets, a layout "
                           "has no kind for it");
        case DW_ATE_signed:
        case DW_ATE_signed_char:
        case DW_ATE_unsigned:
        case DW_ATE_unsigned_char:
        case DW_ATE_UTF: {
          // A wchar_t has an ordinary integer encoding, so its name alone sets it apart here.
          if (name == "wchar_t") {
            Refuse(path,
                   "a wchar_t: its size and sign differ between targets, use a "
                   "fixed-width integer");
          }
          const auto encoding = Unsigned(&type, DW_AT_encoding);
          // DW_ATE_UTF, the encoding of char16_t and char32_t, is not among the signed ones, so
          // these become "uint".
          const bool isSigned = encoding == DW_ATE_signed || encoding == DW_ATE_signed_char;
          description["kind"] = isSigned ? "int" : "uint";
          description["bits"] = IntegerBits(size, path);
          return description;
        }
        default:
          Refuse(path, "a " + name + ": a layout has no kind for it");
      }
    }
    case DW_TAG_enumeration_type:
      return EnumDescription(&type, path);
    case DW_TAG_structure_type:
    case DW_TAG_class_type:
    case DW_TAG_union_type: {
      CheckPlainRecord(&type, path);
      const std::uint64_t size = SizeOf(&type, path);
      if (size == 0) Refuse(path, "an empty structure: it has no bytes to describe");
      description["kind"] = dwarf_tag(&type) == DW_TAG_union_type ? "union" : "struct";
      description["size"] = size;
      // The record's own offset is the base for its fields: a field at byte 4 of a structure at
      // byte 24 is placed at 28.
      description["fields"] = RecordFields(&type, offset, path);
      return description;
    }
    case DW_TAG_pointer_type:
    case DW_TAG_reference_type:
    case DW_TAG_rvalue_reference_type:
    case DW_TAG_ptr_to_member_type: {
      Dwarf_Die target;
      // DWARF describes a void pointer as a pointer without a target type, hence the fallback.
      std::string spelling = Referenced(&type, DW_AT_type, &target) ? NameOf(&target) : "void";
      spelling += dwarf_tag(&type) == DW_TAG_pointer_type ? " *" : " &";
      Refuse(path, "a pointer (" + spelling +
                       "): an address in one process means nothing in a "
                       "file");
    }
    default:
      Refuse(path, "a type of DWARF tag " + std::to_string(dwarf_tag(&type)) +
                       ": a layout has no kind for it");
  }
}

Json DescribeMember(Dwarf_Die type, std::uint64_t offset, const std::string& path,
                    std::uint64_t& size) {
  // Gathers the dimensions from the outermost inwards, then describes the innermost element type.
  // The size goes to DescribeArrays by way of this parameter, and Collect takes it as the member's
  // length in bytes.
  type = Strip(type);
  std::vector<std::uint64_t> dimensions;
  // One array entry may hold several ranges, and an element type may be an array behind a typedef.
  // Both int a[2][3] and Row a[2], with Row as int[3], give the dimensions 2 and 3.
  while (dwarf_tag(&type) == DW_TAG_array_type) {
    for (Dwarf_Die& range : Children(&type)) {
      if (dwarf_tag(&range) != DW_TAG_subrange_type) continue;
      std::optional<Dwarf_Word> count = Unsigned(&range, DW_AT_count);
      if (!count) {
        const auto upper = Unsigned(&range, DW_AT_upper_bound);
        if (!upper) Refuse(path, "a flexible array member: it has no size a layout could state");
        // The upper bound is the last index, not the count: int a[4] has upper bound 3, and 3 + 1
        // - 0 is 4. An upper bound with all 64 bits set wraps round to 0, which the next test
        // refuses.
        count = *upper + 1 - Unsigned(&range, DW_AT_lower_bound).value_or(0);
      }
      if (*count == 0) Refuse(path, "an array of no elements: it has no bytes to describe");
      dimensions.push_back(*count);
    }
    Dwarf_Die element;
    if (!Referenced(&type, DW_AT_type, &element)) Refuse(path, "an array of no type");
    type = Strip(element);
  }
  return DescribeArrays(std::move(dimensions), IsPlainChar(&type), size,
                        [&](std::uint64_t& elementSize) {
                          // The size is that of one element, and the description is made at the
                          // member's own offset, so the fields of an array of structures are
                          // placed as in its first element.
                          elementSize = SizeOf(&type, path);
                          return DescribeElement(type, offset, path);
                        });
}

// The members of the record `record` at byte `base`; an anonymous structure's are its parent's.
void Collect(Dwarf_Die* record, std::uint64_t base, const std::string& path, bool inUnion,
             bool skipFirst, std::vector<Member>& members) {
  // Cleared by the first data member, not the first child: nested types and static members before
  // it do not count.
  bool first = true;
  for (Dwarf_Die& member : Children(record)) {
    // Static members are declarations (DWARF 4) or variables (DWARF 5): no bytes of the record.
    if (dwarf_tag(&member) != DW_TAG_member || Has(&member, DW_AT_declaration)) continue;
    // The exchange stands before the test of skipFirst so that it runs for each data member. With
    // the operands swapped the result would be the same, but first would no longer track the
    // member just passed.
    if (std::exchange(first, false) && skipFirst) continue;
    const std::string name = NameOf(&member);
    const std::string memberPath = path + "." + name;
    Dwarf_Die type;
    if (!Referenced(&member, DW_AT_type, &type)) Refuse(memberPath, "a member of no type");
    type = Strip(type);
    // An absent location means byte 0, which is usual for the members of a union.
    const std::uint64_t location = Unsigned(&member, DW_AT_data_member_location).value_or(0);
    // Separates an absent location, which is fine, from one that is present but not a constant,
    // which would otherwise pass as 0.
    if (Has(&member, DW_AT_data_member_location) &&
        !Unsigned(&member, DW_AT_data_member_location)) {
      Refuse(memberPath, "its offset is a DWARF expression, not a constant");
    }
    if (const auto width = Unsigned(&member, DW_AT_bit_size)) {
      std::uint64_t position;
      if (const auto bitOffset = Unsigned(&member, DW_AT_data_bit_offset)) {
        // DW_AT_data_bit_offset counts from the start of the record, so location is not added.
        // With base 16 and bit offset 3 the position is 16 * 8 + 3 = 131.
        position = base * 8 + *bitOffset;
      } else {
        // DWARF 2 and 3 count from the storage unit's most significant bit.
        const std::uint64_t storage =
            Unsigned(&member, DW_AT_byte_size).value_or(SizeOf(&type, memberPath));
        // The same field in the older form: 5 bits wide after 3 others in a 4-byte unit has
        // DW_AT_bit_offset 24, counted from the top. With base 16 and location 0 that is 128 + 32
        // - 24 - 5 = 131, now counted from the least significant bit.
        position = (base + location) * 8 + storage * 8 -
                   Unsigned(&member, DW_AT_bit_offset).value_or(0) - *width;
      }
      Json description;
      const int tag = dwarf_tag(&type);
      // Just the kind is set for bool and integer bit-fields; the width goes into the entry below.
      // An enum brings its full description, with the bits of its whole type.
      const auto encoding = Unsigned(&type, DW_AT_encoding);
      if (tag == DW_TAG_enumeration_type) {
        description = EnumDescription(&type, memberPath);
      } else if (tag == DW_TAG_base_type && encoding == DW_ATE_boolean) {
        description["kind"] = "bool";
      } else if (tag == DW_TAG_base_type &&
                 (encoding == DW_ATE_signed || encoding == DW_ATE_signed_char)) {
        description["kind"] = "int";
      } else if (tag == DW_TAG_base_type &&
                 (encoding == DW_ATE_unsigned || encoding == DW_ATE_unsigned_char)) {
        description["kind"] = "uint";
      } else {
        Refuse(memberPath, "a bit-field of type " + NameOf(&type));
      }
      // The byte range is half-open and covers each byte the field touches. Position 131 with 5
      // bits gives 131 / 8 = 16 and 143 / 8 = 17, one byte; with 6 bits the end is 144 / 8 = 18.
      Member entry{name, memberPath, std::move(description), position / 8,
                   (position + *width + 7) / 8};
      entry.bitField = true;
      entry.bitPosition = position;
      entry.bitWidth = *width;
      members.push_back(std::move(entry));
      continue;
    }
    const std::uint64_t offset = base + location;
    // The structure has no member name to add to a path, so its members join the same list under
    // the parent's path, at offsets that include the structure's own.
    if (IsRecord(dwarf_tag(&type)) && name.empty()) {
      if (dwarf_tag(&type) == DW_TAG_union_type) {
        Refuse(path, "an anonymous union: give it a member name, so that its members have a path");
      }
      if (inUnion) {
        Refuse(path,
               "an anonymous structure in a union: give it a member name, so that its "
               "members have a path");
      }
      CheckPlainRecord(&type, path);
      // skipFirst is false here because it concerns the outermost record's first member alone, not
      // that of a structure inside it.
      Collect(&type, offset, path, false, false, members);
      continue;
    }
    std::uint64_t size = 0;
    Json description = DescribeMember(type, offset, memberPath, size);
    // The last value is the end of the member, one past its last byte.
    members.push_back(Member{name, memberPath, std::move(description), offset, offset + size});
  }
}

std::vector<Json> RecordFields(Dwarf_Die* record, std::uint64_t base, const std::string& path) {
  const bool isUnion = dwarf_tag(record) == DW_TAG_union_type;
  std::vector<Member> members;
  Collect(record, base, path, isUnion, false, members);
  // The end comes from the record's stated size, so padding after the last member lies inside it:
  // a structure of size 8 with 5 bytes of members at base 16 ends at 24, not 21.
  const std::uint64_t end = base + SizeOf(record, path);
  return Assemble(std::move(members), base, end, end, isUnion);
}

// The first definition of a record named `name` (qualified by its namespaces when it holds ::),
// directly or through a typedef.
std::optional<Dwarf_Die> Find(Dwarf_Die* scope, const std::string& prefix,
                              const std::string& name) {
  // Inside namespace a::b the prefix is "a::b::", so S is compared as "a::b::S". For a name
  // without "::" the prefix is ignored and S matches in whichever namespace comes first.
  const bool qualified = name.find("::") != std::string::npos;
  for (Dwarf_Die& die : Children(scope)) {
    const int tag = dwarf_tag(&die);
    const std::string own = NameOf(&die);
    if (tag == DW_TAG_namespace) {
      // Namespaces are the one kind of scope entered; records inside classes or functions are not
      // searched.
      if (auto found = Find(&die, prefix + own + "::", name)) return found;
      continue;
    }
    // A record without a name can be reached just through a typedef, which is handled below.
    if ((qualified ? prefix + own : own) != name || own.empty()) continue;
    // A mere declaration has no members to read, so the search goes on; another unit may hold the
    // definition.
    if (IsRecord(tag) && !Has(&die, DW_AT_declaration)) return die;
    Dwarf_Die target;
    if (tag == DW_TAG_typedef && Referenced(&die, DW_AT_type, &target)) {
      target = Strip(target);
      if (IsRecord(dwarf_tag(&target)) && !Has(&target, DW_AT_declaration)) return target;
    }
  }
  return std::nullopt;
}

bool IsLibraryHeader(Dwarf_Die* member) {
  Dwarf_Die type;
  if (!Referenced(member, DW_AT_type, &type)) return false;
  type = Strip(type);
  // The name alone could belong to another type, so the size and the position at byte 0 have to
  // agree too. A type without a size gives a negative number, which fails the comparison.
  if (!IsRecord(dwarf_tag(&type)) || NameOf(&type) != "KyvHeader" ||
      dwarf_bytesize(&type) != static_cast<int>(kHeaderSize) ||
      Unsigned(member, DW_AT_data_member_location).value_or(0) != 0) {
    return false;
  }
  const char* file = dwarf_decl_file(&type);
  // Compares the file name without its directory, which depends on where the program was built.
  return file != nullptr && std::filesystem::path(file).filename() == "KyvStructureTools.h";
}

// Starts empty and is filled step by step, so a throw in between releases just what was opened.
// The Dwarf handle goes first, since it was opened on the descriptor.
struct Session {
  int fd = -1;
  Dwarf* dwarf = nullptr;
  ~Session() {
    if (dwarf != nullptr) dwarf_end(dwarf);
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Json DwarfLayout(const std::string& program, LayoutRequest request) {
  Session session;
  session.fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (session.fd < 0) throw LayoutError(program + ": cannot read it: " + std::strerror(errno));
  session.dwarf = dwarf_begin(session.fd, DWARF_C_READ);
  if (session.dwarf == nullptr) {
    throw LayoutError(program + ": no DWARF debug information in it (" + dwarf_errmsg(-1) +
                      "): build it with -g");
  }
  GElf_Ehdr header;
  // Borrowed from the Dwarf handle: dwarf_end releases it, so it must not be ended here.
  Elf* elf = dwarf_getelf(session.dwarf);
  if (elf == nullptr || gelf_getehdr(elf, &header) == nullptr) {
    throw LayoutError(program + ": not an ELF file");
  }
  if (header.e_ident[EI_DATA] != ELFDATA2LSB) {
    throw LayoutError(program + ": a big-endian program; blocks are little-endian");
  }
  // An ABI named by the caller is kept; otherwise the ELF machine gives it. The request is a copy,
  // so the caller's own stays as it was. A machine not listed is named by its number, as in
  // "elf-machine-243".
  if (request.abi.empty()) {
    switch (header.e_machine) {
      case EM_X86_64:
        request.abi = "x86_64-linux-gnu";
        break;
      case EM_386:
        request.abi = "i686-linux-gnu";
        break;
      case EM_AARCH64:
        request.abi = "aarch64-linux-gnu";
        break;
      default:
        request.abi = "elf-machine-" + std::to_string(header.e_machine);
    }
  }
  std::optional<Dwarf_Die> record;
  Dwarf_Off offset = 0;
  Dwarf_Off next = 0;
  std::size_t headerSize = 0;
  // Goes from unit to unit until one holds a definition or none is left; the first match ends the
  // search.
  while (!record &&
         dwarf_nextcu(session.dwarf, offset, &next, &headerSize, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die unit;
    // A unit's top entry comes right after the unit header, hence its offset plus the header's
    // size.
    if (dwarf_offdie(session.dwarf, offset + headerSize, &unit) != nullptr) {
      record = Find(&unit, "", request.name);
    }
    offset = next;
  }
  if (!record) {
    throw LayoutError("no definition of a structure named " + request.name + " in " + program +
                      "'s debug information");
  }
  const std::string& path = request.name;
  if (dwarf_tag(&*record) == DW_TAG_union_type) {
    Refuse(path, "a union: a block's fields are a structure (make the union one of its members)");
  }
  CheckPlainRecord(&*record, path);
  // Alignment beyond the types' own shows only where alignas asks for it.
  std::uint64_t alignment = Unsigned(&*record, DW_AT_alignment).value_or(1);
  for (Dwarf_Die& member : Children(&*record)) {
    // The largest value wins: one member with alignas(16) raises the result to 16, and with no
    // request it stays 1.
    alignment = std::max<std::uint64_t>(alignment, Unsigned(&member, DW_AT_alignment).value_or(1));
  }
  std::vector<Member> members;
  // A payload structure leaves the library's header out, so its members are placed after it, from
  // kHeaderSize on. Otherwise the structure has to begin with the header itself, and its members
  // count from byte 0.
  if (request.payload) {
    Collect(&*record, kHeaderSize, path, false, false, members);
  } else {
    std::vector<Dwarf_Die> children = Children(&*record);
    Dwarf_Die* first = nullptr;
    for (Dwarf_Die& child : children) {
      // The same test as in Collect, so that the member checked here is the one skipFirst leaves
      // out.
      if (dwarf_tag(&child) == DW_TAG_member && !Has(&child, DW_AT_declaration)) {
        first = &child;
        break;
      }
    }
    if (first == nullptr || !IsLibraryHeader(first)) RefuseWithoutHeader(path);
    Collect(&*record, 0, path, false, true, members);
  }
  // The size is the structure's own; in the payload case it does not include the header before it.
  return FinishLayout(request, std::move(members), SizeOf(&*record, path), alignment);
}

}  // namespace kyv::layout
