// Copying a block's bytes as fast at every distance between source and destination.
#ifndef KYV_COMMON_BLOCK_COPY_H_
#define KYV_COMMON_BLOCK_COPY_H_

#include <cstddef>

namespace kyv::common {

// Copies `length` bytes (1 KiB or more) between blocks that do not overlap, loading each block
// before it stores the one below it, so that no load waits on a store whose address agrees with
// its own in the low 12 bits.
using AheadCopy = void (*)(std::byte* destination, const std::byte* source,
                           std::size_t length) noexcept;

// memmove: `length` bytes from `source` to `destination`, which may overlap. `aheadCopy`, where
// given, copies the blocks whose loads would otherwise wait on the stores before them: apart,
// 1 KiB or longer, within the caches, the destination just past the source modulo 4 KiB.
void CopyBytes(std::byte* destination, const std::byte* source, std::size_t length,
               AheadCopy aheadCopy = nullptr) noexcept;

}  // namespace kyv::common

#endif  // KYV_COMMON_BLOCK_COPY_H_
