// Every allocation that the address text, the adapter table and the start-up make is made to
// fail in turn, through a replaced global operator new: each call lets std::bad_alloc through
// unchanged, releases all it allocated, and leaves the caller's arguments as they were.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "host/adapter_table.h"
#include "host/mac_address.h"
#include "host/start_up.h"
#include "support/fake_adapter_source.h"

namespace {

// Counts the allocations made while armed and fails the one whose number is set.
struct AllocationCounter {
  bool armed = false;
  long failAt = 0;  // 1-based number of the allocation that fails
  long made = 0;
  long live = 0;  // allocated and not yet released, counted while armed and after
};

AllocationCounter counter;

void* Allocate(std::size_t size) {
  if (counter.armed && ++counter.made == counter.failAt) throw std::bad_alloc();
  void* memory = std::malloc(size == 0 ? 1 : size);
  if (memory == nullptr) throw std::bad_alloc();
  ++counter.live;
  return memory;
}

void Release(void* memory) noexcept {
  if (memory == nullptr) return;
  --counter.live;
  std::free(memory);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* memory) noexcept { Release(memory); }
void operator delete[](void* memory) noexcept { Release(memory); }
void operator delete(void* memory, std::size_t) noexcept { Release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { Release(memory); }

namespace kyv::host {
namespace {

// Runs `call` with the first, second, ... allocation failing until it completes without
// reaching the failing one. Each failed run must throw std::bad_alloc and release everything.
// Answers how many allocations a complete run makes.
template <typename Call>
long FailEachAllocation(Call call) {
  for (long failAt = 1;; ++failAt) {
    SCOPED_TRACE("allocation " + std::to_string(failAt) + " fails");
    const long liveBefore = counter.live;
    counter = {.armed = true, .failAt = failAt, .made = 0, .live = liveBefore};
    bool failed = false;
    try {
      call();
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    counter.armed = false;
    if (!failed) {
      EXPECT_GT(counter.made, 0) << "the call never allocated";
      return counter.made;
    }
    EXPECT_EQ(counter.live, liveBefore) << "leaked";
    if (counter.made != failAt || ::testing::Test::HasFailure()) return failAt;
  }
}

TEST(AllocationFailureTest, AddressTextReleasesEverythingAndKeepsItsArguments) {
  const std::vector<std::uint8_t> address{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x01, 0x02};
  const std::string text = " 0a:0b:0c:0d:0e:0f:10:11";
  const std::u16string wideText = u"aa:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb:: :cc:dd:ee";
  const std::u16string delimiter = u":";
  EXPECT_GT(FailEachAllocation([&] { MacAddressToString(address); }), 0);
  EXPECT_GT(FailEachAllocation([&] { MacAddressFromString(text); }), 1);
  EXPECT_GT(FailEachAllocation([&] { SplitString(wideText, delimiter); }), 1);
  EXPECT_EQ(address, (std::vector<std::uint8_t>{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x01, 0x02}));
  EXPECT_EQ(text, " 0a:0b:0c:0d:0e:0f:10:11");
  EXPECT_EQ(wideText, u"aa:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb:: :cc:dd:ee");
}

TEST(AllocationFailureTest, AdapterTableReleasesItsBufferAndTexts) {
  testing::FakeAdapterSource source;
  source.adapters = {{0x0A}, {0x0B}, {0x0A}, {0x0C}};
  EXPECT_GT(FailEachAllocation([&] { EnumerateAdapters(source); }), 4);
}

// The start-up keeps the allocation failure, and OpenStructure throws it as std::bad_alloc.
TEST(AllocationFailureTest, StartUpKeepsAllocationFailure) {
  testing::FakeAdapterSource source;
  source.adapters = {{0x0B}, {0x0A}, {0x0C}};
  EXPECT_GT(FailEachAllocation([&] {
              const bool identified = StartUp(source);
              const auto identity = processStartUp.IdentityForStamping();  // throws a kept failure
              EXPECT_TRUE(identified);
              EXPECT_EQ(identity.size(), kMachineIdentityLength);
              processStartUp = {};
            }),
            4);
  processStartUp = {};
}

}  // namespace
}  // namespace kyv::host
