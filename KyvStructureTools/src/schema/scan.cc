#include "schema/scan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <memory>
#include <vector>

#include "crc32/combine.h"
#include "crc32/crc32.h"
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
// Offsets are filtered in chunks of this many. Where most trailers match, a chunk's trailers are
// asked for as it is filtered and compared once the next chunk is filtered, by when they have
// arrived from memory.
constexpr std::size_t kChunk = 16384;
static_assert(kChunk <= kFilterRun);

// Where most trailers do not repeat their size (random bytes), each trailer read is a miss in the
// cache, and on 4 KiB pages a walk of the page tables too. Their candidates are then gathered in a
// batch (over at most kBatchOffsets offsets) and their trailers read in order of where they lie:
// counted into kBuckets spans of the image and read one span after the other, so that
// neighbouring reads share page table lines and pages. The trailer check only filters: the
// candidates that pass are decided afterwards in order of offset.
constexpr std::size_t kBatchOffsets = std::size_t{1} << 30;
constexpr unsigned kBucketBits = 10;
constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
// A bucket spans at least a page.
constexpr unsigned kLeastBucketShift = 12;
// Trailers are asked for this many reads before they are compared.
constexpr std::size_t kReadAhead = 32;
// Batches are taken while fewer than one trailer read in kMatchesForPrefetch matches, judged on
// chunks or batches that read at least kReadsToJudge trailers: where most match (a pattern that
// repeats), the reads follow the pattern through memory, and reading them as they are filtered
// costs less than ordering them.
constexpr std::uint64_t kMatchesForPrefetch = 4;
constexpr std::uint64_t kReadsToJudge = 128;
static_assert(kBatchOffsets < (std::size_t{1} << 31), "a batch's offsets fit 31 bits");

constexpr std::size_t kNowhere = std::numeric_limits<std::size_t>::max();

// The CRC taken on over fewer than kStride bytes, the fix-up of every candidate decided from
// prefixes. A pattern that repeats moves its prefixes a few bytes at a time, and for so few bytes
// table steps inline cost less than a call into the engine's vector kernel (the benchmark's
// repeated-word images measure it). The tables come from the engine itself: byte b shifted out
// of a register of zero is the complement of the CRC of b from a CRC of all ones.
constexpr std::size_t kInlineExtension = 16;

struct ShortCrcTables {
  // Table k: the register after byte b is followed by k zero bytes.
  std::array<std::array<std::uint32_t, 256>, 4> byteThenZeros;
};

const ShortCrcTables& MakeShortCrcTables() {
  static const ShortCrcTables tables = [] {
    ShortCrcTables made{};
    for (unsigned b = 0; b < 256; ++b) {
      const std::byte byte{static_cast<unsigned char>(b)};
      made.byteThenZeros[0][b] =
          ~static_cast<std::uint32_t>(ExtendCrc32(Crc32{0xFFFFFFFF}, &byte, 1));
    }
    for (std::size_t k = 1; k < made.byteThenZeros.size(); ++k) {
      for (unsigned b = 0; b < 256; ++b) {
        const std::uint32_t previous = made.byteThenZeros[k - 1][b];
        made.byteThenZeros[k][b] = (previous >> 8) ^ made.byteThenZeros[0][previous & 0xFF];
      }
    }
    return made;
  }();
  return tables;
}

[[gnu::always_inline]] inline Crc32 ExtendShort(const ShortCrcTables& tables, Crc32 crc,
                                                const std::byte* data, std::size_t length) {
  if (length > kInlineExtension) return ExtendCrc32(crc, data, length);
  const auto& t = tables.byteThenZeros;
  std::uint32_t r = ~static_cast<std::uint32_t>(crc);
  for (; length >= 4; data += 4, length -= 4) {
    r ^= common::LoadLittleEndian32(data);
    r = t[3][r & 0xFF] ^ t[2][(r >> 8) & 0xFF] ^ t[1][(r >> 16) & 0xFF] ^ t[0][r >> 24];
  }
  for (; length > 0; ++data, --length) {
    r = (r >> 8) ^ t[0][(r ^ std::to_integer<std::uint32_t>(*data)) & 0xFF];
  }
  return Crc32{~r};
}

// A prefix CRC: the CRC of the image's first `position` bytes.
struct Prefix {
  std::size_t position = kNowhere;
  Crc32 crc{};
};

// The stored prefix CRCs, computed as far as a request needs and released behind the earliest
// position any later request can ask for. They live in pages of kPageEntries, kept in a ring: the
// memory is the span's entries rounded up to whole pages, one spare page, and the ring's pointers.
class StoredPrefixes {
 public:
  static constexpr std::size_t kPageEntries = 4096;

  StoredPrefixes(const std::byte* image, ScanWork& work) : image_(image), work_(work) {
    AppendPage();
    Entry(0) = kCrc32OfNothing;
  }

  // The CRC of the first `position` bytes; no later request asks for less than `earliest`.
  Crc32 At(const ShortCrcTables& tables, std::size_t position, std::size_t earliest) {
    const std::size_t index = position / kStride;
    const Crc32 stored = Stored(index, earliest / kStride);
    const std::size_t extension = position - index * kStride;
    work_.crcBytes += extension;
    return ExtendShort(tables, stored, image_ + index * kStride, extension);
  }

 private:
  Crc32 Stored(std::size_t index, std::size_t earliestIndex) {
    if (lastIndex_ < earliestIndex) {
      // Nothing stored is needed again: one long CRC up to the earliest prefix, nothing kept.
      const std::size_t bytes = (earliestIndex - lastIndex_) * kStride;
      work_.crcBytes += bytes;
      const Crc32 crc = ExtendCrc32(Entry(lastIndex_), image_ + lastIndex_ * kStride, bytes);
      ReleaseBefore(lastIndex_ / kPageEntries + 1);
      firstPage_ = earliestIndex / kPageEntries;
      AppendPage();
      firstIndex_ = lastIndex_ = earliestIndex;
      Entry(lastIndex_) = crc;
    } else if (firstIndex_ < earliestIndex) {
      firstIndex_ = earliestIndex;
      ReleaseBefore(firstIndex_ / kPageEntries);
    }
    while (lastIndex_ < index) {
      const Crc32 crc = Entry(lastIndex_);
      work_.crcBytes += kStride;
      const Crc32 next = ExtendCrc32(crc, image_ + lastIndex_ * kStride, kStride);
      ++lastIndex_;
      if (lastIndex_ % kPageEntries == 0) AppendPage();
      Entry(lastIndex_) = next;
    }
    return Entry(index);
  }

  Crc32& Entry(std::size_t index) {
    const std::size_t page = index / kPageEntries - firstPage_;
    return ring_[(head_ + page) & (ring_.size() - 1)][index % kPageEntries];
  }

  // Adds the page after the last one, from the spare when there is one.
  void AppendPage() {
    if (pages_ == ring_.size()) {
      // A ring of twice the room, its pages in order from the first.
      std::vector<std::unique_ptr<Crc32[]>> larger(std::max<std::size_t>(2 * ring_.size(), 2));
      for (std::size_t i = 0; i < pages_; ++i) {
        larger[i] = std::move(ring_[(head_ + i) & (ring_.size() - 1)]);
      }
      ring_ = std::move(larger);
      head_ = 0;
    }
    auto& slot = ring_[(head_ + pages_) & (ring_.size() - 1)];
    slot = spare_ != nullptr ? std::move(spare_) : std::make_unique<Crc32[]>(kPageEntries);
    ++pages_;
  }

  // Drops the pages before page number `page`, keeping one as the spare.
  void ReleaseBefore(std::size_t page) {
    while (pages_ > 0 && firstPage_ < page) {
      auto& first = ring_[head_];
      if (spare_ == nullptr) {
        spare_ = std::move(first);
      } else {
        first.reset();
      }
      head_ = (head_ + 1) & (ring_.size() - 1);
      --pages_;
      ++firstPage_;
    }
  }

  const std::byte* image_;
  ScanWork& work_;
  // ring_[(head_ + i) % size]: page number firstPage_ + i, for the pages_ pages in use; a page
  // holds the prefix CRCs at the positions (page number * kPageEntries + j) * kStride.
  std::vector<std::unique_ptr<Crc32[]>> ring_;
  std::unique_ptr<Crc32[]> spare_;
  std::size_t head_ = 0;
  std::size_t pages_ = 0;
  std::size_t firstPage_ = 0;
  // The entries stored: from firstIndex_ to lastIndex_.
  std::size_t firstIndex_ = 0;
  std::size_t lastIndex_ = 0;
};

// A size's candidates before its factor gets a table.
constexpr std::uint32_t kUsesBeforeTable = 512;

// Recent block sizes, each with its factor and the prefix at the end of its last candidate: the
// candidates of a repeating pattern take each size in turn. Any slot holds any size (the least
// recently used gives way), so that sizes never crowd one slot while fewer than kSizeSlots
// recur; a hint per hash of the size finds the slot in one compare.
constexpr std::size_t kSizeSlots = 64;
constexpr unsigned kHintBits = 8;

// Fibonacci hashing: multiplying by 2^32 / phi, phi the golden ratio, spreads sizes that differ
// in a few bits over the whole word, whose top bits pick the hint. The ratio of consecutive
// Fibonacci numbers tends to 1 / phi: F(46) / F(47) is exact far past 32 bits.
constexpr std::uint32_t GoldenMultiplier() {
  std::uint64_t previous = 0, current = 1;
  for (int n = 1; n < 47; ++n) {
    const std::uint64_t next = previous + current;
    previous = current;
    current = next;
  }
  return static_cast<std::uint32_t>((previous << 32) / current);
}
static_assert(GoldenMultiplier() % 2 == 1, "an odd multiplier keeps every bit of the size");

// A slot's size is kept apart (Scanner::slotSizes_), where one loop compares them all.
struct SizeSlot {
  CrcShift shift{};
  Prefix end;
  std::uint32_t uses = 0;
  bool tabled = false;
  std::uint64_t lastUse = 0;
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
        shortCrc_(MakeShortCrcTables()),
        // A candidate for every ScanTuning::batchImageBytes of the image (at least a chunk's worth,
        // at most ScanTuning::trailerBatch): random sizes put their trailers anywhere in the
        // image, so that a batch of a candidate a page reads about one trailer a page, and
        // neighbouring reads share the lines of the page tables (the random rows of
        // bench/scan_benchmark.cc on 4 KiB pages).
        batchCapacity_(std::clamp(length / std::max<std::size_t>(1, tuning.batchImageBytes), kChunk,
                                  std::max(kChunk, tuning.trailerBatch))),
        stored_(image, work_) {}

  std::size_t found() const { return found_; }
  const ScanWork& work() const { return work_; }

  // Filters the offsets [first, end) that are multiples of `alignment`, checks the header rules
  // that need no more than their first eight bytes on those that pass, and reads their trailers:
  // asked for now and compared one chunk later, or gathered into a batch read in order of where
  // they lie. Decides the candidates whose trailer matches, in order of offset. False once the
  // sink has ended the scan.
  bool ScanChunk(std::size_t first, std::size_t end, std::size_t alignment) {
    if (batching_ != wantBatches_) {
      // The candidates already gathered are decided first, so that the order of offsets holds.
      if (!(batching_ ? DecideBatch() : DecideBothPending())) return false;
      batching_ = wantBatches_;
      if (batching_ && batch_.rel == nullptr) batch_.Allocate(batchCapacity_);
    }
    if (batching_ &&
        (batch_.count + kChunk > batchCapacity_ || end - batch_.first > kBatchOffsets)) {
      if (!DecideBatch()) return false;
    }
    Kept& filtered = kept_[next_];
    filtered.first = first;
    std::uint16_t* distances = filtered.distances.data();
    std::size_t passed = 0;
    if (alignment == 1) {
      passed = filter_(image_, length_, first, end, distances);
    } else {
      // The first multiple of `alignment` from `first`, found without a sum that could wrap.
      const std::size_t remainder = first % alignment;
      const std::size_t skip = remainder == 0 ? 0 : alignment - remainder;
      if (skip < end - first) {
        passed =
            KeepWhereSizeMayFit(reinterpret_cast<const unsigned char*>(image_), first, first + skip,
                                end, alignment, TopByteLimit(length_, first), distances, 0);
      }
    }
    if (batching_) {
      if (batch_.count == 0) batch_.first = first;
      Gather(first, distances, passed);
      return true;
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
    next_ ^= 1;
    return DecidePending();
  }

  // Decides the candidates gathered last; false once the sink has ended the scan.
  bool Finish() { return batching_ ? DecideBatch() : DecideBothPending(); }

 private:
  // The offsets of a chunk whose first eight bytes keep the header rules, as distances from the
  // chunk's first offset.
  struct Kept {
    std::array<std::uint16_t, kChunk> distances;
    std::size_t first = 0;
    std::size_t count = 0;
  };

  // A trailer to read: the low 32 bits of its position from the batch's first offset, and the
  // size it must repeat.
  struct Trailer {
    std::uint32_t low;
    std::uint32_t size;
  };

  // Candidates in order of offset, and their trailers in order of position.
  struct Batch {
    // Each candidate's offset less `first`, and its size; once the trailers are read, `rel`
    // holds the offsets whose trailer matched.
    std::unique_ptr<std::uint32_t[]> rel;
    std::unique_ptr<std::uint32_t[]> size;
    // The candidates' trailers, placed bucket by bucket in order of where they lie.
    std::unique_ptr<Trailer[]> byTrailer;
    std::unique_ptr<std::uint32_t[]> buckets;
    std::size_t first = 0;
    std::size_t count = 0;

    void Allocate(std::size_t capacity) {
      rel = std::make_unique<std::uint32_t[]>(capacity);
      size = std::make_unique<std::uint32_t[]>(capacity);
      byTrailer = std::make_unique<Trailer[]>(capacity);
      buckets = std::make_unique<std::uint32_t[]>(kBuckets + 1);
    }
  };

  // Adds the offsets that pass the filter and whose size fits to the batch, without a branch on
  // the bytes.
  void Gather(std::size_t first, const std::uint16_t* distances, std::size_t passed) {
    std::uint32_t* rel = batch_.rel.get();
    std::uint32_t* size = batch_.size.get();
    std::size_t count = batch_.count;
    const auto base = static_cast<std::uint32_t>(first - batch_.first);
    for (std::size_t i = 0; i < passed; ++i) {
      const std::size_t offset = first + distances[i];
      const SizeAndType fields = ReadSizeAndType(image_ + offset);
      const bool fits =
          fields.size >= kMinimalSize && fields.size <= length_ - offset && fields.type != 0;
      rel[count] = base + distances[i];
      size[count] = fields.size;
      count += fits ? 1 : 0;
    }
    batch_.count = count;
  }

  // Reads the batch's trailers in order of where they lie, then decides those that match in
  // order of offset; false once the sink has ended the scan.
  bool DecideBatch() {
    const std::size_t count = batch_.count;
    batch_.count = 0;
    if (count == 0) return true;
    std::uint32_t* rel = batch_.rel.get();
    const std::uint32_t* size = batch_.size.get();
    Trailer* byTrailer = batch_.byTrailer.get();
    std::uint32_t* buckets = batch_.buckets.get();
    const std::size_t first = batch_.first;
    work_.trailerReads += count;
    ++work_.trailerBatches;
    work_.batchedTrailerReads += count;
    // Trailers lie at positions from `first` on, below first + rel + 2^32 and below the end.
    const std::uint64_t span =
        std::min<std::uint64_t>(length_ - first, std::uint64_t{rel[count - 1]} + (1ull << 32));
    unsigned shift = kLeastBucketShift;
    while ((span - 1) >> shift >= kBuckets) ++shift;
    // The work counter's own spans, a 1024th of the batch's span, found apart from the buckets'.
    const auto counted = static_cast<unsigned>(
        std::max(static_cast<int>(kLeastBucketShift),
                 static_cast<int>(std::bit_width(span - 1)) - static_cast<int>(kBucketBits)));
    std::fill(buckets, buckets + kBuckets + 1, 0);
    for (std::size_t i = 0; i < count; ++i) {
      ++buckets[((std::uint64_t{rel[i]} + size[i] - kTrailerLength) >> shift) + 1];
    }
    for (std::size_t b = 0; b < kBuckets; ++b) buckets[b + 1] += buckets[b];
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t position = std::uint64_t{rel[i]} + size[i] - kTrailerLength;
      byTrailer[buckets[position >> shift]++] = {static_cast<std::uint32_t>(position), size[i]};
    }
    // buckets[b] is now where bucket b + 1 begins. A position is its bucket's base plus its low
    // 32 bits less the base's, as a bucket spans at most 2^32 bytes.
    const std::byte* candidates = image_ + first;
    std::size_t matches = 0;
    std::size_t j = 0;
    std::uint64_t lastPosition = 0;
    // The prefetches stay inside the image: one ahead in a later bucket may be placed wrong.
    const std::uint64_t lastTrailer = length_ - first - kTrailerLength;
    for (std::size_t b = 0; b < kBuckets && j < count; ++b) {
      const std::uint64_t base = std::uint64_t{b} << shift;
      for (const std::size_t end = buckets[b]; j < end; ++j) {
        if (j + kReadAhead < count) {
          const Trailer& ahead = byTrailer[j + kReadAhead];
          __builtin_prefetch(
              candidates +
              std::min(lastTrailer, base + (ahead.low - static_cast<std::uint32_t>(base))));
        }
        const Trailer trailer = byTrailer[j];
        const std::uint64_t position = base + (trailer.low - static_cast<std::uint32_t>(base));
        work_.trailerSeeksBack += (position >> counted) < (lastPosition >> counted) ? 1u : 0u;
        lastPosition = position;
        // The matches replace the offsets, which are read no more.
        rel[matches] = static_cast<std::uint32_t>(position + kTrailerLength - trailer.size);
        matches += BlockSize(candidates + position) == trailer.size ? 1u : 0u;
      }
    }
    Judge(count, matches);
    std::sort(rel, rel + matches);
    for (std::size_t m = 0; m < matches; ++m) {
      if (!DecideMatched(first + rel[m])) return false;
    }
    return true;
  }

  // Decides the chunk filtered before the last one; false once the sink has ended the scan.
  bool DecidePending() {
    Kept& kept = kept_[next_];
    const std::size_t count = kept.count;
    kept.count = 0;
    work_.trailerReads += count;
    std::uint64_t matches = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t offset = kept.first + kept.distances[i];
      const std::byte* block = image_ + offset;
      const std::uint32_t size = BlockSize(block);
      if (BlockSize(block + size - kTrailerLength) != size) continue;
      ++matches;
      if (!DecideMatched(offset)) return false;
    }
    Judge(count, matches);
    return true;
  }

  // Decides the chunks filtered and not yet decided, the older first.
  bool DecideBothPending() {
    if (!DecidePending()) return false;
    next_ ^= 1;
    return DecidePending();
  }

  // Chooses how the next trailers are read, from how many of the last ones matched.
  void Judge(std::uint64_t reads, std::uint64_t matches) {
    if (reads >= kReadsToJudge) wantBatches_ = matches * kMatchesForPrefetch < reads;
  }

  // Decides a candidate whose trailer repeats its size; false once the sink has ended the scan.
  [[gnu::always_inline]] bool DecideMatched(std::size_t offset) {
    const std::byte* block = image_ + offset;
    const SizeAndType fields = ReadSizeAndType(block);
    if (HeaderDefect(block, fields) != Defect::kNone) return true;
    if (!Decide({offset, fields.size})) return true;
    ++found_;
    return sink_(context_, {offset, fields.size});
  }

  bool DirectlyHasResidue(const std::byte* block, std::uint32_t size) {
    work_.crcBytes += size;
    return HasCrcResidue(block, size);
  }

  // Whether the candidate's bytes end in their own CRC.
  bool Decide(FoundBlock candidate) {
    ++work_.candidates;
    const std::byte* block = image_ + candidate.offset;
    if (candidate.size <= tuning_.directLength) return DirectlyHasResidue(block, candidate.size);
    if (directBytes_ + candidate.size <=
        tuning_.directBudgetBase + tuning_.directBudgetPerOffset * candidate.offset) {
      directBytes_ += candidate.size;
      return DirectlyHasResidue(block, candidate.size);
    }
    const std::size_t endPosition = candidate.offset + candidate.size;
    const Crc32 before = Advance(start_, candidate.offset, candidate.offset);
    const std::size_t index = SlotFor(candidate.size);
    SizeSlot& slot = slots_[index];
    const Crc32 after = Advance(slot.end, endPosition, candidate.offset);
    ++work_.multiplications;
    if (slot.tabled) return tables_[index].CrcBetween(before, after) == kCrcResidue;
    if (++slot.uses == kUsesBeforeTable) {
      tables_[index].Fill(slot.shift);
      work_.multiplications += 32;
      slot.tabled = true;
    }
    return CrcBetween(before, after, slot.shift) == kCrcResidue;
  }

  // The slot that holds `size`, or kSizeSlots: a loop without a branch on the sizes, which the
  // compiler turns into vector compares.
  std::size_t FindSlot(std::uint32_t size) const {
    std::size_t index = kSizeSlots;
    for (std::size_t i = 0; i < kSizeSlots; ++i) {
      if (slotSizes_[i] == size) index = i;
    }
    return index;
  }

  // The slot that holds `size`, given to it now if none does.
  std::size_t SlotFor(std::uint32_t size) {
    std::uint8_t& hint = hints_[(size * GoldenMultiplier()) >> (32 - kHintBits)];
    std::size_t index = hint;
    if (slotSizes_[index] != size) {
      index = FindSlot(size);
      if (index == kSizeSlots) {
        index = 0;
        for (std::size_t i = 1; i < kSizeSlots; ++i) {
          if (slots_[i].lastUse < slots_[index].lastUse) index = i;
        }
        // ShiftPast multiplies the factors of the size's four bytes.
        work_.multiplications += 3;
        slots_[index] = {ShiftPast(size), {}, 0, false, 0};
        slotSizes_[index] = size;
      }
      hint = static_cast<std::uint8_t>(index);
    }
    slots_[index].lastUse = ++uses_;
    return index;
  }

  // The prefix CRC at `position`, from `prefix` when it lies a little before, else from the
  // stored prefixes; `prefix` moves there.
  Crc32 Advance(Prefix& prefix, std::size_t position, std::size_t earliest) {
    if (prefix.position <= position && position - prefix.position < kStride) {
      const std::size_t extension = position - prefix.position;
      work_.crcBytes += extension;
      prefix.crc = ExtendShort(shortCrc_, prefix.crc, image_ + prefix.position, extension);
    } else {
      prefix.crc = stored_.At(shortCrc_, position, earliest);
    }
    prefix.position = position;
    return prefix.crc;
  }

  const std::byte* image_;
  std::size_t length_;
  FoundBlockSink sink_;
  void* context_;
  ScanTuning tuning_;
  const ShortCrcTables& shortCrc_;
  std::size_t batchCapacity_;
  ScanWork work_;
  std::size_t found_ = 0;
  std::uint64_t directBytes_ = 0;
  StoredPrefixes stored_;
  Prefix start_;
  std::array<SizeSlot, kSizeSlots> slots_{};
  std::array<std::uint32_t, kSizeSlots> slotSizes_{};  // 0: a slot not yet given
  std::array<std::uint8_t, std::size_t{1} << kHintBits> hints_{};
  std::uint64_t uses_ = 0;
  std::array<ShiftTable, kSizeSlots> tables_{};
  HeaderFilter filter_ = ProcessorHeaderFilter();
  // Read one chunk later: the chunk filtered last is kept_[next_ ^ 1], the one before kept_[next_].
  std::array<Kept, 2> kept_{};
  std::size_t next_ = 0;
  Batch batch_;
  bool batching_ = false;
  bool wantBatches_ = false;
};

}  // namespace

std::size_t ScanForBlocks(const std::byte* image, std::size_t length, ScanScope scope,
                          FoundBlockSink sink, void* context, ScanTuning tuning) {
  if (tuning.work != nullptr) *tuning.work = {};
  if (image == nullptr || length < kMinimalSize) return 0;
  const std::size_t alignment = std::max<std::size_t>(scope.alignment, 1);
  auto scanner = std::make_unique<Scanner>(image, length, sink, context, tuning);
  const std::size_t offsets = std::min(length - kMinimalSize + 1, scope.starts);
  bool going = true;
  for (std::size_t first = 0; going && first < offsets;) {
    const std::size_t run = std::min(kChunk, offsets - first);
    going = scanner->ScanChunk(first, first + run, alignment);
    first += run;
  }
  if (going) scanner->Finish();
  if (tuning.work != nullptr) *tuning.work = scanner->work();
  return scanner->found();
}

}  // namespace kyv::schema
