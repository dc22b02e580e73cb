#include "schema/scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>

#include "crc32/combine.h"
#include "crc32/crc32.h"
#include "schema/layout.h"

namespace kyv::layout {
namespace {

using crc32::Crc32;
using crc32::CrcBetween;
using crc32::CrcShift;
using crc32::ExtendCrc32;
using crc32::HasCrcResidue;
using crc32::kCrc32OfNothing;
using crc32::ShiftPast;
using crc32::ShiftTable;

constexpr Crc32 kCrcResidue{crc32::kResidue};

// Prefix CRCs are stored every kStride bytes; a prefix between costs a CRC over fewer bytes.
constexpr std::size_t kStride = 64;
// Offsets are filtered in chunks of this many, and a chunk's candidates have their trailers
// fetched together.
constexpr std::size_t kChunk = 16384;
// Recent sizes whose last end prefix is kept.
constexpr unsigned kSizeSlotBits = 5;

constexpr std::size_t kNowhere = std::numeric_limits<std::size_t>::max();

// Sixteen bytes, one per offset, for the header filters; GCC's and clang's vector extension, which
// compiles to the processor's vector instructions where it has them.
constexpr std::size_t kLanes = 16;
using Lanes = unsigned char __attribute__((vector_size(kLanes)));
using Flags = signed char __attribute__((vector_size(kLanes)));

// The lanes from `at`, through memory: a vector is never a function's value, whose passing would
// depend on whether the target has vector registers.
void Load(Lanes& lanes, const unsigned char* at) { std::memcpy(&lanes, at, sizeof lanes); }

const unsigned char* Bytes(const std::byte* data) {
  return reinterpret_cast<const unsigned char*>(data);
}

// A prefix CRC: the CRC of the image's first `position` bytes.
struct Prefix {
  std::size_t position = kNowhere;
  Crc32 crc{};
};

// The stored prefix CRCs, computed as far as a request needs and released behind the earliest
// position any later request can ask for.
class StoredPrefixes {
 public:
  explicit StoredPrefixes(const std::byte* image) : image_(image) {
    stored_.push_back(kCrc32OfNothing);
  }

  // The CRC of the first `position` bytes; no later request asks for less than `earliest`.
  Crc32 At(std::size_t position, std::size_t earliest) {
    const std::size_t index = position / kStride;
    const Crc32 stored = Stored(index, earliest / kStride);
    return ExtendCrc32(stored, image_ + index * kStride, position - index * kStride);
  }

 private:
  Crc32 Stored(std::size_t index, std::size_t earliestIndex) {
    std::size_t lastIndex = firstIndex_ + stored_.size() - 1;
    if (lastIndex < earliestIndex) {
      // Nothing stored is needed again: one long CRC up to the earliest prefix, nothing kept.
      const Crc32 crc = ExtendCrc32(stored_.back(), image_ + lastIndex * kStride,
                                    (earliestIndex - lastIndex) * kStride);
      stored_.clear();
      stored_.push_back(crc);
      firstIndex_ = lastIndex = earliestIndex;
    } else {
      while (firstIndex_ < earliestIndex) {
        stored_.pop_front();
        ++firstIndex_;
      }
    }
    while (lastIndex < index) {
      stored_.push_back(ExtendCrc32(stored_.back(), image_ + lastIndex * kStride, kStride));
      ++lastIndex;
    }
    return stored_[index - firstIndex_];
  }

  const std::byte* image_;
  std::deque<Crc32> stored_;  // stored_[i]: the prefix CRC at (firstIndex_ + i) * kStride
  std::size_t firstIndex_ = 0;
};

// A size's candidates before its factor gets a table.
constexpr std::uint32_t kUsesBeforeTable = 512;

// A recent block size: its factor, the prefix at the end of its last candidate, and how often it
// was used, so that a size that recurs gets a table for its factor.
struct SizeSlot {
  std::uint32_t size = 0;
  CrcShift shift{};
  Prefix end;
  std::uint32_t uses = 0;
  bool tabled = false;
};

class Scanner {
 public:
  Scanner(const std::byte* image, std::size_t length, FoundBlockSink sink, void* context,
          ScanTuning tuning)
      : image_(image),
        length_(length),
        sink_(sink),
        context_(context),
        tuning_(tuning),
        stored_(image) {}

  std::size_t found() const { return found_; }

  // Filters the offsets [first, end) that are multiples of `alignment` and decides their
  // candidates; false once the sink has ended the scan.
  bool ScanChunk(std::size_t first, std::size_t end, std::size_t alignment) {
    std::size_t pending = 0;
    if (alignment == 1) {
      // The header filters that read single bytes, sixteen offsets at a time: the low bits and the
      // top byte of the size, a size of at least 48, and a type that is not 0.
      const unsigned char* bytes = Bytes(image_) + first;
      const std::size_t count = end - first;
      const unsigned char topLimit = TopByteLimit(first);
      std::size_t i = 0;
      for (; i + kLanes <= count; i += kLanes) {
        const unsigned char* at = bytes + i;
        Lanes at0, at1, at2, at3, at4, at5, at6, at7;
        Load(at0, at);
        Load(at1, at + 1);
        Load(at2, at + 2);
        Load(at3, at + 3);
        Load(at4, at + 4);
        Load(at5, at + 5);
        Load(at6, at + 6);
        Load(at7, at + 7);
        const Lanes low = at0;
        const Lanes high = at3;
        const Lanes middle = at1 | at2;
        const Lanes type = at4 | at5 | at6 | at7;
        const Flags kept = ((low & (kAlignment - 1)) == 0) & (high <= topLimit) &
                           ((low >= kMinimalSize) | ((middle | high) != 0)) & (type != 0);
        std::uint64_t halves[2];
        std::memcpy(halves, &kept, sizeof halves);
        for (unsigned half = 0; half < 2; ++half) {
          std::uint64_t word = halves[half] & 0x8080808080808080u;
          while (word != 0) {
            const std::size_t lane = half * 8 + static_cast<unsigned>(std::countr_zero(word)) / 8;
            word &= word - 1;
            pending = Filter(first + i + lane, pending);
          }
        }
      }
      for (; i < count; ++i) pending = Filter(first + i, pending);
    } else {
      for (std::size_t offset = (first + alignment - 1) / alignment * alignment; offset < end;
           offset += alignment) {
        pending = Filter(offset, pending);
      }
    }
    for (std::size_t i = 0; i < pending; ++i) {
      const FoundBlock candidate = pending_[i];
      const std::byte* block = image_ + candidate.offset;
      if (common::LoadLittleEndian32(block + candidate.size - kTrailerLength) != candidate.size)
        continue;
      if (!Decide(candidate)) continue;
      ++found_;
      if (!sink_(context_, candidate)) return false;
    }
    return true;
  }

 private:
  // The largest top byte of a size that fits in the image at `offset` or later.
  unsigned char TopByteLimit(std::size_t offset) const {
    return static_cast<unsigned char>(std::min<std::size_t>((length_ - offset) >> 24, 0xFF));
  }

  // Keeps `offset` among the pending candidates when its header keeps the header rules and its
  // size fits, and asks for its trailer.
  std::size_t Filter(std::size_t offset, std::size_t pending) {
    const std::byte* block = image_ + offset;
    const SizeAndType fields = ReadSizeAndType(block);
    if (HeaderDefect(block, fields) != Defect::kNone) return pending;
    if (fields.size > length_ - offset) return pending;
    __builtin_prefetch(block + fields.size - kTrailerLength);
    pending_[pending] = {offset, fields.size};
    return pending + 1;
  }

  // Whether the candidate's bytes end in their own CRC.
  bool Decide(FoundBlock candidate) {
    const std::byte* block = image_ + candidate.offset;
    if (candidate.size <= tuning_.directLength) return HasCrcResidue(block, candidate.size);
    if (directBytes_ + candidate.size <=
        tuning_.directBudgetBase + 2 * std::uint64_t{candidate.offset}) {
      directBytes_ += candidate.size;
      return HasCrcResidue(block, candidate.size);
    }
    const std::size_t endPosition = candidate.offset + candidate.size;
    const Crc32 before = Advance(start_, candidate.offset, candidate.offset);
    const std::size_t index = SlotIndex(candidate.size);
    SizeSlot& slot = slots_[index];
    if (slot.size != candidate.size)
      slot = {candidate.size, ShiftPast(candidate.size), {}, 0, false};
    const Crc32 after = Advance(slot.end, endPosition, candidate.offset);
    if (slot.tabled) return tables_[index].CrcBetween(before, after) == kCrcResidue;
    if (++slot.uses == kUsesBeforeTable) {
      tables_[index].Fill(slot.shift);
      slot.tabled = true;
    }
    return CrcBetween(before, after, slot.shift) == kCrcResidue;
  }

  static std::size_t SlotIndex(std::uint32_t size) {
    return (size * 0x9E3779B1u) >> (32 - kSizeSlotBits);
  }

  // The prefix CRC at `position`, from `prefix` when it lies a little before, else from the
  // stored prefixes; `prefix` moves there.
  Crc32 Advance(Prefix& prefix, std::size_t position, std::size_t earliest) {
    if (prefix.position <= position && position - prefix.position < kStride) {
      prefix.crc = ExtendCrc32(prefix.crc, image_ + prefix.position, position - prefix.position);
    } else {
      prefix.crc = stored_.At(position, earliest);
    }
    prefix.position = position;
    return prefix.crc;
  }

  const std::byte* image_;
  std::size_t length_;
  FoundBlockSink sink_;
  void* context_;
  ScanTuning tuning_;
  std::size_t found_ = 0;
  std::uint64_t directBytes_ = 0;
  StoredPrefixes stored_;
  Prefix start_;
  std::array<SizeSlot, std::size_t{1} << kSizeSlotBits> slots_{};
  std::array<ShiftTable, std::size_t{1} << kSizeSlotBits> tables_{};
  std::array<FoundBlock, kChunk> pending_{};
};

}  // namespace

std::size_t ScanForBlocks(const std::byte* image, std::size_t length, ScanScope scope,
                          FoundBlockSink sink, void* context, ScanTuning tuning) {
  if (image == nullptr || length < kMinimalSize) return 0;
  const std::size_t alignment = std::max<std::size_t>(scope.alignment, 1);
  auto scanner = std::make_unique<Scanner>(image, length, sink, context, tuning);
  const std::size_t offsets = std::min(length - kMinimalSize + 1, scope.starts);
  for (std::size_t first = 0; first < offsets; first += kChunk) {
    if (!scanner->ScanChunk(first, first + std::min(kChunk, offsets - first), alignment)) break;
  }
  return scanner->found();
}

}  // namespace kyv::layout
