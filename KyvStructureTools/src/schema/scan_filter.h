// The header filter: the first test that every offset of an image meets in a scan, on the bytes
// of the size there: the low bits of a multiple of 8, a top byte no larger than that of the bytes
// left in the image, and a size not below the smallest block's. About one offset in 64 of random
// bytes passes (one in 8 for the low bits, and a top byte that fits in an image of at most 4 GiB),
// so the scan's time on random bytes is this filter's and that of fetching the trailers of the
// offsets that pass, from anywhere in the rest of the image. The scan checks the other header rules
// on those.
#ifndef KYV_SCHEMA_SCAN_FILTER_H_
#define KYV_SCHEMA_SCAN_FILTER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "schema/layout.h"

namespace kyv::schema {

// The most offsets one filter call examines: the offsets kept are written as 16-bit distances.
inline constexpr std::size_t kFilterRun = std::size_t{1} << 16;

// The largest top byte of a size that fits in the `length` bytes of an image at `offset`.
inline unsigned TopByteLimit(std::size_t length, std::size_t offset) noexcept {
  return static_cast<unsigned>(std::min<std::size_t>((length - offset) >> 24, 0xFF));
}

// Whether the size at `at` may be that of a block at an offset where the top byte of a size is at
// most `topByteLimit`: its low bits are those of a multiple of 8, its top byte is no larger, and
// it is not below the smallest block's (so that zero bytes, common in images, pass nothing).
inline bool SizeMayFit(const unsigned char* at, unsigned topByteLimit) noexcept {
  return (at[0] & (kAlignment - 1)) == 0 && at[3] <= topByteLimit &&
         (at[0] >= kMinimalSize || (at[1] | at[2] | at[3]) != 0);
}

// Appends to the `count` distances at `kept` those from `first` of the offsets from, from + step,
// ... below `end` whose size may fit, and returns the new count: the filters' tails and the scan's
// aligned offsets, one at a time. No step is taken past `end`, so that none wraps, whatever the
// step.
inline std::size_t KeepWhereSizeMayFit(const unsigned char* image, std::size_t first,
                                       std::size_t from, std::size_t end, std::size_t step,
                                       unsigned topByteLimit, std::uint16_t* kept,
                                       std::size_t count) noexcept {
  for (std::size_t offset = from; offset<end; offset = end - offset> step ? offset + step : end) {
    if (SizeMayFit(image + offset, topByteLimit))
      kept[count++] = static_cast<std::uint16_t>(offset - first);
  }
  return count;
}

// Writes to `kept`, in order, the distance from `first` of each offset in [first, end) whose size
// may fit (SizeMayFit, with the top byte limit at `first`), and returns how many it wrote.
// `image` holds `length` bytes; reads only the bytes [first, end + 3), which must lie within them.
// end - first is at most kFilterRun, and `kept` has room for end - first distances.
using HeaderFilter = std::size_t (*)(const std::byte* image, std::size_t length, std::size_t first,
                                     std::size_t end, std::uint16_t* kept) noexcept;

// Sixteen offsets at a time with the compiler's vector extension: any processor.
std::size_t FilterHeadersPortable(const std::byte* image, std::size_t length, std::size_t first,
                                  std::size_t end, std::uint16_t* kept) noexcept;

#if defined(KYV_X86_FEATURES)
// Thirty-two offsets at a time with AVX2, and sixty-four with AVX-512 and VBMI2: x86 processors
// that have them.
std::size_t FilterHeaders256(const std::byte* image, std::size_t length, std::size_t first,
                             std::size_t end, std::uint16_t* kept) noexcept;
std::size_t FilterHeaders512(const std::byte* image, std::size_t length, std::size_t first,
                             std::size_t end, std::uint16_t* kept) noexcept;
#endif

// The fastest filter this processor runs, decided once.
HeaderFilter ProcessorHeaderFilter() noexcept;

}  // namespace kyv::schema

#endif  // KYV_SCHEMA_SCAN_FILTER_H_
