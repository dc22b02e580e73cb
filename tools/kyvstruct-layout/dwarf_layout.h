// The layout file of one structure as a built program's DWARF debug information describes it,
// read with elfutils' libdw: the layout its compiler gave it, on the program's own target.
#ifndef KYV_TOOLS_KYVSTRUCT_LAYOUT_DWARF_LAYOUT_H_
#define KYV_TOOLS_KYVSTRUCT_LAYOUT_DWARF_LAYOUT_H_

#include <string>

#include "layout_model.h"

namespace kyv::layout {

// The layout of the structure named `request.name` (ns::Name in a namespace) in the ELF file
// `program`. An empty `request.abi` becomes the program's target (x86_64-linux-gnu, ...).
// Refuses, naming the member, what a layout cannot describe, as the header reader does.
Json DwarfLayout(const std::string& program, LayoutRequest request);

}  // namespace kyv::layout

#endif  // KYV_TOOLS_KYVSTRUCT_LAYOUT_DWARF_LAYOUT_H_
