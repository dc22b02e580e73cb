// Loads KyvStructureTools.dll at run time, as a program that links it would at start, in a network
// namespace prepared by run_in_network_namespace.sh: each suite names the adapters it is run with.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "KyvStructureTools.h"

namespace {

constexpr DWORD kErrorDllInitFailed = 1114;
constexpr char kOpenStructureName[] = "_ZN3kyv13configuration6schema13OpenStructureEP9KyvHeaderjj";
using OpenStructureFunction = void (*)(KyvHeader*, unsigned int, unsigned int);

// The machineId that the loaded library stamps into a header it opens.
std::array<std::uint8_t, 8> StampedMachineId(HMODULE library) {
  const FARPROC found = GetProcAddress(library, kOpenStructureName);
  EXPECT_NE(found, nullptr);
  std::array<std::uint8_t, 8> machineId{};
  if (found == nullptr) return machineId;
  // void (*)() converts to and from every function pointer type without a warning.
  const auto openStructure =
      reinterpret_cast<OpenStructureFunction>(reinterpret_cast<void (*)()>(found));
  struct {
    KyvHeader header;
    std::uint8_t trailer[8];
  } block;
  openStructure(&block.header, 0x42, sizeof block);
  std::memcpy(machineId.data(), &block.header.machineId, machineId.size());
  return machineId;
}

// Adapters 02:1A:2B:3C:4D:5F, 02:1A:2B:3C:4D:5E, A0:00:00:00:00:01 and 0A:00:00:00:00:02, listed
// in this order: the smallest is not the first.
TEST(LoadHookWithFourAdaptersTest, StampsTheSmallestAddressInReverse) {
  const std::array<std::uint8_t, 8> expected{0x5E, 0x4D, 0x3C, 0x2B, 0x1A, 0x02, 0x00, 0x00};
  for (const char* load : {"first load", "load after unload"}) {
    SCOPED_TRACE(load);
    const HMODULE library = LoadLibraryW(L"KyvStructureTools.dll");
    ASSERT_NE(library, nullptr) << "LoadLibrary failed with " << GetLastError();
    EXPECT_EQ(StampedMachineId(library), expected);
    EXPECT_TRUE(FreeLibrary(library));
    EXPECT_EQ(GetModuleHandleW(L"KyvStructureTools.dll"), nullptr) << "still loaded";
  }
}

// No adapter but the loopback, which the IP Helper does not list: the start-up fails and the loader
// refuses the library, each time.
TEST(LoadHookWithoutAdaptersTest, LoaderRefusesTheLibrary) {
  for (const char* load : {"first load", "load after a refusal"}) {
    SCOPED_TRACE(load);
    SetLastError(0);
    const HMODULE library = LoadLibraryW(L"KyvStructureTools.dll");
    EXPECT_EQ(library, nullptr);
    EXPECT_EQ(GetLastError(), kErrorDllInitFailed);
    EXPECT_EQ(GetModuleHandleW(L"KyvStructureTools.dll"), nullptr) << "left loaded";
    if (library != nullptr) FreeLibrary(library);
  }
}

}  // namespace
