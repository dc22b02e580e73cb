// Start-up: fixes the process's machine identity when the library is loaded.
#ifndef KYV_HOST_START_UP_H_
#define KYV_HOST_START_UP_H_

#include "host/platform/adapter_source.h"

namespace kyv::host {

// Builds the adapter table from `source` and stores the identity of the adapter whose text sorts
// first. On failure keeps the exception, which MachineIdentityForStamping then throws. Never
// throws; answers whether the identity was fixed. Called by the platform's load hook.
bool StartUp(AdapterSource& source) noexcept;

// Empties the identity and forgets a kept failure, as at unload.
void ReleaseMachineIdentity() noexcept;

}  // namespace kyv::host

#endif  // KYV_HOST_START_UP_H_
