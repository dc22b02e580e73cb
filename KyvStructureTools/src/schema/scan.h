// Finding every valid block inside a larger image, at every offset, in time linear in the image
// whatever its bytes (docs/scan.md states the bounds; tests/schema/scan_test.cc counts the work).
//
// A candidate is an offset whose header keeps the header rules, whose size fits in the image, and
// whose trailer repeats the size, as in every block that sealing writes. The header filters come
// first (scan_filter.h) and read only the first bytes of each offset, so random bytes cost the
// filters and one trailer read for each offset that passes them. A candidate is then decided in
// one of two ways:
// - Directly, by the residue check over its bytes: always for a block of up to kDirectLength
//   bytes (256 by default), and for larger ones while the bytes checked directly stay within a
//   budget of twice the bytes scanned plus 1 MiB. A few large blocks cost one CRC pass over them.
// - From prefix CRCs: the CRC of the bytes from the image's start to the block's start and to its
//   end, and one multiplication by x^(8 size) mod P, give the block's CRC. Prefix CRCs are stored
//   every kStride bytes and completed by a CRC over fewer than kStride bytes; the last prefix
//   reached at the start and, for each of 64 recent sizes, at the end are kept too, so that the
//   candidates of a pattern that repeats each take a few bytes of CRC. Every candidate costs a
//   bounded time.
// The stored prefixes cover only the offsets between the current candidate's start and the
// farthest end that a candidate needed, in pages released behind the search: the scan's heap is
// at most a sixteenth of that span (which is at most the image and at most 4 GiB), plus 2 MiB and,
// for an image over 64 MiB, a 256th of it (at most 16 MiB), which hold the batches of trailers
// read in order of where they lie (scan.cc says when).
#ifndef KYV_SCHEMA_SCAN_H_
#define KYV_SCHEMA_SCAN_H_

#include <cstddef>
#include <cstdint>

namespace kyv::schema {

// A block found: where it begins in the image and the size it states.
struct FoundBlock {
  std::size_t offset;
  std::uint32_t size;
};

// Receives each block found, in order of offset; answers false to end the scan.
using FoundBlockSink = bool (*)(void* context, FoundBlock block);

// The work a scan did, counted as it goes, for the tests that hold the scan to linear time.
struct ScanWork {
  // Bytes through the CRC: direct residue checks, stored prefixes, and their short extensions.
  std::uint64_t crcBytes = 0;
  // Multiplications modulo the CRC polynomial: factors, combinations, and a table's 32.
  std::uint64_t multiplications = 0;
  // Trailer size copies read, one for each offset that passes the header filter and fits.
  std::uint64_t trailerReads = 0;
  // Batches of trailer reads taken in order of where the trailers lie, the reads in them, and the
  // reads whose trailer lies in a span (a 1024th of the batch's) before the previous read's.
  std::uint64_t trailerBatches = 0;
  std::uint64_t batchedTrailerReads = 0;
  std::uint64_t trailerSeeksBack = 0;
  // Offsets whose header and trailer copy hold, decided by their CRC.
  std::uint64_t candidates = 0;
};

// When candidates are decided directly; tests lower them all to send every candidate through the
// prefix CRCs, and may ask for the work done.
struct ScanTuning {
  // Every block up to this size.
  std::uint32_t directLength = 256;
  // Larger blocks while their bytes stay within this plus directBudgetPerOffset times the offset
  // scanned.
  std::uint64_t directBudgetBase = std::uint64_t{1} << 20;
  std::uint64_t directBudgetPerOffset = 2;
  // The candidates gathered, where most trailers do not match, before their trailers are read in
  // order of where they lie: one for every batchImageBytes of the image, at least one chunk of
  // offsets' worth (16384), at most trailerBatch (as many as 4 GiB gives). A candidate takes 4
  // bytes and a ninth more for the buckets' last blocks: a batch holds at most a 256th of the
  // image.
  std::size_t batchImageBytes = 1280;
  std::size_t trailerBatch = static_cast<std::size_t>((std::uint64_t{1} << 32) / 1280);
  // Receives the scan's work when it ends, unless null.
  ScanWork* work = nullptr;
};

// The offsets a scan looks at: those below `starts` that are multiples of `alignment` (0 counts as
// 1). A long image can be scanned in pieces, each with all the bytes after it.
struct ScanScope {
  std::size_t starts;
  std::size_t alignment;
};

// Reports every candidate in `scope` of the `length` bytes at `image` that keeps every block rule,
// and returns how many it reported (the one the sink answered false to included). Reads nothing
// outside those bytes, for any alignment and length. Throws std::bad_alloc, and whatever `sink`
// throws.
std::size_t ScanForBlocks(const std::byte* image, std::size_t length, ScanScope scope,
                          FoundBlockSink sink, void* context, ScanTuning tuning = {});

}  // namespace kyv::schema

#endif  // KYV_SCHEMA_SCAN_H_
