// The host's adapters from the IP Helper: GetNumberOfInterfaces, then GetAdaptersInfo (a size
// query, then a fill), whose IP_ADAPTER_INFO records are chained by Next.
#include "host/platform/adapter_source.h"

#include <windows.h>
// windows.h first: the IP Helper headers rely on its types.
#include <iphlpapi.h>

#include <algorithm>
#include <memory>

namespace kyv::host::platform {
namespace {

static_assert(MAX_ADAPTER_ADDRESS_LENGTH == std::tuple_size_v<AdapterAddress>);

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

  std::uint32_t Fill(std::uint32_t size, std::vector<AdapterAddress>& addresses) override {
    // Whole records, so the buffer has their alignment.
    const std::size_t records = (size + sizeof(IP_ADAPTER_INFO) - 1) / sizeof(IP_ADAPTER_INFO);
    const auto buffer = std::make_unique_for_overwrite<IP_ADAPTER_INFO[]>(records);
    ULONG length = size;
    if (const DWORD status = GetAdaptersInfo(buffer.get(), &length); status != NO_ERROR) {
      return status;
    }
    // A buffer left empty holds no record.
    for (const IP_ADAPTER_INFO* record = size == 0 ? nullptr : buffer.get(); record != nullptr;
         record = record->Next) {
      AdapterAddress& address = addresses.emplace_back();
      std::copy(record->Address, record->Address + address.size(), address.begin());
    }
    return NO_ERROR;
  }
};

}  // namespace

AdapterSource& HostAdapterSource() noexcept {
  static IpHelperAdapterSource source;
  return source;
}

}  // namespace kyv::host::platform
