#include "crc32/engine.h"
#include "schema/crc32.h"

namespace kyv::schema {

// The library's own engine: the kernel chosen for this CPU, reached by one indirect jump.
Crc32 ExtendCrc32(Crc32 crc, const std::byte* data, std::size_t length) noexcept {
  return Crc32{crc32::Extend(static_cast<std::uint32_t>(crc), data, length)};
}

}  // namespace kyv::schema
