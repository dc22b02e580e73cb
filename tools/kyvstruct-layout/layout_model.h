// What every reader of a record layout (libclang's, DWARF's) hands over: the members of a
// structure level at their block offsets. From them come the padding, the bit-fields' storage
// units, and the layout file of the whole block.
#ifndef KYV_TOOLS_KYVSTRUCT_LAYOUT_LAYOUT_MODEL_H_
#define KYV_TOOLS_KYVSTRUCT_LAYOUT_LAYOUT_MODEL_H_

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kyv::layout {

using Json = nlohmann::ordered_json;

inline constexpr std::uint64_t kHeaderSize = 40;
inline constexpr std::uint64_t kTrailerSize = 8;
inline constexpr std::uint64_t kBlockAlignment = 8;

struct LayoutRequest {
  std::string name;  // the structure's name, as the layout states it
  std::string abi;   // the target, as the layout states it
  // The structure is the payload alone, at offset 40: the block is 48 bytes more than the
  // payload's size rounded up to 8. Otherwise it is the whole block: a KyvHeader first and the
  // trailer's 8 bytes last.
  bool payload = false;
  std::optional<std::uint32_t> type;
};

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

// Throws LayoutError("PATH: REASON").
[[noreturn]] void Refuse(const std::string& path, const std::string& reason);

// The refusal of a whole block whose first member is not the library's KyvHeader.
[[noreturn]] void RefuseWithoutHeader(const std::string& path);

// The description of a member that is `dimensions` arrays (outermost first) of an element, and
// its size in bytes: a plain char array is text, its last dimension the text's length; otherwise
// `element` gives the element's description and size.
Json DescribeArrays(std::vector<std::uint64_t> dimensions, bool plainChar, std::uint64_t& size,
                    const std::function<Json(std::uint64_t& elementSize)>& element);

// The bits of an integer of `size` bytes; refuses a size a layout has no integer for.
std::uint64_t IntegerBits(std::uint64_t size, const std::string& path);

// The fields of one structure or union level in offset order, with a padding entry for every
// gap in [begin, end); bit-field units stay inside [begin, unitEnd).
std::vector<Json> Assemble(std::vector<Member> members, std::uint64_t begin, std::uint64_t unitEnd,
                           std::uint64_t end, bool isUnion);

// The layout file of a structure of `recordSize` bytes aligned to `alignment` whose members
// (the KyvHeader left out, for a whole block) are `members`, at block offsets.
Json FinishLayout(const LayoutRequest& request, std::vector<Member> members,
                  std::uint64_t recordSize, std::uint64_t alignment);

}  // namespace kyv::layout

#endif  // KYV_TOOLS_KYVSTRUCT_LAYOUT_LAYOUT_MODEL_H_
