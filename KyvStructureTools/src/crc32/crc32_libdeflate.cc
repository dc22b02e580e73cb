#include "crc32/crc32.h"

#include <libdeflate.h>

namespace kyv::crc32 {

// libdeflate chains CRCs exactly as zlib does: the same start value, the same results.
Crc32 ExtendCrc32(Crc32 crc, const std::byte* data, std::size_t length) noexcept {
  return Crc32{libdeflate_crc32(static_cast<std::uint32_t>(crc), data, length)};
}

const char* ImplementationName() noexcept { return "libdeflate"; }

}  // namespace kyv::crc32
