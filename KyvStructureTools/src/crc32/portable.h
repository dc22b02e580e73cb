// The portable kernel: slicing-by-8 on tables the compiler builds. The vector kernels use its
// inline steps for the few bytes too short for a vector.
#ifndef KYV_CRC32_PORTABLE_H_
#define KYV_CRC32_PORTABLE_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/byte_order.h"
#include "crc32/engine.h"
#include "crc32/polynomial.h"

namespace kyv::crc32 {

// Table k gives the CRC register after byte b is followed by k zero bytes.
using SliceTables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr SliceTables MakeSliceTables() {
  SliceTables tables{};
  for (std::uint32_t b = 0; b < 256; ++b) tables[0][b] = ByteTableEntry(b);
  for (std::size_t k = 1; k < tables.size(); ++k) {
    for (std::size_t b = 0; b < 256; ++b) {
      const std::uint32_t previous = tables[k - 1][b];
      tables[k][b] = (previous >> 8) ^ tables[0][previous & 0xFF];
    }
  }
  return tables;
}

inline constexpr SliceTables kSliceTables = MakeSliceTables();

// One step over four bytes: the register and the bytes combined, each byte through the table of
// the bytes that follow it, starting at table `first`.
inline std::uint32_t SliceWord(std::uint32_t word, std::size_t first) noexcept {
  return kSliceTables[first + 3][word & 0xFF] ^ kSliceTables[first + 2][(word >> 8) & 0xFF] ^
         kSliceTables[first + 1][(word >> 16) & 0xFF] ^ kSliceTables[first][word >> 24];
}

// The raw register (not inverted) extended over `length` bytes; inlined into the vector kernels'
// short path, which then calls nothing.
[[gnu::always_inline]] inline std::uint32_t ExtendRegister(std::uint32_t crc, const std::byte* data,
                                                           std::size_t length) noexcept {
  using common::LoadLittleEndian32;
  for (; length >= 8; data += 8, length -= 8) {
    crc = SliceWord(crc ^ LoadLittleEndian32(data), 4) ^ SliceWord(LoadLittleEndian32(data + 4), 0);
  }
  if (length >= 4) {
    crc = SliceWord(crc ^ LoadLittleEndian32(data), 0);
    data += 4;
    length -= 4;
  }
  for (; length > 0; ++data, --length) {
    crc = (crc >> 8) ^ kSliceTables[0][(crc ^ std::to_integer<std::uint32_t>(*data)) & 0xFF];
  }
  return crc;
}

// zlib's chaining: the register holds the inverted CRC.
[[gnu::always_inline]] inline std::uint32_t ExtendPortableInline(std::uint32_t crc,
                                                                 const std::byte* data,
                                                                 std::size_t length) noexcept {
  return ~ExtendRegister(~crc, data, length);
}

std::uint32_t ExtendPortable(std::uint32_t crc, const std::byte* data, std::size_t length) noexcept;

extern const Kernels kPortableKernels;

}  // namespace kyv::crc32

#endif  // KYV_CRC32_PORTABLE_H_
