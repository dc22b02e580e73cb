// Little-endian access to the caller's memory. Blocks may sit at any address, so every field is
// read and written byte by byte; compilers turn these into single loads and stores.
#ifndef KYV_COMMON_BYTE_ORDER_H_
#define KYV_COMMON_BYTE_ORDER_H_

#include <cstddef>
#include <cstdint>

namespace kyv::common {

inline std::uint32_t LoadLittleEndian32(const std::byte* source) noexcept {
  return std::uint32_t{std::to_integer<std::uint8_t>(source[0])} |
         std::uint32_t{std::to_integer<std::uint8_t>(source[1])} << 8 |
         std::uint32_t{std::to_integer<std::uint8_t>(source[2])} << 16 |
         std::uint32_t{std::to_integer<std::uint8_t>(source[3])} << 24;
}

inline std::uint64_t LoadLittleEndian64(const std::byte* source) noexcept {
  return std::uint64_t{LoadLittleEndian32(source)} | std::uint64_t{LoadLittleEndian32(source + 4)}
                                                         << 32;
}

inline void StoreLittleEndian32(std::byte* destination, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) destination[i] = static_cast<std::byte>(value >> (8 * i));
}

inline void StoreLittleEndian64(std::byte* destination, std::uint64_t value) noexcept {
  StoreLittleEndian32(destination, static_cast<std::uint32_t>(value));
  StoreLittleEndian32(destination + 4, static_cast<std::uint32_t>(value >> 32));
}

}  // namespace kyv::common

#endif  // KYV_COMMON_BYTE_ORDER_H_
