/*
 * Checks which getifaddrs entries AdapterAddressOf accepts and how it fills the eight-byte
 * address. The entries are built by hand, so lengths and flags can be tried that the host may not
 * have. An entry passes when it has a link-layer address of one to eight bytes and is not the
 * loopback; being up or down makes no difference.
 */
#include "host/platform/linux/adapter_source.h"

#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <vector>

namespace kyv::host::platform {
namespace {

// One getifaddrs entry and the address it points to.
struct Interface {
  // Zeroed, so ifa_addr is null until a test points it at link or internet in the same object. A
  // copy of the object would still point into the original.
  ifaddrs entry{};
  sockaddr_ll link{};
  sockaddr_in internet{};
};

TEST(LinuxAdapterSourceTest, TakesLinkLayerAddressesOfOneToEightBytesButTheLoopback) {
  const struct {
    const char* name;
    unsigned short family;
    unsigned int flags;
    std::vector<std::uint8_t> linkAddress;  // its length is the address length
    // Bytes beyond the address length are zero, so the single byte 7F is followed by seven zeros;
    // nullopt means that the entry is passed over.
    std::optional<AdapterAddress> expected;
  } cases[] = {
      {"6 bytes, up",
       AF_PACKET,
       IFF_UP | IFF_BROADCAST,
       {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E},
       AdapterAddress{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x00, 0x00}},
      {"6 bytes, down", AF_PACKET, 0, {0x02, 0, 0, 0, 0, 1}, AdapterAddress{0x02, 0, 0, 0, 0, 1}},
      {"8 bytes",
       AF_PACKET,
       IFF_UP,
       {1, 2, 3, 4, 5, 6, 7, 8},
       AdapterAddress{1, 2, 3, 4, 5, 6, 7, 8}},
      {"1 byte", AF_PACKET, IFF_UP, {0x7F}, AdapterAddress{0x7F}},
      {"no address", AF_PACKET, IFF_UP | IFF_POINTOPOINT, {}, std::nullopt},
      {"9 bytes claimed", AF_PACKET, IFF_UP, {1, 2, 3, 4, 5, 6, 7, 8, 9}, std::nullopt},
      {"loopback", AF_PACKET, IFF_UP | IFF_LOOPBACK, {0, 0, 0, 0, 0, 0}, std::nullopt},
      {"not link-layer", AF_INET, IFF_UP, {}, std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Interface interface;
    interface.entry.ifa_flags = test.flags;
    if (test.family == AF_PACKET) {
      interface.link.sll_family = AF_PACKET;
      interface.link.sll_halen = static_cast<unsigned char>(test.linkAddress.size());
      // The field holds 8 bytes: a longer length is forged.
      for (std::size_t i = 0; i < test.linkAddress.size() && i < sizeof interface.link.sll_addr;
           ++i) {
        interface.link.sll_addr[i] = test.linkAddress[i];
      }
      interface.entry.ifa_addr = reinterpret_cast<sockaddr*>(&interface.link);
    } else {
      interface.internet.sin_family = AF_INET;
      interface.entry.ifa_addr = reinterpret_cast<sockaddr*>(&interface.internet);
    }
    EXPECT_EQ(AdapterAddressOf(interface.entry), test.expected);
  }
  // Left as initialised, with a null ifa_addr, which must be passed over and not followed.
  Interface withoutAddress;
  EXPECT_EQ(AdapterAddressOf(withoutAddress.entry), std::nullopt);
}

}  // namespace
}  // namespace kyv::host::platform
