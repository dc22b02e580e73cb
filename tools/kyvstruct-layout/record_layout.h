// The layout file of one structure, from the record layout the compiler computed for a target.
#ifndef KYV_TOOLS_KYVSTRUCT_LAYOUT_RECORD_LAYOUT_H_
#define KYV_TOOLS_KYVSTRUCT_LAYOUT_RECORD_LAYOUT_H_

#include <clang-c/Index.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kyv::layout {

struct LayoutRequest {
  std::string name;  // the structure's name, as the layout states it
  std::string abi;   // the target triple, as the layout states it
  // The structure is the payload alone, at offset 40: the block is 48 bytes more than the
  // payload's size rounded up to 8. Otherwise it is the whole block: a KyvHeader first and the
  // trailer's 8 bytes last.
  bool payload = false;
  std::optional<std::uint32_t> type;
};

// The layout (version 1) of the record `record` defines. Throws LayoutError naming the field
// that a layout cannot describe.
nlohmann::ordered_json RecordLayout(CXCursor record, const LayoutRequest& request);

}  // namespace kyv::layout

#endif  // KYV_TOOLS_KYVSTRUCT_LAYOUT_RECORD_LAYOUT_H_
