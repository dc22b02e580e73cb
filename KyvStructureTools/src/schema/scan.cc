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
// A batch's pool is kept in about this many blocks, of at least kLeastBlockEntries entries.
constexpr std::size_t kBlocksPerBatch = 8192;
constexpr std::size_t kLeastBlockEntries = 16;
constexpr std::size_t kLargestBlockEntries = 4096;
// Trailers are asked for this many reads before they are read: a batch's reads miss the caches,
// and a loop that reads nothing else keeps this many in flight (the random rows of
// bench/scan_benchmark.cc on 4 KiB pages).
constexpr std::size_t kReadAhead = 64;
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
  // Table k: the register after byte b is followed by k zero bytes. Eight tables take eight bytes
  // a step, and any fewer one step: a prefix moved a few bytes costs a chain of one or two steps.
  std::array<std::array<std::uint32_t, 256>, 8> byteThenZeros;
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
  for (; length >= 8; data += 8, length -= 8) {
    const std::uint32_t low = r ^ common::LoadLittleEndian32(data);
    const std::uint32_t high = common::LoadLittleEndian32(data + 4);
    r = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
        t[3][high & 0xFF] ^ t[2][(high >> 8) & 0xFF] ^ t[1][(high >> 16) & 0xFF] ^ t[0][high >> 24];
  }
  if (length >= 4) {
    r ^= common::LoadLittleEndian32(data);
    r = t[3][r & 0xFF] ^ t[2][(r >> 8) & 0xFF] ^ t[1][(r >> 16) & 0xFF] ^ t[0][r >> 24];
    data += 4;
    length -= 4;
  }
  // The last one to three bytes in one step: each byte, moved past those after it.
  const auto byte = [data](std::size_t i) { return std::to_integer<std::uint32_t>(data[i]); };
  switch (length) {
    case 3:
      r ^= byte(0) | byte(1) << 8 | byte(2) << 16;
      r = (r >> 24) ^ t[2][r & 0xFF] ^ t[1][(r >> 8) & 0xFF] ^ t[0][(r >> 16) & 0xFF];
      break;
    case 2:
      r ^= byte(0) | byte(1) << 8;
      r = (r >> 16) ^ t[1][r & 0xFF] ^ t[0][(r >> 8) & 0xFF];
      break;
    case 1:
      r = (r >> 8) ^ t[0][(r ^ byte(0)) & 0xFF];
      break;
    default:
      break;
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

// A slot's size and its last use are kept apart (Scanner::slotSizes_ and lastUses_), where one
// loop compares them all.
struct SizeSlot {
  CrcShift shift{};
  Prefix end;
  std::uint32_t uses = 0;
  bool tabled = false;
};

// Use numbers stay below this, so that they compare as signed 32-bit lanes; on reaching it they
// are renumbered by rank, in the same order.
constexpr std::int32_t kUseNumbers = std::int32_t{1} << 30;

class Scanner {
 public:
  Scanner(const std::byte* image, std::size_t length, std::size_t alignment, FoundBlockSink sink,
          void* context, ScanTuning tuning)
      : image_(image),
        length_(length),
        alignment_(alignment),
        sink_(sink),
        context_(context),
        tuning_(tuning),
        shortCrc_(MakeShortCrcTables()),
        // A candidate for every ScanTuning::batchImageBytes of the image (at least a chunk's worth,
        // at most ScanTuning::trailerBatch): random sizes put their trailers anywhere in the
        // image, so that a batch reads a few trailers a page, and neighbouring reads share pages
        // and the lines of the page tables (the random rows of bench/scan_benchmark.cc on 4 KiB
        // pages).
        batchCapacity_(std::clamp(length / std::max<std::size_t>(1, tuning.batchImageBytes), kChunk,
                                  std::max(kChunk, tuning.trailerBatch))),
        stored_(image, work_) {}

  std::size_t found() const { return found_; }
  const ScanWork& work() const { return work_; }

  // Filters the offsets [first, end) that are multiples of the alignment, checks the header rules
  // that need no more than their first eight bytes on those that pass, and reads their trailers:
  // asked for now and compared one chunk later, or gathered into a batch read in order of where
  // they lie. Decides the candidates whose trailer matches, in order of offset. False once the
  // sink has ended the scan.
  bool ScanChunk(std::size_t first, std::size_t end) {
    const std::size_t alignment = alignment_;
    if (batching_ != wantBatches_) {
      // The candidates already gathered are decided first, so that the order of offsets holds.
      if (!(batching_ ? DecideBatch() : DecideBothPending())) return false;
      batching_ = wantBatches_;
      if (batching_ && batch_.pool == nullptr) batch_.Allocate(batchCapacity_);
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
      if (batch_.count == 0) batch_.Begin(first, length_);
      Gather(first, end, distances, passed);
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

  // Candidates gathered for their trailers: each trailer's position goes into the bucket of the
  // span where it lies, as it is filtered. A bucket is a chain of blocks taken from one pool, so
  // that a batch costs 4 bytes a candidate and a partly filled block a bucket, and needs no pass
  // to count or to place them. The candidate is not kept: the word at its trailer's position
  // names the only offset whose size it can repeat.
  struct Batch {
    // A block of the pool once read: where its entries are, how many, and its bucket.
    struct Run {
      std::uint32_t* entries;
      std::uint32_t count;
      std::uint32_t bucket;
    };

    std::unique_ptr<std::uint32_t[]> pool;
    std::unique_ptr<Run[]> runs;
    std::unique_ptr<std::uint32_t[]> blockBucket;
    // One block's trailer words.
    std::unique_ptr<std::uint32_t[]> words;
    std::array<std::uint32_t*, kBuckets> cursor{};
    std::array<std::uint32_t*, kBuckets> blockEnd{};
    std::array<std::uint32_t, kBuckets + 1> runsOfBucket{};
    std::size_t blockEntries = 0;
    std::size_t usedBlocks = 0;
    // The batch's offsets are [first, end); its trailers lie in buckets of 2^shift bytes from
    // `first` on.
    std::size_t first = 0;
    std::size_t end = 0;
    std::size_t count = 0;
    unsigned shift = kLeastBucketShift;

    // Room for `capacity` candidates in any buckets: a bucket's blocks are full but its last, and
    // a bucket may take a block that stays empty.
    void Allocate(std::size_t capacity) {
      blockEntries = std::clamp<std::size_t>(capacity / kBlocksPerBatch, kLeastBlockEntries,
                                             kLargestBlockEntries);
      const std::size_t blocks = (capacity + blockEntries - 1) / blockEntries + kBuckets + 1;
      pool = std::make_unique<std::uint32_t[]>(blocks * blockEntries);
      runs = std::make_unique<Run[]>(blocks);
      blockBucket = std::make_unique<std::uint32_t[]>(blocks);
      words = std::make_unique<std::uint32_t[]>(blockEntries);
    }

    // The bytes from a batch's first offset `from` in which its trailers lie: below
    // from + kBatchOffsets + 2^32 and below the image's end at `length`.
    static std::uint64_t TrailerSpan(std::size_t from, std::size_t length) {
      return std::min<std::uint64_t>(length - from, kBatchOffsets + (std::uint64_t{1} << 32));
    }

    // Starts a batch whose first offset is `from`, in an image of `length` bytes.
    void Begin(std::size_t from, std::size_t length) {
      first = end = from;
      count = 0;
      usedBlocks = 0;
      const std::uint64_t span = TrailerSpan(from, length);
      shift = std::max<unsigned>(kLeastBucketShift,
                                 static_cast<unsigned>(std::bit_width(span - 1)) - kBucketBits);
      cursor.fill(nullptr);
      blockEnd.fill(nullptr);
    }

    [[gnu::noinline]] void NewBlock(std::size_t bucket) {
      std::uint32_t* entries = pool.get() + usedBlocks * blockEntries;
      blockBucket[usedBlocks++] = static_cast<std::uint32_t>(bucket);
      cursor[bucket] = entries;
      blockEnd[bucket] = entries + blockEntries;
    }
  };

  // Adds the offsets that pass the filter and whose size fits to the batch, without a branch on
  // the bytes: an offset whose size does not fit writes an entry of its own bucket that the next
  // one overwrites.
  void Gather(std::size_t first, std::size_t end, const std::uint16_t* distances,
              std::size_t passed) {
    Batch& batch = batch_;
    const std::uint64_t base = first - batch.first;
    const unsigned shift = batch.shift;
    std::size_t count = batch.count;
    for (std::size_t i = 0; i < passed; ++i) {
      const std::size_t offset = first + distances[i];
      const SizeAndType fields = ReadSizeAndType(image_ + offset);
      const bool fits =
          fields.size >= kMinimalSize && fields.size <= length_ - offset && fields.type != 0;
      const std::uint64_t position =
          base + distances[i] + (fits ? fields.size - kTrailerLength : 0);
      const auto bucket = static_cast<std::size_t>(position >> shift);
      if (batch.cursor[bucket] == batch.blockEnd[bucket]) batch.NewBlock(bucket);
      *batch.cursor[bucket] =
          static_cast<std::uint32_t>(position - (std::uint64_t{bucket} << shift));
      batch.cursor[bucket] += fits ? 1 : 0;
      count += fits ? 1 : 0;
    }
    batch.count = count;
    batch.end = end;
  }

  // Reads the batch's trailers bucket after bucket, then decides the offsets they name in order
  // of offset; false once the sink has ended the scan.
  bool DecideBatch() {
    Batch& batch = batch_;
    const std::size_t count = batch.count;
    batch.count = 0;
    if (count == 0) return true;
    const std::size_t first = batch.first;
    const std::size_t offsets = batch.end - first;
    work_.trailerReads += count;
    ++work_.trailerBatches;
    work_.batchedTrailerReads += count;
    // The blocks in order of bucket, each bucket's in the order they were filled.
    std::uint32_t* const pool = batch.pool.get();
    Batch::Run* const runs = batch.runs.get();
    auto& runsOfBucket = batch.runsOfBucket;
    runsOfBucket.fill(0);
    for (std::size_t k = 0; k < batch.usedBlocks; ++k) ++runsOfBucket[batch.blockBucket[k] + 1];
    for (std::size_t b = 0; b < kBuckets; ++b) runsOfBucket[b + 1] += runsOfBucket[b];
    for (std::size_t k = 0; k < batch.usedBlocks; ++k) {
      const std::uint32_t bucket = batch.blockBucket[k];
      std::uint32_t* entries = pool + k * batch.blockEntries;
      const bool last = batch.blockEnd[bucket] == entries + batch.blockEntries;
      const auto filled = static_cast<std::uint32_t>(
          last ? batch.cursor[bucket] - entries : static_cast<std::ptrdiff_t>(batch.blockEntries));
      runs[runsOfBucket[bucket]++] = {entries, filled, bucket};
    }
    const std::size_t runCount = batch.usedBlocks;
    // The work counter's own spans, a 1024th of the batch's span, found apart from the buckets'.
    const std::uint64_t span = Batch::TrailerSpan(first, length_);
    const auto counted = static_cast<unsigned>(
        std::max(static_cast<int>(kLeastBucketShift),
                 static_cast<int>(std::bit_width(span - 1)) - static_cast<int>(kBucketBits)));
    const std::byte* candidates = image_ + first;
    const unsigned shift = batch.shift;
    // Each block's trailer words are read in a loop of their own, into `words`, each asked for
    // kReadAhead reads before (into the next block near a block's end), so that many reads are in
    // flight at once; a second loop compares them.
    std::uint32_t* const words = batch.words.get();
    std::uint64_t lastPosition = 0;
    if (runCount > 0) {
      const Batch::Run& run = runs[0];
      const std::byte* bucket = candidates + (std::uint64_t{run.bucket} << shift);
      for (std::uint32_t e = 0; e < std::min<std::uint32_t>(kReadAhead, run.count); ++e) {
        __builtin_prefetch(bucket + run.entries[e]);
      }
    }
    for (std::size_t k = 0; k < runCount; ++k) {
      Batch::Run& run = runs[k];
      const std::uint64_t base = std::uint64_t{run.bucket} << shift;
      const std::byte* bucket = candidates + base;
      std::uint32_t* entries = run.entries;
      const std::uint32_t reads = run.count;
      const Batch::Run* next = k + 1 < runCount ? &runs[k + 1] : nullptr;
      const std::byte* nextBucket =
          next != nullptr ? candidates + (std::uint64_t{next->bucket} << shift) : nullptr;
      for (std::uint32_t e = 0; e < reads; ++e) {
        const std::uint32_t ahead = e + kReadAhead;
        if (ahead < reads) {
          __builtin_prefetch(bucket + entries[ahead]);
        } else if (next != nullptr && ahead - reads < next->count) {
          __builtin_prefetch(nextBucket + next->entries[ahead - reads]);
        }
        words[e] = BlockSize(bucket + entries[e]);
      }
      std::uint32_t kept = 0;
      for (std::uint32_t e = 0; e < reads; ++e) {
        const std::uint64_t position = base + entries[e];
        work_.trailerSeeksBack += (position >> counted) < (lastPosition >> counted) ? 1u : 0u;
        lastPosition = position;
        // The offset whose size the trailer repeats, if any: kept in place of the entries read.
        const std::uint32_t size = words[e];
        const std::uint64_t offset = position + kTrailerLength - size;
        entries[kept] = static_cast<std::uint32_t>(offset);
        kept += size >= kMinimalSize && size % kAlignment == 0 && offset < offsets ? 1u : 0u;
      }
      run.count = kept;
    }
    // The offsets named, moved to the pool's start (a block's never lie after its own place).
    std::sort(runs, runs + runCount,
              [](const Batch::Run& a, const Batch::Run& b) { return a.entries < b.entries; });
    std::uint32_t* namedEnd = pool;
    for (std::size_t k = 0; k < runCount; ++k) {
      const std::uint32_t* from = runs[k].entries;
      if (from != namedEnd) std::copy(from, from + runs[k].count, namedEnd);
      namedEnd += runs[k].count;
    }
    // Two candidates can share a trailer position, and both name the offset its word gives.
    std::sort(pool, namedEnd);
    const auto named = static_cast<std::size_t>(std::unique(pool, namedEnd) - pool);
    // A named offset is a candidate of this batch whose trailer repeats its size.
    std::size_t matches = 0;
    for (std::size_t m = 0; m < named; ++m) {
      const std::size_t offset = first + pool[m];
      pool[matches] = pool[m];
      matches += IsGathered(offset) ? 1u : 0u;
    }
    Judge(count, matches);
    for (std::size_t m = 0; m < matches; ++m) {
      if (!DecideMatched(first + pool[m])) return false;
    }
    return true;
  }

  // Whether `offset`, of a batch's offsets, was gathered and its trailer repeats its size.
  bool IsGathered(std::size_t offset) const {
    if (offset % alignment_ != 0) return false;
    const SizeAndType fields = ReadSizeAndType(image_ + offset);
    if (fields.size < kMinimalSize || fields.size > length_ - offset || fields.type == 0) {
      return false;
    }
    return BlockSize(image_ + offset + fields.size - kTrailerLength) == fields.size;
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

  // The slot whose entry of `values` is `value`, or kSizeSlots: a value lies in one slot at most,
  // so the compares join with max and in any order, as vector compares do (a chain of selects
  // does not vectorize).
  template <typename T>
  static std::size_t SlotHolding(const std::array<T, kSizeSlots>& values, T value) {
    std::int32_t oneBased = 0;
    for (std::size_t i = 0; i < kSizeSlots; ++i) {
      oneBased = std::max(oneBased, values[i] == value ? static_cast<std::int32_t>(i + 1) : 0);
    }
    return oneBased == 0 ? kSizeSlots : static_cast<std::size_t>(oneBased - 1);
  }

  // The least recently used slot: a vector minimum, then the slot that holds it (use numbers are
  // distinct).
  std::size_t LeastRecentSlot() const {
    std::int32_t least = kUseNumbers;
    for (const std::int32_t use : lastUses_) least = std::min(least, use);
    return SlotHolding(lastUses_, least);
  }

  // Gives every slot its rank among the last uses as its use number, the order unchanged.
  void RenumberUses() {
    std::array<std::int32_t, kSizeSlots> sorted = lastUses_;
    std::sort(sorted.begin(), sorted.end());
    for (std::int32_t& use : lastUses_) {
      use = static_cast<std::int32_t>(std::lower_bound(sorted.begin(), sorted.end(), use) -
                                      sorted.begin());
    }
    nextUse_ = static_cast<std::int32_t>(kSizeSlots);
  }

  // The slot that holds `size`, given to it now if none does.
  std::size_t SlotFor(std::uint32_t size) {
    std::uint8_t& hint = hints_[(size * GoldenMultiplier()) >> (32 - kHintBits)];
    std::size_t index = hint;
    if (slotSizes_[index] != size) {
      index = SlotHolding(slotSizes_, size);
      if (index == kSizeSlots) {
        index = LeastRecentSlot();
        // ShiftPast multiplies the factors of the size's four bytes.
        work_.multiplications += 3;
        slots_[index] = {ShiftPast(size), {}, 0, false};
        slotSizes_[index] = size;
      }
      hint = static_cast<std::uint8_t>(index);
    }
    if (nextUse_ == kUseNumbers) RenumberUses();
    lastUses_[index] = nextUse_++;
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
  std::size_t alignment_;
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
  // Slot i's last use, distinct numbers that grow with each use; unused slots first, in order.
  std::array<std::int32_t, kSizeSlots> lastUses_ = [] {
    std::array<std::int32_t, kSizeSlots> uses{};
    for (std::size_t i = 0; i < kSizeSlots; ++i) uses[i] = static_cast<std::int32_t>(i);
    return uses;
  }();
  std::int32_t nextUse_ = static_cast<std::int32_t>(kSizeSlots);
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
  auto scanner = std::make_unique<Scanner>(image, length, alignment, sink, context, tuning);
  const std::size_t offsets = std::min(length - kMinimalSize + 1, scope.starts);
  bool going = true;
  for (std::size_t first = 0; going && first < offsets;) {
    const std::size_t run = std::min(kChunk, offsets - first);
    going = scanner->ScanChunk(first, first + run);
    first += run;
  }
  if (going) scanner->Finish();
  if (tuning.work != nullptr) *tuning.work = scanner->work();
  return scanner->found();
}

}  // namespace kyv::schema
