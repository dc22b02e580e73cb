// The tool's tests' hand-sealed blocks: valid whatever the machine identity and time stamp.
#ifndef KYV_TESTS_TOOLS_KYVSTRUCT_SEALED_BLOCK_H_
#define KYV_TESTS_TOOLS_KYVSTRUCT_SEALED_BLOCK_H_

#include <cstdint>

#include "support/blocks.h"

namespace kyv::kyvstruct {

// Top bit set: valid whatever the machine identity and time stamp.
inline constexpr std::uint32_t kUnstampedType = 0x80000042;

// A block of `size` bytes sealed by hand, of the unstamped type unless another is given.
inline kyv::testing::Block SealedByHand(std::uint32_t size, std::uint32_t type = kUnstampedType) {
  return kyv::testing::SealedByHand(size, type);
}

}  // namespace kyv::kyvstruct

#endif  // KYV_TESTS_TOOLS_KYVSTRUCT_SEALED_BLOCK_H_
