/*
 * Checks EnumerateAdapters against a fake adapter source, so no case depends on the network
 * adapters of the host. Each case fills a fresh fake with addresses or statuses, makes one call
 * and compares the outcome. The first table covers the texts that a successful enumeration yields,
 * the second the exception thrown when a query is refused. The queries run in a fixed order,
 * interfaces, size, then fill, and the fake's call counters show where that chain stopped.
 */
#include "host/adapter_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KyvStructureTools.h"
#include "support/expect_throws.h"
#include "support/fake_adapter_source.h"

namespace kyv::host {
namespace {

using testing::ExpectThrows;
using testing::FakeAdapterSource;
using Texts = std::vector<std::string>;

// Copies the table in its iteration order, so comparing the vectors also catches a wrong order or
// a repeated text.
Texts AsTexts(const AdapterTable& table) { return Texts(table.begin(), table.end()); }

TEST(EnumerateAdaptersTest, HoldsEachWholeAddressFieldOnceInAscendingOrder) {
  const struct {
    const char* name;
    std::vector<AdapterAddress> adapters;
    // A six-byte address leaves the last two bytes of the field zero, so its text still has eight
    // pairs and ends in 00:00.
    Texts texts;
  } cases[] = {
      {"one adapter", {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}}, {"00:1A:2B:3C:4D:5E:00:00"}},
      {"the two bytes behind a 6-byte address count",
       {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x01, 0x02}},
       {"00:1A:2B:3C:4D:5E:01:02"}},
      {"sorted as numbers, digits before letters",
       {{0xA0, 0, 0, 0, 0, 1},
        {0x0A, 0, 0, 0, 0, 2},
        {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F},
        {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
       {"00:1A:2B:3C:4D:5E:00:00", "00:1A:2B:3C:4D:5F:00:00", "0A:00:00:00:00:02:00:00",
        "A0:00:00:00:00:01:00:00"}},
      {"duplicates held once",
       {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {},
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {}},
       {"00:00:00:00:00:00:00:00", "FF:FF:FF:FF:FF:FF:FF:FF"}},
      {"no adapter in a successful fill", {}, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    FakeAdapterSource source;
    source.adapters = test.adapters;
    EXPECT_EQ(AsTexts(EnumerateAdapters(source)), test.texts);
  }
}

TEST(EnumerateAdaptersTest, ReportsTheFirstRefusedQueryWithItsStatus) {
  const struct {
    const char* name;
    std::uint32_t interfacesStatus;
    // Only kStatusBufferOverflow lets the enumeration go on to the fill; success at this point is
    // itself reported as a failure, with code 0.
    std::uint32_t sizeStatus;
    std::uint32_t fillStatus;
    const char* message;
    // The status keeps its bits but is read as signed: 0xFFFFFFFF arrives as -1.
    int code;
    int sizeCalls;
    int fillCalls;
  } cases[] = {
      {"interfaces refused", 50, kStatusBufferOverflow, kStatusSuccess,
       "GetNumberOfInterfaces failed", 50, 0, 0},
      {"status kept as 32 bits", 0xFFFFFFFF, kStatusBufferOverflow, kStatusSuccess,
       "GetNumberOfInterfaces failed", -1, 0, 0},
      {"size query succeeds", kStatusSuccess, kStatusSuccess, kStatusSuccess,
       "GetAdaptersInfo failed.", 0, 1, 0},
      {"no adapter", kStatusSuccess, kStatusNoData, kStatusSuccess, "GetAdaptersInfo failed.", 232,
       1, 0},
      {"list grew before the fill", kStatusSuccess, kStatusBufferOverflow, kStatusBufferOverflow,
       "GetAdapterInfo failed.", 111, 1, 1},
      {"fill refused", kStatusSuccess, kStatusBufferOverflow, 87, "GetAdapterInfo failed.", 87, 1,
       1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    FakeAdapterSource source;
    source.adapters = {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};
    source.interfacesStatus = test.interfacesStatus;
    source.sizeStatus = test.sizeStatus;
    source.fillStatus = test.fillStatus;
    // The messages of the size query and the fill differ by a single letter, Adapters against
    // Adapter, so the exact text matters.
    ExpectThrows<Exception>([&] { EnumerateAdapters(source); }, test.message, test.code);
    // No query follows a refused one, and a refused fill is not tried again.
    EXPECT_EQ(source.sizeCalls, test.sizeCalls);
    EXPECT_EQ(source.fillCalls, test.fillCalls);
  }
}

}  // namespace
}  // namespace kyv::host
