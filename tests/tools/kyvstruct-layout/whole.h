// The compiler table's whole block: the library's KyvHeader first, 8 bytes of room for the
// trailer last, as a C++ caller declares its structure.
#ifndef KYV_LAYOUT_WHOLE_H_
#define KYV_LAYOUT_WHOLE_H_

#include <cstdint>

#include "KyvStructureTools.h"

namespace settings {

enum class Source : std::uint8_t { kNone, kFile = 3, kNetwork = 200 };

struct Whole {
  KyvHeader header;
  std::uint16_t volume;
  double gain;  // at 44 on 32-bit Linux, at 48 elsewhere
  std::int64_t serial;
  Source source;
  char name[3];
  alignas(8) std::uint8_t trailer[8];
};

}  // namespace settings

#endif  // KYV_LAYOUT_WHOLE_H_
