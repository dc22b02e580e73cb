// A valid block for the tool's tests, sealed by hand with zlib's CRC.
#ifndef KYV_TESTS_TOOLS_KYVSTRUCT_SEALED_BLOCK_H_
#define KYV_TESTS_TOOLS_KYVSTRUCT_SEALED_BLOCK_H_

#include <cstddef>
#include <cstdint>

#include "support/blocks.h"

namespace kyv::kyvstruct {

// Top bit set: valid whatever the machine identity and time stamp.
inline constexpr std::uint32_t kUnstampedType = 0x80000042;

// A block of `size` bytes, payload bytes numbered, with its size copy and CRC.
inline kyv::testing::Block SealedByHand(std::uint32_t size, std::uint32_t type = kUnstampedType) {
  kyv::testing::Block block(size);
  for (std::size_t i = 40; i + 8 < size; ++i) block[i] = std::byte(i);
  kyv::testing::WriteLittleEndian32(block, 0, size);
  kyv::testing::WriteLittleEndian32(block, 4, type);
  kyv::testing::WriteLittleEndian32(block, size - 8, size);
  kyv::testing::WriteLittleEndian32(block, size - 4, kyv::testing::ZlibCrc(block, size - 4));
  return block;
}

}  // namespace kyv::kyvstruct

#endif  // KYV_TESTS_TOOLS_KYVSTRUCT_SEALED_BLOCK_H_
