// Processors without kernels of their own: the engine runs the portable one.
#include "crc32/combine.h"
#include "crc32/engine.h"

namespace kyv::crc32 {

const Kernels* PlatformKernels(KernelId) noexcept { return nullptr; }

bool PlatformBuilds(KernelId) noexcept { return false; }

CarrylessProduct PlatformCarrylessProduct() noexcept { return nullptr; }

}  // namespace kyv::crc32
