// Every kernel of the engine against zlib's crc32, through one typed contract; a kernel this CPU
// lacks is reported skipped. Buffers are allocated at exactly their length, so that the address
// sanitizer catches a read past the end, and placed against unreadable pages, so that any access
// outside the message faults in every build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "crc32/engine.h"
#include "support/guarded_pages.h"
#include "support/random_bytes.h"
#include "support/zlib_crc.h"

namespace kyv::crc32 {
namespace {

using kyv::testing::GuardedPages;
using kyv::testing::RandomBytes;
constexpr auto Zlib = kyv::testing::ZlibCrc32;

// `length` bytes at `offset` from a 64-byte boundary, copied from `source`, in an allocation
// that ends where they end.
class ExactBuffer {
 public:
  ExactBuffer(const std::byte* source, std::size_t length, std::size_t offset)
      : allocation_(static_cast<std::byte*>(::operator new(offset + length, kAlignment))),
        data_(allocation_.get() + offset) {
    if (length > 0) std::memcpy(data_, source, length);
  }
  const std::byte* data() const noexcept { return data_; }

 private:
  static constexpr std::align_val_t kAlignment{64};
  struct Delete {
    void operator()(std::byte* bytes) const noexcept { ::operator delete(bytes, kAlignment); }
  };
  std::unique_ptr<std::byte, Delete> allocation_;
  std::byte* data_;
};

template <KernelId id>
struct KernelIs {
  static constexpr KernelId kId = id;
};

template <typename T>
class Crc32KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kernels_ = KernelsFor(T::kId);
    if (kernels_ == nullptr) {
      GTEST_SKIP() << KernelName(T::kId)
                   << (KernelBuilt(T::kId) ? " is not available on this CPU" : " is not built");
    }
  }

  std::uint32_t Run(std::uint32_t crc, const std::byte* data, std::size_t length) const {
    return kernels_->extend(crc, data, length);
  }

  bool HasResidue(const std::byte* data, std::size_t length) const {
    return crc32::HasResidue(*kernels_, data, length);
  }

  ResidueCopy CopyFor(std::size_t length) const {
    return kernels_->residueCopies[ResidueCheckIndex(length)];
  }

  AheadCopy Ahead() const { return kernels_->aheadCopy; }

  FixedLengthCrc SealedBytesCrcFor(std::size_t blockSize) const {
    return kernels_->sealedBytesCrcs[ResidueCheckIndex(blockSize)];
  }

 private:
  const Kernels* kernels_ = nullptr;
};

// The kernel's own name, without the dash that test filters read as a negation.
struct KernelNames {
  template <typename T>
  static std::string GetName(int) {
    std::string name(KernelName(T::kId));
    std::erase(name, '-');
    return name;
  }
};

using Kernels = ::testing::Types<KernelIs<KernelId::kPortable>, KernelIs<KernelId::kPclmul>,
                                 KernelIs<KernelId::kVpclmul>, KernelIs<KernelId::kVpclmul512>,
                                 KernelIs<KernelId::kArmPmull>, KernelIs<KernelId::kArmCrc32>>;
TYPED_TEST_SUITE(Crc32KernelTest, Kernels, KernelNames);

TYPED_TEST(Crc32KernelTest, KnownValues) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint32_t start;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"check value", "123456789", 0, 0xCBF43926},
      {"nothing keeps the start value", "", 0x12345678, 0x12345678},
      {"32 zero bytes", std::string(32, '\0'), 0, 0x190A55AD},
      {"32 bytes of 0xFF", std::string(32, '\xFF'), 0, 0xFF6CAB0B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExactBuffer buffer(reinterpret_cast<const std::byte*>(c.bytes.data()), c.bytes.size(), 0);
    EXPECT_EQ(this->Run(c.start, buffer.data(), c.bytes.size()), c.expected);
  }
}

TYPED_TEST(Crc32KernelTest, MatchesZlibAtEveryLengthToFourKibAndEveryAlignment) {
  constexpr std::size_t kLongest = 4096;
  std::mt19937 random(2024);
  const std::vector<std::byte> bytes = RandomBytes(kLongest, random);
  // zlib's CRC of every prefix, each from the one before.
  std::vector<std::uint32_t> expected(kLongest + 1, 0);
  for (std::size_t length = 1; length <= kLongest; ++length) {
    expected[length] = Zlib(expected[length - 1], &bytes[length - 1], 1);
  }
  for (std::size_t offset = 0; offset < 64; ++offset) {
    for (std::size_t length = 0; length <= kLongest; ++length) {
      const ExactBuffer buffer(bytes.data(), length, offset);
      const std::uint32_t crc = this->Run(0, buffer.data(), length);
      if (crc != expected[length]) {
        FAIL() << "length " << length << ", offset " << offset << ": " << std::hex << crc
               << " instead of " << expected[length];
      }
    }
  }
}

TYPED_TEST(Crc32KernelTest, MatchesZlibOnLongMessagesInRandomPiecesFromRandomValues) {
  std::mt19937 random(77);
  const std::vector<std::byte> bytes = RandomBytes(1 << 20, random);
  for (int round = 0; round < 24; ++round) {
    // A third of the messages up to 1 MiB, the rest up to 64 KiB; pieces of 0 bytes to 64 KiB,
    // most of them small.
    const std::size_t length = random() % ((round % 3 == 0 ? (1u << 20) : (1u << 16)) + 1);
    const std::size_t offset = random() % 64;
    const auto start = static_cast<std::uint32_t>(random());
    SCOPED_TRACE("length " + std::to_string(length) + ", offset " + std::to_string(offset) +
                 ", start " + std::to_string(start));
    const ExactBuffer buffer(bytes.data() + bytes.size() - length, length, offset);
    std::uint32_t crc = start;
    for (std::size_t done = 0; done < length;) {
      const std::size_t piece =
          std::min<std::size_t>(random() % ((1u << (random() % 17)) + 1), length - done);
      crc = this->Run(crc, buffer.data() + done, piece);
      done += piece;
    }
    EXPECT_EQ(crc, Zlib(start, buffer.data(), length));
  }
}

// Every length with a residue check of its own and the lengths around them, sealed (the bytes
// followed by their CRC) and then with one bit flipped anywhere, at every alignment.
TYPED_TEST(Crc32KernelTest, ChecksTheResidueOfSealedMessagesAtEveryShortLengthAndAlignment) {
  constexpr std::size_t kLongest = kLongestResidueCheck + 64;
  std::mt19937 random(31);
  for (std::size_t length = 4; length <= kLongest; ++length) {
    std::vector<std::byte> sealed = RandomBytes(length, random);
    const std::uint32_t crc = Zlib(0, sealed.data(), length - 4);
    for (std::size_t i = 0; i < 4; ++i) sealed[length - 4 + i] = std::byte(crc >> (8 * i));
    std::vector<std::byte> damaged = sealed;
    damaged[random() % length] ^= std::byte{1} << (random() % 8);
    for (std::size_t offset = 0; offset < 64; ++offset) {
      const ExactBuffer good(sealed.data(), length, offset);
      const ExactBuffer bad(damaged.data(), length, offset);
      if (!this->HasResidue(good.data(), length) || this->HasResidue(bad.data(), length)) {
        FAIL() << "length " << length << ", offset " << offset;
      }
    }
  }
}

// The lengths without a check of their own, through the direct path's 4 KiB and the loop beyond
// it: every block size (a multiple of 8) and the lengths beside one, sealed and then with one bit
// flipped anywhere, at several alignments.
TYPED_TEST(Crc32KernelTest, ChecksTheResidueOfLongerSealedMessages) {
  std::mt19937 random(37);
  std::vector<std::size_t> lengths;
  for (std::size_t length = kLongestResidueCheck + 1; length <= 4096 + 128; ++length) {
    if (length % 8 == 0 || length % 8 == 1 || length % 8 == 7) lengths.push_back(length);
  }
  lengths.insert(lengths.end(), {8192, 8192 + 8, 8192 + 60, 65536 + 72});
  for (const std::size_t length : lengths) {
    std::vector<std::byte> sealed = RandomBytes(length, random);
    const std::uint32_t crc = Zlib(0, sealed.data(), length - 4);
    for (std::size_t i = 0; i < 4; ++i) sealed[length - 4 + i] = std::byte(crc >> (8 * i));
    std::vector<std::byte> damaged = sealed;
    damaged[random() % length] ^= std::byte{1} << (random() % 8);
    for (const std::size_t offset :
         {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{63}}) {
      const ExactBuffer good(sealed.data(), length, offset);
      const ExactBuffer bad(damaged.data(), length, offset);
      if (!this->HasResidue(good.data(), length) || this->HasResidue(bad.data(), length)) {
        FAIL() << "length " << length << ", offset " << offset;
      }
    }
  }
}

// Where a kernel has CRCs of its own for the bytes that sealing covers (a checked block size less
// its CRC field), each is zlib's CRC of that many bytes, at every alignment.
TYPED_TEST(Crc32KernelTest, ComputesTheSealedBytesOfEveryCheckedSizeAtEveryAlignment) {
  if (this->SealedBytesCrcFor(kShortestResidueCheck) == nullptr) {
    GTEST_SKIP() << "no CRCs of sealed bytes of its own";
  }
  std::mt19937 random(59);
  for (std::size_t size = kShortestResidueCheck; size <= kLongestResidueCheck;
       size += kResidueCheckStep) {
    const std::size_t length = size - kSealedBytesLess;
    const std::vector<std::byte> bytes = RandomBytes(length, random);
    const FixedLengthCrc crc = this->SealedBytesCrcFor(size);
    ASSERT_NE(crc, nullptr) << size;
    for (std::size_t offset = 0; offset < 64; ++offset) {
      const ExactBuffer buffer(bytes.data(), length, offset);
      if (crc(buffer.data()) != Zlib(0, bytes.data(), length)) {
        FAIL() << "length " << length << ", offset " << offset;
      }
    }
  }
}

// Where a kernel copies blocks of a checked length itself, a sealed block is copied whole and a
// damaged one not at all; nothing around the destination is written, and a destination that
// overlaps the source either way gets the source's bytes as memmove would give them.
TYPED_TEST(Crc32KernelTest, CopiesSealedBlocksOfEveryCheckedLengthAndNothingElse) {
  if (this->CopyFor(kShortestResidueCheck) == nullptr) GTEST_SKIP() << "no copies of its own";
  constexpr std::size_t kMargin = 64;
  std::mt19937 random(41);
  for (std::size_t length = kShortestResidueCheck; length <= kLongestResidueCheck;
       length += kResidueCheckStep) {
    std::vector<std::byte> sealed = RandomBytes(length, random);
    const std::uint32_t crc = Zlib(0, sealed.data(), length - 4);
    for (std::size_t i = 0; i < 4; ++i) sealed[length - 4 + i] = std::byte(crc >> (8 * i));
    std::vector<std::byte> damaged = sealed;
    damaged[random() % length] ^= std::byte{1} << (random() % 8);
    const ResidueCopy copy = this->CopyFor(length);
    for (std::size_t offset = 0; offset < 64; offset += 8) {
      // Source and destination apart, and in one buffer shifted by 8 bytes either way.
      for (const std::ptrdiff_t shift :
           {std::ptrdiff_t{0}, std::ptrdiff_t{8}, std::ptrdiff_t{-8}}) {
        for (const bool good : {true, false}) {
          const std::vector<std::byte>& block = good ? sealed : damaged;
          std::vector<std::byte> memory = RandomBytes(3 * kMargin + 2 * length, random);
          std::byte* source = memory.data() + kMargin + offset;
          std::byte* destination = shift == 0 ? source + length + kMargin : source + shift;
          std::memcpy(source, block.data(), length);
          std::vector<std::byte> expected = memory;
          if (good) {
            std::memmove(expected.data() + (destination - memory.data()), block.data(), length);
          }
          const bool copied = copy(destination, source);
          if (copied != good || memory != expected) {
            FAIL() << "length " << length << ", offset " << offset << ", shift " << shift
                   << (good ? ", sealed" : ", damaged");
          }
        }
      }
    }
  }
}

// Where a kernel has a copy that loads ahead, it copies every byte of blocks from 512 bytes on, at
// every alignment of the destination and at distances just past the source modulo 4 KiB, and
// writes nothing around the destination.
TYPED_TEST(Crc32KernelTest, CopiesAheadEveryByteAndNothingAround) {
  const AheadCopy copy = this->Ahead();
  if (copy == nullptr) GTEST_SKIP() << "no copy of its own";
  struct Case {
    std::size_t length;
    std::size_t distance;  // destination minus source, past the source's end
  };
  const Case cases[] = {
      {512, 4096 - 512 + 16},   {520, 4096 - 520 + 63},
      {1024, 4096 - 1024 + 16}, {1032, 4096 - 1032 + 48},
      {1088, 3008 + 1},         {1272, 4096 + 8},
      {1280, 4096 + 63},        {4096, 16},
      {4096 + 8, 40},           {4096 + 200, 4096 - 200},
      {65536 + 56, 48},         {20000, 7},
  };
  constexpr std::size_t kMargin = 64;
  std::mt19937 random(43);
  for (const Case& c : cases) {
    const std::vector<std::byte> block = RandomBytes(c.length, random);
    for (std::size_t offset = 0; offset < 64; ++offset) {
      std::vector<std::byte> memory = RandomBytes(2 * c.length + c.distance + 2 * kMargin, random);
      std::byte* source = memory.data() + kMargin;
      std::byte* destination = source + c.length + c.distance + offset;
      std::memcpy(source, block.data(), c.length);
      std::vector<std::byte> expected = memory;
      std::memcpy(expected.data() + (destination - memory.data()), block.data(), c.length);
      copy(destination, source, c.length);
      if (memory != expected) FAIL() << "length " << c.length << ", distance " << c.distance;
    }
  }
}

// Every length to 4 KiB + 64 right after an unreadable page and right before one, and sealed
// blocks there checked and copied between such places: an access outside the message faults.
// (A masked access whose masked-off bytes lie on the unreadable page does not fault but costs a
// microcode assist: the test Crc32KernelsMakeNoMaskedAccesses checks that the kernels have none,
// the page-edge rows of bench/structure_benchmark.cc show the cost.)
TYPED_TEST(Crc32KernelTest, ReadsAndWritesNothingOutsideTheMessageAtPageEdges) {
  constexpr std::size_t kLongest = 4096 + 64;
  const GuardedPages from(3), to(3);
  std::mt19937 random(53);
  const std::vector<std::byte> bytes = RandomBytes(kLongest, random);
  std::vector<std::uint32_t> expected(kLongest + 1, 0);
  for (std::size_t length = 1; length <= kLongest; ++length) {
    expected[length] = Zlib(expected[length - 1], &bytes[length - 1], 1);
  }
  for (std::size_t length = 0; length <= kLongest; ++length) {
    for (std::byte* at : {from.begin(), from.end() - length}) {
      std::memcpy(at, bytes.data(), length);
      if (this->Run(0, at, length) != expected[length]) {
        FAIL() << "length " << length << (at == from.begin() ? " after" : " before") << " a page";
      }
    }
  }
  for (std::size_t length = kShortestResidueCheck; length <= kLongest;
       length += kResidueCheckStep) {
    std::vector<std::byte> sealed(bytes.begin(),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(length));
    const std::uint32_t crc = Zlib(0, sealed.data(), length - 4);
    for (std::size_t i = 0; i < 4; ++i) sealed[length - 4 + i] = std::byte(crc >> (8 * i));
    const bool checked = ResidueCheckIndex(length) < kResidueCheckCount;
    const ResidueCopy copy = checked ? this->CopyFor(length) : nullptr;
    const FixedLengthCrc sealedBytesCrc = checked ? this->SealedBytesCrcFor(length) : nullptr;
    const AheadCopy ahead = length >= 512 ? this->Ahead() : nullptr;
    for (std::byte* source : {from.begin(), from.end() - length}) {
      std::memcpy(source, sealed.data(), length);
      if (!this->HasResidue(source, length)) FAIL() << "length " << length;
      if (sealedBytesCrc != nullptr && sealedBytesCrc(source) != crc) {
        FAIL() << "sealed bytes of length " << length;
      }
      for (std::byte* destination : {to.begin(), to.end() - length}) {
        if (copy != nullptr) {
          std::memset(destination, 0, length);
          if (!copy(destination, source) || std::memcmp(destination, source, length) != 0) {
            FAIL() << "copy of length " << length;
          }
        }
        if (ahead != nullptr) {
          std::memset(destination, 0, length);
          ahead(destination, source, length);
          if (std::memcmp(destination, source, length) != 0) FAIL() << "length " << length;
        }
      }
    }
  }
}

// The engine runs the kernel forced on it, refuses one this CPU lacks, and starts with the best.
// The messages are long enough for every kernel's vector code and its longest rounds.
TEST(Crc32EngineTest, RunsTheKernelForcedOnItAndRefusesOneTheCpuLacks) {
  const KernelId best = BestKernel();
  EXPECT_EQ(ActiveKernel(), best);
  EXPECT_NE(KernelsFor(best), nullptr);
  std::mt19937 random(5);
  const std::vector<std::byte> bytes = RandomBytes(4099, random);
  for (const KernelId id : kKernelIds) {
    SCOPED_TRACE(std::string(KernelName(id)));
    const KernelId before = ActiveKernel();
    const bool available = KernelsFor(id) != nullptr;
    EXPECT_EQ(UseKernel(id), available);
    EXPECT_EQ(ActiveKernel(), available ? id : before);
    for (const std::size_t length : {std::size_t{48}, std::size_t{256}, bytes.size()}) {
      EXPECT_EQ(Extend(0, bytes.data(), length), Zlib(0, bytes.data(), length)) << length;
    }
  }
  EXPECT_TRUE(UseKernel(best));
}

}  // namespace
}  // namespace kyv::crc32
