#include "host/machine_identity.h"

namespace kyv::host {

std::span<const std::uint8_t> MachineIdentityForStamping() { return {}; }

}  // namespace kyv::host
