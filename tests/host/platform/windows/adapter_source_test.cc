// The IP Helper adapter source with the host's real adapters, in network namespaces prepared by
// run_in_network_namespace.sh: each suite names the adapters it is run with.
#include "host/platform/adapter_source.h"

#include <gtest/gtest.h>

#include "../../../support/expect_throws.h"
#include "KyvStructureTools.h"
#include "host/adapter_table.h"

namespace kyv::host::platform {
namespace {

// Veth adapters 02:1A:2B:3C:4D:5F, 02:1A:2B:3C:4D:5E, A0:00:00:00:00:01 and 0A:00:00:00:00:02,
// listed in this order.
TEST(AdapterSourceWithFourAdaptersTest, TableHoldsEveryWholeAddressFieldInOrder) {
  const AdapterTable expected{
      "02:1A:2B:3C:4D:5E:00:00",
      "02:1A:2B:3C:4D:5F:00:00",
      "0A:00:00:00:00:02:00:00",
      "A0:00:00:00:00:01:00:00",
  };
  EXPECT_EQ(EnumerateAdapters(HostAdapterSource()), expected);
}

// No adapter but the loopback, which the IP Helper does not list.
TEST(AdapterSourceWithoutAdaptersTest, SizeQueryReportsNoData) {
  testing::ExpectThrows<kyv::Exception>([] { EnumerateAdapters(HostAdapterSource()); },
                                        "GetAdaptersInfo failed.", static_cast<int>(kStatusNoData));
}

}  // namespace
}  // namespace kyv::host::platform
