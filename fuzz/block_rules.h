// The block rules as the fuzz harnesses read them, written apart from the library's own code and
// with zlib's CRC-32, so that the library and the tool are judged against a second reading.
#ifndef KYV_FUZZ_BLOCK_RULES_H_
#define KYV_FUZZ_BLOCK_RULES_H_

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace kyv::fuzz {

inline constexpr std::uint32_t kSmallestBlock = 48;
inline constexpr std::uint32_t kUnstampedTypeBit = 0x80000000u;

// Ends the run with a message: libFuzzer keeps the input that led here.
[[noreturn]] inline void Fail(const char* harness, const char* what, std::size_t length) {
  std::fprintf(stderr, "%s: %s (input of %zu bytes)\n", harness, what, length);
  std::abort();
}

inline std::uint32_t Load32(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

inline void Store32(unsigned char* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline std::uint32_t ZlibCrc(const unsigned char* bytes, std::size_t length) {
  return static_cast<std::uint32_t>(
      crc32_z(::crc32(0, Z_NULL, 0), bytes, static_cast<z_size_t>(length)));
}

inline bool AnyNonZero(const unsigned char* bytes, std::size_t length) {
  return std::any_of(bytes, bytes + length, [](unsigned char byte) { return byte != 0; });
}

// A size of at least 48 that is a multiple of 8, a type that is not 0, a non-zero machine
// identity and non-zero seconds unless the type's top bit is set, and a stored CRC that is the
// CRC-32 of every byte before it. Reads the size field and, only when the size rules hold,
// nothing past the size it states.
inline bool FollowsTheRules(const unsigned char* block) {
  const std::uint32_t size = Load32(block);
  if (size < kSmallestBlock || size % 8 != 0) return false;
  const std::uint32_t type = Load32(block + 4);
  if (type == 0) return false;
  const bool stampsExempt = (type & kUnstampedTypeBit) != 0;
  if (!stampsExempt && (!AnyNonZero(block + 8, 8) || !AnyNonZero(block + 24, 8))) return false;
  return Load32(block + size - 4) == ZlibCrc(block, size - 4);
}

}  // namespace kyv::fuzz

#endif  // KYV_FUZZ_BLOCK_RULES_H_
