#include "host/start_up.h"

#include <new>
#include <vector>

#include "host/adapter_table.h"
#include "host/mac_address.h"

namespace kyv::host {
namespace {

// Worded as callers match it: never corrected.
constexpr char kNoAdapter[] = "No any NIC found.";

MachineIdentity IdentityOfSmallestAddress(AdapterSource& source) {
  const AdapterTable table = EnumerateAdapters(source);
  if (table.empty()) throw Exception(kNoAdapter, 0);
  const std::vector<std::uint8_t> address = MacAddressFromString(*table.begin());
  // Identity byte i is address byte 5 - i: read little-endian, machineId is the 48-bit address.
  MachineIdentity identity;
  for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = address[identity.size() - 1 - i];
  return identity;
}

}  // namespace

bool StartUp(AdapterSource& source) noexcept {
  try {
    processStartUp = StartUpOutcome(IdentityOfSmallestAddress(source));
  } catch (const Exception& failure) {
    processStartUp = StartUpOutcome(failure);
  } catch (const std::bad_alloc&) {
    processStartUp = StartUpOutcome::OutOfMemory();
  }
  return processStartUp.Identified();
}

}  // namespace kyv::host
