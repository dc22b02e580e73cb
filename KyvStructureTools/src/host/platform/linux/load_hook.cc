// Starts the library up when the loader maps it. An ELF initializer cannot refuse the load, so a
// failed start-up is kept and reported by OpenStructure. It runs before the library's dynamic
// initialisers on purpose: everything it touches is constant-initialised and stays as it leaves it.
#include "host/start_up.h"

namespace kyv::host::platform {
namespace {

[[gnu::constructor(101)]] void StartUpAtLoad() noexcept { StartUp(HostAdapterSource()); }

}  // namespace
}  // namespace kyv::host::platform
