// The host's adapters from the IP Helper: GetNumberOfInterfaces, then GetAdaptersInfo (a size
// query, then a fill), whose IP_ADAPTER_INFO records are chained by Next.
#include "host/platform/adapter_source.h"

#include <windows.h>
// windows.h first: the IP Helper headers rely on its types.
#include <iphlpapi.h>

#include <algorithm>

namespace kyv::host::platform {
namespace {

static_assert(MAX_ADAPTER_ADDRESS_LENGTH == std::tuple_size_v<AdapterAddress>);

const IP_ADAPTER_INFO* AsRecord(const std::byte* record) noexcept {
  return reinterpret_cast<const IP_ADAPTER_INFO*>(record);
}

class IpHelperAdapterSource final : public AdapterSource {
 public:
  std::uint32_t QueryInterfaces() override {
    DWORD count = 0;
    return GetNumberOfInterfaces(&count);
  }

  std::uint32_t QuerySize(std::uint32_t& size) override {
    ULONG length = 0;
    const DWORD status = GetAdaptersInfo(nullptr, &length);
    size = length;
    return status;
  }

  std::uint32_t Fill(std::byte* buffer, std::uint32_t& size) override {
    ULONG length = size;
    const DWORD status = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer), &length);
    size = length;
    return status;
  }

  const std::byte* NextRecord(const std::byte* record) const override {
    return reinterpret_cast<const std::byte*>(AsRecord(record)->Next);
  }

  AdapterAddress RecordAddress(const std::byte* record) const override {
    AdapterAddress address;
    const BYTE* field = AsRecord(record)->Address;
    std::copy(field, field + address.size(), address.begin());
    return address;
  }
};

}  // namespace

AdapterSource& HostAdapterSource() noexcept {
  static IpHelperAdapterSource source;
  return source;
}

}  // namespace kyv::host::platform
