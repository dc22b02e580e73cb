// The layout file of one structure, from the record layout the compiler computed for a target.
#ifndef KYV_TOOLS_KYVSTRUCT_LAYOUT_RECORD_LAYOUT_H_
#define KYV_TOOLS_KYVSTRUCT_LAYOUT_RECORD_LAYOUT_H_

#include <clang-c/Index.h>

#include "layout_model.h"

namespace kyv::layout {

// The layout (version 1) of the record `record` defines. Throws LayoutError naming the field
// that a layout cannot describe.
nlohmann::ordered_json RecordLayout(CXCursor record, const LayoutRequest& request);

}  // namespace kyv::layout

#endif  // KYV_TOOLS_KYVSTRUCT_LAYOUT_RECORD_LAYOUT_H_
