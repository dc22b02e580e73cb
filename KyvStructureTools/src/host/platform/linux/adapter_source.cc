// The host's adapters from getifaddrs, answered with the statuses of the Windows IP Helper calls,
// so that the adapter table reports the same messages and codes on every platform. An adapter is
// an interface with a link-layer address of 1 to 8 bytes that is not the loopback, up or down.
#include "host/platform/adapter_source.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

namespace kyv::host::platform {
namespace {

// The record that Fill writes, chained as the platform chains its own.
struct AdapterRecord {
  const AdapterRecord* next;
  AdapterAddress address;
};

struct FreeInterfaceList {
  void operator()(ifaddrs* list) const noexcept { freeifaddrs(list); }
};
using InterfaceList = std::unique_ptr<ifaddrs, FreeInterfaceList>;

// The interface's address zero-padded to 8 bytes, or nothing when it is not an adapter.
bool AdapterAddressOf(const ifaddrs& interface, AdapterAddress& address) noexcept {
  if (interface.ifa_addr == nullptr || interface.ifa_addr->sa_family != AF_PACKET) return false;
  if ((interface.ifa_flags & IFF_LOOPBACK) != 0) return false;
  const auto* link = reinterpret_cast<const sockaddr_ll*>(interface.ifa_addr);
  if (link->sll_halen < 1 || link->sll_halen > address.size()) return false;
  address.fill(0);
  std::copy_n(link->sll_addr, link->sll_halen, address.begin());
  return true;
}

// Reads the interface list; the status is errno when it cannot be read.
std::uint32_t ReadInterfaces(InterfaceList& list) noexcept {
  ifaddrs* first = nullptr;
  if (getifaddrs(&first) != 0) return static_cast<std::uint32_t>(errno);
  list.reset(first);
  return kStatusSuccess;
}

std::uint32_t CountAdapters(const InterfaceList& list) noexcept {
  std::uint32_t count = 0;
  AdapterAddress address;
  for (const ifaddrs* interface = list.get(); interface != nullptr;
       interface = interface->ifa_next) {
    if (AdapterAddressOf(*interface, address)) ++count;
  }
  return count;
}

// Reads the list and the buffer size its adapters' records need: the status is errno when the
// list cannot be read, and kStatusNoData when it holds no adapter.
std::uint32_t ReadAdapters(InterfaceList& list, std::uint32_t& neededSize) noexcept {
  if (const std::uint32_t status = ReadInterfaces(list); status != kStatusSuccess) return status;
  const std::uint32_t count = CountAdapters(list);
  if (count == 0) return kStatusNoData;
  neededSize = count * std::uint32_t{sizeof(AdapterRecord)};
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

  std::uint32_t Fill(std::byte* buffer, std::uint32_t& size) override {
    InterfaceList list;
    std::uint32_t needed = 0;
    if (const std::uint32_t status = ReadAdapters(list, needed); status != kStatusSuccess) {
      return status;
    }
    if (needed > size) {
      size = needed;
      return kStatusBufferOverflow;
    }
    AdapterRecord* previous = nullptr;
    AdapterAddress address;
    std::byte* place = buffer;
    for (const ifaddrs* interface = list.get(); interface != nullptr;
         interface = interface->ifa_next) {
      if (!AdapterAddressOf(*interface, address)) continue;
      auto* record = new (place) AdapterRecord{nullptr, address};
      if (previous != nullptr) previous->next = record;
      previous = record;
      place += sizeof(AdapterRecord);
    }
    size = needed;
    return kStatusSuccess;
  }

  const std::byte* NextRecord(const std::byte* record) const override {
    return reinterpret_cast<const std::byte*>(reinterpret_cast<const AdapterRecord*>(record)->next);
  }

  AdapterAddress RecordAddress(const std::byte* record) const override {
    return reinterpret_cast<const AdapterRecord*>(record)->address;
  }
};

constinit InterfaceAddressSource hostSource;

}  // namespace

AdapterSource& HostAdapterSource() noexcept { return hostSource; }

}  // namespace kyv::host::platform
