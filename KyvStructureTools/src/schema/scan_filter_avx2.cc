// The header filter with AVX2: thirty-two offsets per step, with no branch that depends on the
// bytes. As in the 512-bit filter, a test and a compare (as min(top, limit) == top, there being no
// unsigned byte compare) give a mask of the offsets that pass, in order. AVX2 has no compress, so
// each byte of the mask picks from a table the positions of its set bits, eight distances written
// at once, of which the mask's popcount are kept.
#include <immintrin.h>

#include <array>
#include <bit>
#include <cstdint>

#include "schema/scan_filter.h"

#define KYV_SCAN_FILTER256 __attribute__((target("avx2,popcnt")))

namespace kyv::schema {
namespace {

constexpr unsigned kMaskBits = 8;

// For each 8-bit mask, the positions of its set bits, in order.
struct SetBits {
  alignas(16) std::array<std::array<std::uint16_t, kMaskBits>, 1u << kMaskBits> positions;
};

constexpr SetBits MakeSetBits() {
  SetBits table{};
  for (unsigned mask = 0; mask < (1u << kMaskBits); ++mask) {
    unsigned count = 0;
    for (unsigned bit = 0; bit < kMaskBits; ++bit) {
      if ((mask >> bit & 1u) != 0) table.positions[mask][count++] = static_cast<std::uint16_t>(bit);
    }
  }
  return table;
}

constexpr SetBits kSetBits = MakeSetBits();
static_assert(kSetBits.positions[0b10110000][0] == 4 && kSetBits.positions[0b10110000][2] == 7);

}  // namespace

KYV_SCAN_FILTER256 std::size_t FilterHeaders256(const std::byte* image, std::size_t length,
                                                std::size_t first, std::size_t end,
                                                std::uint16_t* kept) noexcept {
  constexpr std::size_t kStep = 32;
  const auto* bytes = reinterpret_cast<const unsigned char*>(image);
  const unsigned topByteLimit = TopByteLimit(length, first);
  const __m256i alignmentBits = _mm256_set1_epi8(kAlignment - 1);
  const __m256i limit = _mm256_set1_epi8(static_cast<char>(topByteLimit));
  const __m256i smallest = _mm256_set1_epi8(static_cast<char>(kMinimalSize));
  std::size_t count = 0;
  std::size_t offset = first;
  for (; offset + kStep <= end; offset += kStep) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + offset));
    const __m256i top = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + offset + 3));
    const __m256i upper = _mm256_or_si256(
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + offset + 1)),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + offset + 2))),
        top);
    // Not small: a byte above the lowest set, or the lowest at least kMinimalSize (as
    // max(low, smallest) == low).
    const __m256i small =
        _mm256_andnot_si256(_mm256_cmpeq_epi8(_mm256_max_epu8(low, smallest), low),
                            _mm256_cmpeq_epi8(upper, _mm256_setzero_si256()));
    const __m256i passes = _mm256_andnot_si256(
        small, _mm256_and_si256(
                   _mm256_cmpeq_epi8(_mm256_and_si256(low, alignmentBits), _mm256_setzero_si256()),
                   _mm256_cmpeq_epi8(_mm256_min_epu8(top, limit), top)));
    const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(passes));
    const auto distance = static_cast<std::uint16_t>(offset - first);
    for (unsigned part = 0; part < kStep / kMaskBits; ++part) {
      const unsigned bits = (mask >> (kMaskBits * part)) & ((1u << kMaskBits) - 1);
      const __m128i positions = _mm_add_epi16(
          _mm_load_si128(reinterpret_cast<const __m128i*>(kSetBits.positions[bits].data())),
          _mm_set1_epi16(static_cast<short>(distance + kMaskBits * part)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(kept + count), positions);
      count += static_cast<std::size_t>(std::popcount(bits));
    }
  }
  return KeepWhereSizeMayFit(bytes, first, offset, end, 1, topByteLimit, kept, count);
}

}  // namespace kyv::schema
