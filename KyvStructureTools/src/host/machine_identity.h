// The process-wide machine identity that every opened header is stamped with.
#ifndef KYV_HOST_MACHINE_IDENTITY_H_
#define KYV_HOST_MACHINE_IDENTITY_H_

#include <cstdint>
#include <span>

namespace kyv::host {

// The identity bytes to stamp: empty before start-up has completed, six bytes after. Throws the
// start-up's own failure, unchanged, when start-up failed.
std::span<const std::uint8_t> MachineIdentityForStamping();

}  // namespace kyv::host

#endif  // KYV_HOST_MACHINE_IDENTITY_H_
