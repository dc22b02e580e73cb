// Loads and unloads the shared library many times, as a program with plug-ins does, and checks
// after every load that the library works and carries a freshly chosen machine identity, and after
// every unload that it is really gone. Under valgrind's memcheck this also shows that nothing leaks
// across the cycles: what a load builds, the unload releases.
//
// Usage: kyv_load_cycle_test LIBRARY CYCLES [ADAPTER]
//
// On Linux the program answers the library's getifaddrs calls itself (it exports its own
// getifaddrs and freeifaddrs, which the loader binds before the C library's): a loopback, which
// must be passed over, and one adapter whose hardware address changes before every load, so the
// identity must follow it. Given ADAPTER, the host's real adapters answer instead, and that one,
// which must be the smallest (root, in a private network namespace), gets the new address. On
// Windows the host's adapters stay as they are, and every load must give the identity of the
// first.
#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <KyvStructureTools.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace {

using HardwareAddress = std::array<std::uint8_t, 6>;
using MachineIdField = std::array<std::uint8_t, 8>;

// The exported functions as the loader knows them.
using OpenFunction = void (*)(KyvHeader*, unsigned int, unsigned int);
using CloseFunction = void (*)(KyvHeader*, bool);
using CopyFunction = void (*)(KyvHeader*, const KyvHeader*);
using IsValidFunction = bool (*)(const KyvHeader*);
constexpr char kOpenSymbol[] = "_ZN3kyv13configuration6schema13OpenStructureEP9KyvHeaderjj";
constexpr char kCloseSymbol[] = "_ZN3kyv13configuration6schema14CloseStructureEP9KyvHeaderb";
constexpr char kCopySymbol[] = "_ZN3kyv13configuration6schema13CopyStructureEP9KyvHeaderPKS2_";
constexpr char kIsValidSymbol[] = "_ZN3kyv13configuration6schema16IsStructureValidEPK9KyvHeader";

// On Linux the adapter is the program's own, so blocks of a type with the stamp checks validate;
// on Windows the host's first adapter may have an all-zero address.
#ifdef _WIN32
constexpr unsigned int kBlockType = 0x80000007u;
#else
constexpr unsigned int kBlockType = 0x00000007u;
#endif

struct Block {
  KyvHeader header;
  std::uint64_t payload;
  std::uint8_t trailer[8];
};

#ifdef _WIN32
constexpr bool kAdaptersCanBeNamed = false;
#else
constexpr bool kAdaptersCanBeNamed = true;
#endif

[[noreturn]] void Fail(int cycle, const std::string& what) {
  std::fprintf(stderr, "load cycle %d: %s\n", cycle, what.c_str());
  std::exit(1);
}

// Loading, finding and unloading, per platform.
#ifdef _WIN32
using Library = HMODULE;

Library Load(const char* path) { return LoadLibraryA(path); }
void* Find(Library library, const char* symbol) {
  return reinterpret_cast<void*>(GetProcAddress(library, symbol));
}
bool Unload(Library library) { return FreeLibrary(library) != 0; }
bool StillLoaded(const char* path) {
  // The module's name without its directory, as the process's module list knows it.
  const char* name = std::strrchr(path, '\\');
  const char* slash = std::strrchr(path, '/');
  if (slash != nullptr && (name == nullptr || slash > name)) name = slash;
  return GetModuleHandleA(name != nullptr ? name + 1 : path) != nullptr;
}
std::string LoadError() { return "error " + std::to_string(GetLastError()); }
#else
using Library = void*;

Library Load(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* Find(Library library, const char* symbol) { return dlsym(library, symbol); }
bool Unload(Library library) { return dlclose(library) == 0; }
bool StillLoaded(const char* path) { return dlopen(path, RTLD_NOW | RTLD_NOLOAD) != nullptr; }
std::string LoadError() {
  const char* error = dlerror();
  return error != nullptr ? error : "no error text";
}
#endif

template <typename Function>
Function FindFunction(Library library, const char* symbol, int cycle) {
  void* address = Find(library, symbol);
  if (address == nullptr) Fail(cycle, std::string("missing export ") + symbol);
  return reinterpret_cast<Function>(address);
}

// Uses the loaded library once over and answers the machineId field it stamps.
MachineIdField Exercise(Library library, int cycle) {
  const auto open = FindFunction<OpenFunction>(library, kOpenSymbol, cycle);
  const auto close = FindFunction<CloseFunction>(library, kCloseSymbol, cycle);
  const auto copy = FindFunction<CopyFunction>(library, kCopySymbol, cycle);
  const auto isValid = FindFunction<IsValidFunction>(library, kIsValidSymbol, cycle);

  Block source;
  open(&source.header, kBlockType, sizeof(Block));
  source.payload = static_cast<std::uint64_t>(cycle);
  close(&source.header, true);
  if (!isValid(&source.header)) Fail(cycle, "a sealed block is invalid");
  Block destination;
  open(&destination.header, kBlockType, sizeof(Block));
  copy(&destination.header, &source.header);
  if (!isValid(&destination.header) || destination.payload != source.payload) {
    Fail(cycle, "the copy is wrong");
  }
  // An exception thrown by the library must still unwind through it and reach this program.
  try {
    open(nullptr, kBlockType, sizeof(Block));
    Fail(cycle, "no exception for a null header");
  } catch (const std::exception& exception) {
    if (std::strcmp(exception.what(),
                    "OpenStructure invalid param. Structure Pointer = nullptr.") != 0) {
      Fail(cycle, std::string("wrong exception: ") + exception.what());
    }
  }
  MachineIdField field;
  std::memcpy(field.data(), &source.header.machineId, field.size());
  return field;
}

std::string Hex(const MachineIdField& field) {
  std::string text;
  char pair[3];
  for (const std::uint8_t byte : field) {
    std::snprintf(pair, sizeof pair, "%02X", byte);
    text += pair;
  }
  return text;
}

#ifndef _WIN32
// The machineId field that a load must give for an adapter: its six bytes in reverse order, then
// two zero bytes.
MachineIdField FieldFor(const HardwareAddress& address) {
  MachineIdField field{};
  for (std::size_t i = 0; i < address.size(); ++i) field[i] = address[address.size() - 1 - i];
  return field;
}

// A locally administered unicast address that changes with every cycle.
HardwareAddress AddressForCycle(int cycle) {
  const auto number = static_cast<std::uint32_t>(cycle) + 1;
  return {0x02,
          0x00,
          static_cast<std::uint8_t>(number >> 24),
          static_cast<std::uint8_t>(number >> 16),
          static_cast<std::uint8_t>(number >> 8),
          static_cast<std::uint8_t>(number)};
}

// The adapter that the program's getifaddrs answers with; set before every load.
HardwareAddress fakeAdapterAddress{};
// The real adapter that gets the cycle's address instead, when one is named.
const char* realAdapter = nullptr;

void SetRealAddress(const HardwareAddress& address, int cycle) {
  const int socketHandle = socket(AF_INET, SOCK_DGRAM, 0);
  if (socketHandle < 0) Fail(cycle, "no socket for setting the adapter's address");
  ifreq request{};
  std::strncpy(request.ifr_name, realAdapter, IFNAMSIZ - 1);
  request.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(request.ifr_hwaddr.sa_data, address.data(), address.size());
  const bool set = ioctl(socketHandle, SIOCSIFHWADDR, &request) == 0;
  close(socketHandle);
  if (!set) Fail(cycle, std::string("cannot set the hardware address of ") + realAdapter);
}

template <typename Function>
Function CLibraryFunction(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// One interface entry with its link-layer address, in a single allocation.
struct FakeInterface {
  ifaddrs entry;
  sockaddr_ll link;
  char name[IFNAMSIZ];
};

FakeInterface* NewFakeInterface(const char* name, unsigned int flags,
                                const HardwareAddress& address, FakeInterface* next) {
  auto* interface = new FakeInterface{};
  std::strncpy(interface->name, name, IFNAMSIZ - 1);
  interface->link.sll_family = AF_PACKET;
  interface->link.sll_hatype = flags & IFF_LOOPBACK ? ARPHRD_LOOPBACK : ARPHRD_ETHER;
  interface->link.sll_halen = static_cast<unsigned char>(address.size());
  std::memcpy(interface->link.sll_addr, address.data(), address.size());
  interface->entry.ifa_next = next != nullptr ? &next->entry : nullptr;
  interface->entry.ifa_name = interface->name;
  interface->entry.ifa_flags = flags;
  interface->entry.ifa_addr = reinterpret_cast<sockaddr*>(&interface->link);
  return interface;
}
#endif

}  // namespace

#ifndef _WIN32
// A loopback with the all-zero address, which sorts first but is no adapter, then the adapter.
extern "C" int getifaddrs(ifaddrs** list) {
  if (realAdapter != nullptr) {
    static const auto real = CLibraryFunction<int (*)(ifaddrs**)>("getifaddrs");
    return real(list);
  }
  FakeInterface* adapter =
      NewFakeInterface("fake0", IFF_UP | IFF_BROADCAST, fakeAdapterAddress, nullptr);
  FakeInterface* loopback = NewFakeInterface("lo", IFF_UP | IFF_LOOPBACK, {}, adapter);
  *list = &loopback->entry;
  return 0;
}

extern "C" void freeifaddrs(ifaddrs* list) {
  if (realAdapter != nullptr) {
    static const auto real = CLibraryFunction<void (*)(ifaddrs*)>("freeifaddrs");
    return real(list);
  }
  while (list != nullptr) {
    ifaddrs* next = list->ifa_next;
    delete reinterpret_cast<FakeInterface*>(list);
    list = next;
  }
}
#endif

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && kAdaptersCanBeNamed)) {
    std::fprintf(stderr, "usage: %s LIBRARY CYCLES%s\n", argv[0],
                 kAdaptersCanBeNamed ? " [ADAPTER]" : "");
    return 2;
  }
  const char* path = argv[1];
  const int cycles = std::atoi(argv[2]);
#ifndef _WIN32
  if (argc == 4) realAdapter = argv[3];
#endif
  if (StillLoaded(path)) Fail(0, "the library is loaded already");

  std::optional<MachineIdField> expected;
  for (int cycle = 0; cycle < cycles; ++cycle) {
#ifndef _WIN32
    fakeAdapterAddress = AddressForCycle(cycle);
    if (realAdapter != nullptr) SetRealAddress(fakeAdapterAddress, cycle);
    expected = FieldFor(fakeAdapterAddress);
#endif
    const Library library = Load(path);
    if (library == nullptr) Fail(cycle, "loading failed: " + LoadError());
    const MachineIdField field = Exercise(library, cycle);
    if (!expected) expected = field;
    if (field != *expected) {
      Fail(cycle, "machineId " + Hex(field) + " where " + Hex(*expected) + " was due");
    }
    if (!Unload(library)) Fail(cycle, "unloading failed: " + LoadError());
    if (StillLoaded(path)) Fail(cycle, "the library stays loaded after unloading");
  }
  std::printf("%d load cycles, last machineId %s\n", cycles,
              expected ? Hex(*expected).c_str() : "-");
  return 0;
}
