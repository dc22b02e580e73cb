#include "schema/scan.h"

#include <algorithm>
#include <array>
#include <deque>
#include <limits>
#include <memory>

#include "crc32/combine.h"
#include "crc32/crc32.h"
#include "crc32/portable.h"
#include "schema/layout.h"
#include "schema/scan_filter.h"

namespace kyv::schema {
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
// Offsets are filtered in chunks of this many. A chunk's trailers are compared after this many
// more chunks are filtered, by when they have arrived from memory.
constexpr std::size_t kChunk = 16384;
constexpr std::size_t kChunksAhead = 1;
static_assert(kChunk <= kFilterRun);
// Recent sizes whose last end prefix is kept.
constexpr unsigned kSizeSlotBits = 5;

constexpr std::size_t kNowhere = std::numeric_limits<std::size_t>::max();

// The CRC taken on over fewer than kStride bytes, the fix-up of every candidate decided from
// prefixes. A pattern that repeats moves its prefixes a few bytes at a time, and for so few the
// table steps inline beat a call into the engine's vector kernel (the word 0x00100000 repeated:
// a third of the search's time was spent in calls that each took on four bytes).
constexpr std::size_t kInlineExtension = 16;

[[gnu::always_inline]] inline Crc32 ExtendShort(Crc32 crc, const std::byte* data,
                                                std::size_t length) {
  if (length > kInlineExtension) return ExtendCrc32(crc, data, length);
  return Crc32{crc32::ExtendPortableInline(static_cast<std::uint32_t>(crc), data, length)};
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
    return ExtendShort(stored, image_ + index * kStride, position - index * kStride);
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

  // Filters the offsets [first, end) that are multiples of `alignment`, checks the header rules
  // that need no more than their first eight bytes on those that pass, and asks for their
  // trailers; then decides the candidates of the chunk filtered before. False once the sink has
  // ended the scan.
  bool ScanChunk(std::size_t first, std::size_t end, std::size_t alignment) {
    Kept& filtered = kept_[filtered_ % kept_.size()];
    filtered.first = first;
    std::uint16_t* distances = filtered.distances.data();
    std::size_t passed = 0;
    if (alignment == 1) {
      passed = filter_(image_, length_, first, end, distances);
    } else {
      passed = KeepWhereSizeMayFit(reinterpret_cast<const unsigned char*>(image_), first,
                                   (first + alignment - 1) / alignment * alignment, end, alignment,
                                   TopByteLimit(length_, first), distances, 0);
    }
    // Without a branch on the bytes, which random bytes would mispredict: every offset asks for a
    // line, its trailer's or its own.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < passed; ++i) {
      const std::size_t offset = first + distances[i];
      const std::byte* block = image_ + offset;
      const SizeAndType fields = ReadSizeAndType(block);
      const bool fits =
          fields.size >= kMinimalSize && fields.size <= length_ - offset && fields.type != 0;
      __builtin_prefetch(block + (fits ? fields.size - kTrailerLength : 0));
      distances[kept] = distances[i];
      kept += fits ? 1 : 0;
    }
    filtered.count = kept;
    ++filtered_;
    return filtered_ <= kChunksAhead ||
           DecideKept(kept_[(filtered_ - kChunksAhead - 1) % kept_.size()]);
  }

  // Decides the candidates of the chunks filtered last; false once the sink has ended the scan.
  bool Finish() {
    for (std::size_t chunk = filtered_ > kChunksAhead ? filtered_ - kChunksAhead : 0;
         chunk < filtered_; ++chunk) {
      if (!DecideKept(kept_[chunk % kept_.size()])) return false;
    }
    return true;
  }

 private:
  // The offsets of a chunk whose first eight bytes keep the header rules, as distances from the
  // chunk's first offset.
  struct Kept {
    std::array<std::uint16_t, kChunk> distances;
    std::size_t first = 0;
    std::size_t count = 0;
  };

  bool DecideKept(Kept& kept) {
    for (std::size_t i = 0; i < kept.count; ++i) {
      const std::size_t offset = kept.first + kept.distances[i];
      const std::byte* block = image_ + offset;
      const SizeAndType fields = ReadSizeAndType(block);
      if (BlockSize(block + fields.size - kTrailerLength) != fields.size) continue;
      if (HeaderDefect(block, fields) != Defect::kNone) continue;
      if (!Decide({offset, fields.size})) continue;
      ++found_;
      if (!sink_(context_, {offset, fields.size})) return false;
    }
    kept.count = 0;
    return true;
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
      prefix.crc = ExtendShort(prefix.crc, image_ + prefix.position, position - prefix.position);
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
  HeaderFilter filter_ = ProcessorHeaderFilter();
  std::array<Kept, kChunksAhead + 1> kept_{};
  std::size_t filtered_ = 0;  // chunks filtered; chunk n is kept_[n % kept_.size()]
};

}  // namespace

std::size_t ScanForBlocks(const std::byte* image, std::size_t length, ScanScope scope,
                          FoundBlockSink sink, void* context, ScanTuning tuning) {
  if (image == nullptr || length < kMinimalSize) return 0;
  const std::size_t alignment = std::max<std::size_t>(scope.alignment, 1);
  auto scanner = std::make_unique<Scanner>(image, length, sink, context, tuning);
  const std::size_t offsets = std::min(length - kMinimalSize + 1, scope.starts);
  bool going = true;
  for (std::size_t first = 0; going && first < offsets; first += kChunk) {
    going = scanner->ScanChunk(first, first + std::min(kChunk, offsets - first), alignment);
  }
  if (going) scanner->Finish();
  return scanner->found();
}

}  // namespace kyv::schema
