// Many threads open, seal, validate and copy blocks of their own at the same time, all stamping the
// process's machine identity, and all validate and copy from one sealed block that none of them
// writes, through the shared library as a program uses it. Under ThreadSanitizer this shows that
// the calls share no state but the identity and the blocks they are given, which they only read.
#include <gtest/gtest.h>

#include <KyvStructureTools.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

namespace {

namespace schema = kyv::configuration::schema;

constexpr std::size_t kThreads = 16;
constexpr int kRounds = 300;

// Blocks as 8-byte words, so that a KyvHeader may live at their start.
using Words = std::vector<std::uint64_t>;

KyvHeader* HeaderOf(Words& words) { return reinterpret_cast<KyvHeader*>(words.data()); }

// What one thread saw go wrong; all zero when every round held.
struct Mistakes {
  int exceptions = 0;
  int sealedInvalid = 0;
  int wrongIdentity = 0;
  int copyInvalid = 0;
  int copyDiffers = 0;
  int sharedInvalid = 0;
  int sharedCopyDiffers = 0;
};

// The identity as a block opened on this thread carries it.
std::uint64_t StampedIdentity() {
  Words block(6);
  schema::OpenStructure(HeaderOf(block), 0x80000001u, 48);
  return HeaderOf(block)->machineId;
}

void Work(std::size_t worker, std::uint64_t identity, const Words& shared, std::latch& start,
          Mistakes& mistakes) {
  // Each thread has its own size and type; the top bit keeps the blocks valid on a host with an
  // all-zero identity.
  const auto size = static_cast<std::uint32_t>(48 + 8 * (worker % 9));
  const auto type = 0x80000000u | static_cast<std::uint32_t>(worker + 1);
  Words source(size / 8);
  Words copy(size / 8);
  const KyvHeader* sharedHeader = reinterpret_cast<const KyvHeader*>(shared.data());
  Words sharedCopy(shared.size());
  start.arrive_and_wait();
  for (int round = 0; round < kRounds; ++round) {
    try {
      schema::OpenStructure(HeaderOf(source), type, size);
      if (HeaderOf(source)->machineId != identity) ++mistakes.wrongIdentity;
      auto* payload = reinterpret_cast<unsigned char*>(source.data()) + sizeof(KyvHeader);
      std::memset(payload, static_cast<int>(worker) * 31 + round, size - sizeof(KyvHeader) - 8);
      schema::CloseStructure(HeaderOf(source), round % 2 == 0);
      if (!schema::IsStructureValid(HeaderOf(source))) ++mistakes.sealedInvalid;

      schema::OpenStructure(HeaderOf(copy), type, size);
      schema::CopyStructure(HeaderOf(copy), HeaderOf(source));
      if (!schema::IsStructureValid(HeaderOf(copy))) ++mistakes.copyInvalid;
      if (std::memcmp(copy.data(), source.data(), size) != 0) ++mistakes.copyDiffers;

      if (!schema::IsStructureValid(sharedHeader)) ++mistakes.sharedInvalid;
      schema::OpenStructure(HeaderOf(sharedCopy), sharedHeader->type, sharedHeader->size);
      schema::CopyStructure(HeaderOf(sharedCopy), sharedHeader);
      if (sharedCopy != shared) ++mistakes.sharedCopyDiffers;
    } catch (...) {
      ++mistakes.exceptions;
    }
  }
}

TEST(ThreadStressTest, ThreadsWorkingOnTheirOwnBlocksDoNotDisturbEachOther) {
  const std::uint64_t identity = StampedIdentity();
  Words shared(8);
  schema::OpenStructure(HeaderOf(shared), 0x80000000u, 64);
  schema::CloseStructure(HeaderOf(shared), true);
  std::vector<Mistakes> mistakes(kThreads);
  std::latch start(static_cast<std::ptrdiff_t>(kThreads));
  std::vector<std::thread> threads;
  for (std::size_t worker = 0; worker < kThreads; ++worker) {
    threads.emplace_back(Work, worker, identity, std::cref(shared), std::ref(start),
                         std::ref(mistakes[worker]));
  }
  for (std::thread& thread : threads) thread.join();

  for (std::size_t worker = 0; worker < kThreads; ++worker) {
    SCOPED_TRACE(testing::Message() << "thread " << worker);
    const Mistakes& seen = mistakes[worker];
    EXPECT_EQ(seen.exceptions, 0);
    EXPECT_EQ(seen.sealedInvalid, 0);
    EXPECT_EQ(seen.wrongIdentity, 0);
    EXPECT_EQ(seen.copyInvalid, 0);
    EXPECT_EQ(seen.copyDiffers, 0);
    EXPECT_EQ(seen.sharedInvalid, 0);
    EXPECT_EQ(seen.sharedCopyDiffers, 0);
  }
}

}  // namespace
