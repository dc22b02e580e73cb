// CRC-32 (ISO 3309 / IEEE 802.3) as zlib's crc32 computes it, behind one interface so the backend
// is chosen when the library is configured: the library's own engine (src/crc32/, which tests and
// benchmarks reach through crc32/engine.h to name and force its kernels), libdeflate or zlib.
// Only the engine checks the residue without returning the CRC first.
#ifndef KYV_CRC32_CRC32_H_
#define KYV_CRC32_CRC32_H_

#include <cstddef>
#include <cstdint>

#include "common/block_copy.h"
// The engine's header is the residue's home whatever the backend.
#include "crc32/engine.h"

namespace kyv::crc32 {

// A CRC-32 value, kept apart from sizes and other integers it could be mixed up with.
enum class Crc32 : std::uint32_t {};

// The CRC of no data: where every computation starts.
inline constexpr Crc32 kCrc32OfNothing{0};

// The CRC of the bytes that `crc` covers followed by `length` bytes at `data`.
#ifdef KYV_CRC32_BUILTIN
// The library's own engine, inline: a validation reaches the kernel chosen for this CPU with one
// indirect call and no call before it.
// The bytes a short block's seal covers, from no CRC, take code compiled for their length.
inline Crc32 ExtendCrc32(Crc32 crc, const std::byte* data, std::size_t length) noexcept {
  if (crc == kCrc32OfNothing) {
    if (const FixedLengthCrc fixed = FixedLengthCrcFor(length); fixed != nullptr) {
      return Crc32{fixed(data)};
    }
  }
  return Crc32{crc32::Extend(static_cast<std::uint32_t>(crc), data, length)};
}

// Whether the CRC of the `length` bytes at `data` is the residue: whether they end in their own
// CRC. Called last, it is the caller's last jump.
inline bool HasCrcResidue(const std::byte* data, std::size_t length) noexcept {
  return crc32::HasResidue(data, length);
}

// Copies the `length` bytes at `source` to `destination` (which may overlap) when their CRC is
// the residue, and answers whether it did; nothing is written otherwise. Short sealed blocks are
// read once, into the registers that the check and the copy share.
inline bool CopyIfCrcResidue(std::byte* destination, const std::byte* source,
                             std::size_t length) noexcept {
  if (const ResidueCopy copy = ResidueCopyFor(length); copy != nullptr) {
    return copy(destination, source);
  }
  if (!HasCrcResidue(source, length)) return false;
  common::CopyBytes(destination, source, length, ActiveAheadCopy());
  return true;
}

// What computes the CRCs: the engine's kernel for this CPU.
inline const char* ImplementationName() noexcept { return KernelName(ActiveKernel()).data(); }
#else
Crc32 ExtendCrc32(Crc32 crc, const std::byte* data, std::size_t length) noexcept;

inline bool HasCrcResidue(const std::byte* data, std::size_t length) noexcept {
  return ExtendCrc32(kCrc32OfNothing, data, length) == Crc32{kResidue};
}

inline bool CopyIfCrcResidue(std::byte* destination, const std::byte* source,
                             std::size_t length) noexcept {
  if (!HasCrcResidue(source, length)) return false;
  common::CopyBytes(destination, source, length);
  return true;
}

// What computes the CRCs: the backend library's name.
const char* ImplementationName() noexcept;
#endif

}  // namespace kyv::crc32

#endif  // KYV_CRC32_CRC32_H_
