// Starts the library up when the loader maps it. An ELF initializer cannot refuse the load, so a
// failed start-up is kept and reported by OpenStructure.
#include "host/start_up.h"

namespace kyv::host::platform {
namespace {

[[gnu::constructor]] void StartUpAtLoad() noexcept { StartUp(HostAdapterSource()); }

}  // namespace
}  // namespace kyv::host::platform
