// The 512-bit kernel: VPCLMULQDQ on 512-bit registers folds four lanes per instruction.
//
// The message is read in 64-byte chunks that end where it ends: the first chunk stands for the
// message's first length % 64 bytes after as many zero bytes as make it whole, and leading zeros
// change no CRC that starts from the register. So every chunk lies a whole number of chunks before
// the end, and its four lanes have fixed distances from it: no scalar head, no partial tail. The
// first chunk is read as the message's first 64 bytes and moved up in the register, so that no
// load touches a byte outside the message: a masked load whose masked-off bytes lie on a page the
// message does not occupy costs a microcode assist when that page is unreadable (a guard page, the
// page before a mapping), and one whose masked-off bytes a neighbouring copy has just stored waits
// for that store. Messages shorter than one chunk take the 256-bit short path, which reads whole
// lanes inside the message too.
//
// Up to kDirectChunks chunks every chunk is multiplied straight onto the 96 bits by the
// constants of its distance, all independent: two multiplies per 64 bytes and no chain. Longer
// messages fold kAccumulators chunks in flight, each moved along kAccumulators * 64 bytes per
// step; a fold is a chain of a multiply and an add, and enough chains in flight keep the
// multiplier issuing every cycle it can. The chunks in flight at the end, and the ones left after
// the loop, are multiplied straight onto the 96 bits too, so a message costs two multiplies per
// chunk whatever its length, then one Barrett reduction.
#include <immintrin.h>

#include <bit>

#include "crc32/x86/copy_ahead.h"
#include "crc32/x86/fold128.h"
#include "crc32/x86/fold256.h"
#include "crc32/x86/kernels.h"

#define KYV_CRC32_VPCLMUL512_TARGET target("avx512f,avx512vl,avx512bw,vpclmulqdq,pclmul,sse4.1")
#define KYV_CRC32_FOLD512 __attribute__((KYV_CRC32_VPCLMUL512_TARGET, always_inline)) inline

namespace kyv::crc32 {
namespace {

constexpr std::size_t kChunk = 64;

// Chunks multiplied straight onto the 96 bits, with no loop: up to here the loop's set-up and its
// end cost more than the chain-free sum saves (Kernel/vpclmul-512 at 4 KiB in
// bench/structure_benchmark.cc measures it).
constexpr std::size_t kDirectChunks = 64;

// Independent accumulators of the loop. Two chains cover a fold's latency where a multiply issues
// every cycle and takes a few; four leave slack for a processor whose multiply takes longer, and
// fit 32-bit x86's eight vector registers beside the step's constants and the products. More only
// lengthen the end (Kernel/vpclmul-512 against MultiplierBound512 in
// bench/structure_benchmark.cc; docs/crc32-engine.md has the counts tried).
constexpr std::size_t kAccumulators = 4;

// The chunks in flight and those left after the loop lie fewer than 2 * kAccumulators chunks
// before the end: the direct constants reach them.
static_assert(2 * kAccumulators - 1 <= kDirectChunks);

// Reads this far ahead of the folds keep a message beyond the caches streaming.
constexpr std::size_t kPrefetchDistance = 4096;

// For each distance of k chunks (1 to kDirectChunks) from the end, the constants of its four
// lanes: lane j lies 64 * k - 16 * j bytes before the end.
struct ChunkConstants {
  FoldConstants byChunks[kDirectChunks + 1][4];
};

constexpr ChunkConstants MakeChunkConstants() {
  ChunkConstants chunks{};
  // From 16 bytes on, each lane's powers are those 16 bytes nearer the end times x^128.
  std::uint32_t first = XPowerModP(8 * 16 - 33);
  std::uint32_t second = XPowerModP(8 * 16 - 97);
  for (std::size_t distance = 16; distance <= kChunk * kDirectChunks; distance += 16) {
    chunks.byChunks[(distance + kChunk - 1) / kChunk][(0 - distance) % kChunk / 16] = {
        Reflect(first, 32), Reflect(second, 32)};
    first = TimesXPowerModP(first, 128);
    second = TimesXPowerModP(second, 128);
  }
  return chunks;
}

alignas(64) constexpr ChunkConstants kChunkConstants = MakeChunkConstants();

// The steps agree with the constants computed afresh.
static_assert(kChunkConstants.byChunks[3][1].first == ToEndFrom(3 * 64 - 16).first &&
              kChunkConstants.byChunks[kDirectChunks][3].second ==
                  ToEndFrom(kChunk * kDirectChunks - 48).second);

KYV_CRC32_FOLD512 __m512i Load512(const std::byte* data) {
  return _mm512_loadu_si512(reinterpret_cast<const void*>(data));
}

// The four lanes of a chunk `chunks` chunks before the end, multiplied onto the 96 bits.
KYV_CRC32_FOLD512 __m512i ToEnd512(__m512i chunk, std::size_t chunks) {
  const __m512i constants = _mm512_load_si512(kChunkConstants.byChunks[chunks]);
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(chunk, constants, 0x00),
                          _mm512_clmulepi64_epi128(chunk, constants, 0x11));
}

// The four lanes moved along by the distance of `constants`, plus `next`, in one three-way add.
KYV_CRC32_FOLD512 __m512i Fold512(__m512i lanes, __m512i constants, __m512i next) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(lanes, constants, 0x00),
                                   _mm512_clmulepi64_epi128(lanes, constants, 0x11), next, 0x96);
}

// The four lanes of `sum` added into one. (Masked extracts: GCC 12's plain one and its cast warn of
// an uninitialised value inside its header.)
KYV_CRC32_FOLD512 __m128i AddLanes(__m512i sum) {
  const __m256i half = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, sum, 0),
                                        _mm512_maskz_extracti64x4_epi64(0xF, sum, 1));
  return _mm_xor_si128(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1));
}

// The mask of bytes `first` (0 to 64) to 63 of a register. 32-bit x86 has no 64-bit moves into a
// mask register: there the halves are joined in mask registers, not passed through memory, where
// a 64-bit load of two 32-bit stores waits for both to retire.
KYV_CRC32_FOLD512 __mmask64 BytesFrom(std::size_t first) {
  if constexpr (sizeof(void*) == 8) {
    return first < 64 ? ~std::uint64_t{0} << first : 0;
  } else {
    const std::uint32_t low = first < 32 ? ~std::uint32_t{0} << first : 0;
    const std::uint32_t high = first < 32   ? ~std::uint32_t{0}
                               : first < 64 ? ~std::uint32_t{0} << (first - 32)
                                            : 0;
    return _mm512_kunpackd(_cvtu32_mask32(high), _cvtu32_mask32(low));
  }
}

// 16 bytes of 0x80, the bytes 0 to 15, 16 bytes of 0x80. Loaded 16 - r bytes in: the control of a
// byte shuffle that moves each lane's bytes r places up (0x80 clears a byte); 32 - r bytes in, the
// one that brings the top r bytes of the lane below to the bottom.
alignas(16) constexpr unsigned char kShiftControls[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

// `words` (0 to 7) 8-byte words below `chunk`'s: its words moved that far up, zeros below.
KYV_CRC32_FOLD512 __m512i WordsUp(__m512i chunk, std::size_t words) {
  if (words == 0) return chunk;
  const __m512i from = _mm512_sub_epi64(_mm512_set_epi64(7, 6, 5, 4, 3, 2, 1, 0),
                                        _mm512_set1_epi64(static_cast<long long>(words)));
  return _mm512_maskz_permutexvar_epi64(static_cast<__mmask8>(0xFF << words), from, chunk);
}

// The 16 bytes of kShiftControls from `at`, in every lane. (A masked broadcast: GCC 12's plain one
// warns of an uninitialised value inside its header.)
KYV_CRC32_FOLD512 __m512i ShiftControl(std::size_t at) {
  return _mm512_maskz_broadcast_i32x4(
      0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kShiftControls + at)));
}

// `chunk` moved `places` (0 to 63) bytes up: its top bytes dropped, zeros below. Whole lanes
// move by permutes of words, the rest by byte shuffles within each lane, joined with the bytes
// that cross from the lane below.
KYV_CRC32_FOLD512 __m512i BytesUp(__m512i chunk, std::size_t places) {
  const std::size_t lanes = places / 16;
  const std::size_t bytes = places % 16;
  const __m512i same = WordsUp(chunk, 2 * lanes);
  const __m512i below = lanes < 3 ? WordsUp(chunk, 2 * lanes + 2) : _mm512_setzero_si512();
  return _mm512_or_si512(_mm512_shuffle_epi8(same, ShiftControl(16 - bytes)),
                         _mm512_shuffle_epi8(below, ShiftControl(32 - bytes)));
}

// The first chunk of a message of at least 64 bytes, where length % 64 is 0 or at least 4: its
// first length % 64 bytes at the chunk's top, zeros below, and the register's start value `start`
// added to the message's first four bytes. Read as the message's first 64 bytes, moved up.
KYV_CRC32_FOLD512 __m512i FirstChunk(const std::byte* data, std::size_t length,
                                     std::uint32_t start) {
  const std::size_t before = (0 - length) % kChunk;
  const __m512i first = Load512(data);
  // A block's length, known when compiling (the residue checks), is a multiple of 8: then whole
  // words move, by one permute.
  if (__builtin_constant_p(before) && before % 8 == 0 && __builtin_constant_p(start) &&
      start == 0) {
    return WordsUp(first, before / 8);
  }
  // Whole chunks (validation of most long blocks) need no move.
  const __m512i chunk = before == 0 ? first : BytesUp(first, before);
  // The start value repeated in every four bytes, turned so that its first byte lands on the
  // message's first; then only those four bytes kept.
  const __m512i repeated =
      _mm512_set1_epi32(static_cast<int>(std::rotl(start, static_cast<int>(8 * (before % 4)))));
  const __mmask64 startBytes = _kandn_mask64(BytesFrom(before + 4), BytesFrom(before));
  return _mm512_xor_si512(chunk, _mm512_maskz_mov_epi8(startBytes, repeated));
}

// 64 to kDirectChunks * 64 bytes: every chunk straight onto the 96 bits, then Barrett.
// `start` is the register before the message (the inverted CRC).
KYV_CRC32_FOLD512 std::uint32_t ExtendDirect(std::uint32_t start, const std::byte* data,
                                             std::size_t length) {
  const std::size_t chunks = (length + kChunk - 1) / kChunk;
  const std::byte* end = data + length;
  __m512i sum = ToEnd512(FirstChunk(data, length, start), chunks);
  for (std::size_t k = chunks - 1; k >= 1; --k) {
    sum = _mm512_xor_si512(sum, ToEnd512(Load512(end - kChunk * k), k));
  }
  return Barrett96(AddLanes(sum));
}

// The residue checks and copies of each block size up to kLongestResidueCheck: the direct path
// with the length a constant, so that its shifts, lanes and constants are fixed and it runs with no
// branch. They start from a register of zero, so nothing is added to the first chunk: the CRC
// from 0 is that one plus the CRC of as many zero bytes (less the inversion of ~0), a constant.
template <std::size_t length>
constexpr std::uint32_t kResidueFromZeroRegister = kResidue ^ CrcOfZeros(length) ^
                                                   ~std::uint32_t{0};

// Below this length the 256-bit short path checks a block at least as fast as the chunks do: its
// pairs of lanes need no moved first chunk (the residue checks' rows of Kernel/vpclmul-512 and
// Kernel/vpclmul-256 in bench/structure_benchmark.cc compare them). It reads whole lanes inside
// the block too.
constexpr std::size_t kShortestDirectCheck = 128;

// Below this length a message of any length takes the 256-bit short path, for the same reason.
constexpr std::size_t kShortestDirect = kMaximumShort + 1;
static_assert(kShortestDirect > kChunk && kShortestDirect - 1 <= kMaximumShort);

struct DirectResidueChecks {
  template <std::size_t length>
  __attribute__((KYV_CRC32_VPCLMUL512_TARGET)) static bool Check(const std::byte* data) noexcept {
    static_assert(length <= kDirectChunks * kChunk);
    if constexpr (length < kShortestDirectCheck) {
      return ShortResidueChecks::Check<length>(data);
    } else {
      return ExtendDirect(0, data, length) == kResidueFromZeroRegister<length>;
    }
  }

  // The block stays in registers from the check to the stores, all loaded before any is stored, so
  // overlapping blocks copy as with memmove, and every load and store lies inside the block. Below
  // kShortestDirectCheck: its first and last 32 or 64 bytes, which overlap in its middle. From
  // there on, its chunks, the first 64 bytes stored as they were loaded (the first chunk is those,
  // moved up).
  template <std::size_t length>
  __attribute__((KYV_CRC32_VPCLMUL512_TARGET)) static bool Copy(std::byte* destination,
                                                                const std::byte* source) noexcept {
    if constexpr (length < kChunk) {
      static_assert(length >= 32);
      const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source));
      const __m256i high =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + length - 32));
      if (!ShortResidueChecks::Check<length>(source)) return false;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination), low);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(destination + length - 32), high);
      return true;
    } else if constexpr (length < kShortestDirectCheck) {
      static_assert(length <= 2 * kChunk);
      const __m512i low = Load512(source);
      const __m512i high = Load512(source + length - kChunk);
      if (!ShortResidueChecks::Check<length>(source)) return false;
      _mm512_storeu_si512(destination, low);
      _mm512_storeu_si512(destination + length - kChunk, high);
      return true;
    } else {
      constexpr std::size_t kChunks = (length + kChunk - 1) / kChunk;
      constexpr std::size_t kBefore = (0 - length) % kChunk;
      static_assert(kChunks <= 4 && kBefore % 8 == 0);
      const __m512i first = Load512(source);
      __m512i chunks[kChunks];
      chunks[0] = WordsUp(first, kBefore / 8);
      __m512i sum = ToEnd512(chunks[0], kChunks);
#pragma GCC unroll 4
      for (std::size_t i = 1; i < kChunks; ++i) {
        chunks[i] = Load512(source + length - kChunk * (kChunks - i));
        sum = _mm512_xor_si512(sum, ToEnd512(chunks[i], kChunks - i));
      }
      if (Barrett96(AddLanes(sum)) != kResidueFromZeroRegister<length>) return false;
      _mm512_storeu_si512(destination, first);
#pragma GCC unroll 4
      for (std::size_t i = 1; i < kChunks; ++i) {
        _mm512_storeu_si512(destination + length - kChunk * (kChunks - i), chunks[i]);
      }
      return true;
    }
  }
};

// The accumulators moved along past the next kAccumulators chunks, from `next` on, plus those.
KYV_CRC32_FOLD512 void FoldNext(__m512i (&lanes)[kAccumulators], __m512i step,
                                const std::byte* next) {
#pragma GCC unroll 4
  for (std::size_t i = 0; i < kAccumulators; ++i) {
    lanes[i] = Fold512(lanes[i], step, Load512(next + kChunk * i));
  }
}

// Beyond kDirectChunks chunks: kAccumulators chunks in flight. A function of its own, so that the
// direct path does without the set-up its registers need (on 32-bit x86 a realigned stack).
__attribute__((KYV_CRC32_VPCLMUL512_TARGET, noinline)) std::uint32_t ExtendLong(
    std::uint32_t start, const std::byte* data, std::size_t length) noexcept {
  const std::byte* end = data + length;
  std::size_t left = (length + kChunk - 1) / kChunk;  // chunks not yet read
  // The accumulators as an array that the unrolled loops index by constants only: it stays in
  // registers.
  __m512i lanes[kAccumulators];
  lanes[0] = FirstChunk(data, length, start);
#pragma GCC unroll 4
  for (std::size_t i = 1; i < kAccumulators; ++i) lanes[i] = Load512(end - kChunk * (left - i));
  left -= kAccumulators;
  constexpr FoldConstants kStep = FoldBy(8 * kChunk * kAccumulators);
  const auto first = static_cast<long long>(kStep.first);
  const auto second = static_cast<long long>(kStep.second);
  const __m512i step = _mm512_set_epi64(second, first, second, first, second, first, second, first);
  // Reads ahead while the lines read ahead lie inside the message: beyond it they would only
  // take load slots that a message in the caches needs for its own loads (Kernel/vpclmul-512 at
  // 64 KiB measures it).
  for (; left >= kAccumulators + kPrefetchDistance / kChunk; left -= kAccumulators) {
    const std::byte* next = end - kChunk * left;
    _mm_prefetch(reinterpret_cast<const char*>(next + kPrefetchDistance), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(next + kPrefetchDistance + 64), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(next + kPrefetchDistance + 128), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(next + kPrefetchDistance + 192), _MM_HINT_T0);
    FoldNext(lanes, step, next);
  }
  for (; left >= kAccumulators; left -= kAccumulators) FoldNext(lanes, step, end - kChunk * left);
  // Accumulator i lies left + kAccumulators - i chunks before the end, the chunks left after it.
  __m512i sum = ToEnd512(lanes[0], left + kAccumulators);
#pragma GCC unroll 4
  for (std::size_t i = 1; i < kAccumulators; ++i) {
    sum = _mm512_xor_si512(sum, ToEnd512(lanes[i], left + kAccumulators - i));
  }
  for (; left >= 1; --left)
    sum = _mm512_xor_si512(sum, ToEnd512(Load512(end - kChunk * left), left));
  return Barrett96(AddLanes(sum));
}

__attribute__((KYV_CRC32_VPCLMUL512_TARGET)) void CopyAhead512(std::byte* destination,
                                                               const std::byte* source,
                                                               std::size_t length) noexcept {
  CopyAhead<kChunk>(destination, source, length);
}

}  // namespace

__attribute__((KYV_CRC32_VPCLMUL512_TARGET)) std::uint32_t ExtendVpclmul512(
    std::uint32_t crc, const std::byte* data, std::size_t length) noexcept {
  if (length < 16) return ExtendPortableInline(crc, data, length);
  // Messages shorter than a few chunks take the 128- and 256-bit short paths (kShortestDirect).
  if (length <= 32) return Extend128(crc, data, length);
  if (length < kShortestDirect) return ExtendShort(crc, data, length);
  // The start value goes into the message's first four bytes, which must lie in its first chunk:
  // one to three bytes more than whole chunks are taken first.
  if (const std::size_t head = length % kChunk; head != 0 && head < 4) {
    crc = ExtendPortableInline(crc, data, head);
    data += head;
    length -= head;
  }
  if (length <= kDirectChunks * kChunk) return ExtendDirect(~crc, data, length);
  return ExtendLong(~crc, data, length);
}

namespace {

// The residue check of the lengths without a check of their own. A sealed block's length is a
// multiple of 8, so its first chunk moves by whole words, and the register's start value (~0, the
// CRC from 0) is added to the block's first four bytes before they move: a constant, with no
// broadcast and no byte mask. It skips the length tests of the short paths, and the caller jumps
// to it last.
__attribute__((KYV_CRC32_VPCLMUL512_TARGET)) bool LongResidueCheck512(const std::byte* data,
                                                                      std::size_t length) noexcept {
  constexpr std::uint32_t kFromZero = ~std::uint32_t{0};
  if (length % 8 != 0 || length < kShortestDirect) {
    return ExtendVpclmul512(0, data, length) == kResidue;
  }
  if (length > kDirectChunks * kChunk) return ExtendLong(kFromZero, data, length) == kResidue;
  const std::size_t chunks = (length + kChunk - 1) / kChunk;
  const std::byte* end = data + length;
  const __m512i first = _mm512_xor_si512(
      Load512(data),
      _mm512_set_epi32(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<int>(kFromZero)));
  __m512i sum = ToEnd512(WordsUp(first, (0 - length) % kChunk / 8), chunks);
  for (std::size_t k = chunks - 1; k >= 1; --k) {
    sum = _mm512_xor_si512(sum, ToEnd512(Load512(end - kChunk * k), k));
  }
  return Barrett96(AddLanes(sum)) == kResidue;
}

}  // namespace

constexpr Kernels kVpclmul512Kernels{ExtendVpclmul512,
                                     MakeResidueChecks<DirectResidueChecks>(),
                                     MakeResidueCopies<DirectResidueChecks>(),
                                     CopyAhead512,
                                     MakeSealedBytesCrcs<ShortResidueChecks>(),
                                     LongResidueCheck512};

}  // namespace kyv::crc32
