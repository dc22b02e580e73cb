// Start-up: fixes the process's machine identity when the library is loaded.
#ifndef KYV_HOST_START_UP_H_
#define KYV_HOST_START_UP_H_

#include "host/machine_identity.h"
#include "host/platform/adapter_source.h"

namespace kyv::host {

// Builds the adapter table from `source` and sets processStartUp to the identity: the first six
// bytes, reversed, of the address whose text sorts first. A failure is kept instead of thrown:
// a load hook cannot let an exception leave it, so OpenStructure throws the kept one. Answers
// whether the identity was fixed. Called by the platform's load hook.
bool StartUp(AdapterSource& source) noexcept;

}  // namespace kyv::host

#endif  // KYV_HOST_START_UP_H_
