#include "host/adapter_table.h"

#include <vector>

#include "KyvStructureTools.h"
#include "host/mac_address.h"

namespace kyv::host {
namespace {

constexpr char kInterfacesFailed[] = "GetNumberOfInterfaces failed";
// The size query and the fill name the same call two ways; callers tell the two failures apart
// by exactly these texts, so neither is made to match the other.
constexpr char kSizeQueryFailed[] = "GetAdaptersInfo failed.";
constexpr char kFillFailed[] = "GetAdapterInfo failed.";

// The platform's unsigned status, kept as the same 32 bits.
int StatusCode(std::uint32_t status) noexcept { return static_cast<int>(status); }

}  // namespace

AdapterTable EnumerateAdapters(AdapterSource& source) {
  AdapterTable table;
  if (const std::uint32_t status = source.QueryInterfaces(); status != kStatusSuccess) {
    throw Exception(kInterfacesFailed, StatusCode(status));
  }
  std::uint32_t size = 0;
  if (const std::uint32_t status = source.QuerySize(size); status != kStatusBufferOverflow) {
    throw Exception(kSizeQueryFailed, StatusCode(status));
  }
  std::vector<AdapterAddress> addresses;
  if (const std::uint32_t status = source.Fill(size, addresses); status != kStatusSuccess) {
    throw Exception(kFillFailed, StatusCode(status));
  }
  for (const AdapterAddress& address : addresses) table.insert(MacAddressToString(address));
  return table;
}

}  // namespace kyv::host
