// Copying a block's bytes as fast at every distance between source and destination.
#ifndef KYV_COMMON_BLOCK_COPY_H_
#define KYV_COMMON_BLOCK_COPY_H_

#include <cstddef>

namespace kyv::common {

// memmove: `length` bytes from `source` to `destination`, which may overlap.
void CopyBytes(std::byte* destination, const std::byte* source, std::size_t length) noexcept;

}  // namespace kyv::common

#endif  // KYV_COMMON_BLOCK_COPY_H_
