// The host's adapters from getifaddrs, answered with the statuses of the Windows IP Helper calls,
// so that the adapter table reports the same messages and codes on every platform.
#include "host/platform/linux/adapter_source.h"

#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace kyv::host::platform {
namespace {

struct FreeInterfaceList {
  void operator()(ifaddrs* list) const noexcept { freeifaddrs(list); }
};
using InterfaceList = std::unique_ptr<ifaddrs, FreeInterfaceList>;

// Reads the interface list; the status is errno when it cannot be read.
std::uint32_t ReadInterfaces(InterfaceList& list) noexcept {
  ifaddrs* first = nullptr;
  if (getifaddrs(&first) != 0) return static_cast<std::uint32_t>(errno);
  list.reset(first);
  return kStatusSuccess;
}

// Reads the list and the room its adapters' addresses need: the status is errno when the list
// cannot be read, and kStatusNoData when it holds no adapter.
std::uint32_t ReadAdapters(InterfaceList& list, std::uint32_t& neededSize) noexcept {
  if (const std::uint32_t status = ReadInterfaces(list); status != kStatusSuccess) return status;
  std::uint32_t count = 0;
  for (const ifaddrs* interface = list.get(); interface != nullptr;
       interface = interface->ifa_next) {
    if (AdapterAddressOf(*interface)) ++count;
  }
  if (count == 0) return kStatusNoData;
  neededSize = count * std::uint32_t{sizeof(AdapterAddress)};
  return kStatusSuccess;
}

class InterfaceAddressSource final : public AdapterSource {
 public:
  std::uint32_t QueryInterfaces() override {
    InterfaceList list;
    return ReadInterfaces(list);
  }

  std::uint32_t QuerySize(std::uint32_t& size) override {
    InterfaceList list;
    const std::uint32_t status = ReadAdapters(list, size);
    return status == kStatusSuccess ? kStatusBufferOverflow : status;
  }

  std::uint32_t Fill(std::uint32_t size, std::vector<AdapterAddress>& addresses) override {
    InterfaceList list;
    std::uint32_t needed = 0;
    if (const std::uint32_t status = ReadAdapters(list, needed); status != kStatusSuccess) {
      return status;
    }
    if (needed > size) return kStatusBufferOverflow;
    for (const ifaddrs* interface = list.get(); interface != nullptr;
         interface = interface->ifa_next) {
      if (const std::optional<AdapterAddress> address = AdapterAddressOf(*interface)) {
        addresses.push_back(*address);
      }
    }
    return kStatusSuccess;
  }
};

constinit InterfaceAddressSource hostSource;

}  // namespace

std::optional<AdapterAddress> AdapterAddressOf(const ifaddrs& interface) noexcept {
  if (interface.ifa_addr == nullptr || interface.ifa_addr->sa_family != AF_PACKET) return {};
  if ((interface.ifa_flags & IFF_LOOPBACK) != 0) return {};
  const auto* link = reinterpret_cast<const sockaddr_ll*>(interface.ifa_addr);
  AdapterAddress address{};
  if (link->sll_halen < 1 || link->sll_halen > address.size()) return {};
  std::copy_n(link->sll_addr, link->sll_halen, address.begin());
  return address;
}

AdapterSource& HostAdapterSource() noexcept { return hostSource; }

}  // namespace kyv::host::platform
