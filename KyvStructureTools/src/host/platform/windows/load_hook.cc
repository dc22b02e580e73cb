// The DLL's load hook: fixes the machine identity when the library is attached to a process.
//
// A failed start-up answers FALSE, so that the loader refuses the library (LoadLibrary then fails
// with ERROR_DLL_INIT_FAILED). The start-up keeps its exception instead of letting it leave: with
// this toolchain an exception that unwinds into the loader ends the process.
#include <windows.h>

#include "host/platform/adapter_source.h"
#include "host/start_up.h"

// The mingw runtime also calls this with DLL_PROCESS_DETACH after a failed attach; like every
// reason but the attach, it does nothing.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD reason, LPVOID /*reserved*/) {
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  return kyv::host::StartUp(kyv::host::platform::HostAdapterSource()) ? TRUE : FALSE;
}
