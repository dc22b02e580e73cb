// The name of the CRC kernel the DLL itself runs, for its benchmark under wine: an export of the
// DLL alone, outside the public interface, which the benchmark finds with GetProcAddress (a copy
// of the engine in the benchmark program could pick differently).
#include "crc32/engine.h"

extern "C" __declspec(dllexport) const char* kyv_crc32_kernel_name() noexcept {
  // Every kernel's name is a literal, so its view ends in a zero.
  return kyv::crc32::KernelName(kyv::crc32::ActiveKernel()).data();
}
