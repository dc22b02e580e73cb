// The process-wide machine identity that every opened header is stamped with.
#ifndef KYV_HOST_MACHINE_IDENTITY_H_
#define KYV_HOST_MACHINE_IDENTITY_H_

#include <array>
#include <cstdint>
#include <span>

#include "KyvStructureTools.h"

namespace kyv::host {

inline constexpr std::size_t kMachineIdentityLength = 6;
using MachineIdentity = std::array<std::uint8_t, kMachineIdentityLength>;

// The identity bytes to stamp: empty before start-up has completed, six bytes after. Throws the
// start-up's own failure, as it was raised, when start-up failed.
std::span<const std::uint8_t> MachineIdentityForStamping();

// Written only by the start-up, on the loading thread, before any exported function can run.
void StoreMachineIdentity(const MachineIdentity& identity) noexcept;
void KeepStartUpFailure(const kyv::Exception& failure) noexcept;
void KeepStartUpAllocationFailure() noexcept;

// Empties the identity and forgets a kept failure, as at unload.
void ReleaseMachineIdentity() noexcept;

}  // namespace kyv::host

#endif  // KYV_HOST_MACHINE_IDENTITY_H_
