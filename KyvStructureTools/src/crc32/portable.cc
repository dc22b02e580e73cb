/*
 * Gives the inline slicing-by-8 steps an address that a kernel table can hold.
 */
#include "crc32/portable.h"

namespace kyv::crc32 {

std::uint32_t ExtendPortable(std::uint32_t crc, const std::byte* data,
                             std::size_t length) noexcept {
  return ExtendPortableInline(crc, data, length);
}

// Constexpr alone would make this internal; the extern declaration in portable.h keeps it
// linkable.
constexpr Kernels kPortableKernels{ExtendPortable,
                                   MakeResidueChecks<ResidueThrough<ExtendPortable>>()};

}  // namespace kyv::crc32
