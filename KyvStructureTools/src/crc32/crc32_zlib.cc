/*
 * Extends a CRC through zlib, holding no state between calls.
 */
#include "crc32/crc32.h"

#include <zlib.h>

namespace kyv::crc32 {

Crc32 ExtendCrc32(Crc32 crc, const std::byte* data, std::size_t length) noexcept {
  // crc32_z takes a size_t length; the uInt of crc32 would cut longer ones.
  return Crc32{static_cast<std::uint32_t>(crc32_z(static_cast<uLong>(crc),
                                                  reinterpret_cast<const Bytef*>(data),
                                                  static_cast<z_size_t>(length)))};
}

const char* ImplementationName() noexcept { return "zlib"; }

}  // namespace kyv::crc32
