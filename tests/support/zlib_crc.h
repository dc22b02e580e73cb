// zlib's CRC-32, the reference every CRC of the library is checked against.
#ifndef KYV_TESTS_SUPPORT_ZLIB_CRC_H_
#define KYV_TESTS_SUPPORT_ZLIB_CRC_H_

#include <zlib.h>

#include <cstddef>
#include <cstdint>

namespace kyv::testing {

// The CRC of the bytes that `crc` covers (0 for none) followed by `length` bytes at `data`.
inline std::uint32_t ZlibCrc32(std::uint32_t crc, const std::byte* data, std::size_t length) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(data), static_cast<z_size_t>(length)));
}

}  // namespace kyv::testing

#endif  // KYV_TESTS_SUPPORT_ZLIB_CRC_H_
