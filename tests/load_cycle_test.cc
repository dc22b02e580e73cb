// Loads and unloads the shared library many times, as a program with plug-ins does, and checks
// after every load that the library works and carries a freshly chosen machine identity, and after
// every unload that it is really gone. Under valgrind's memcheck this also shows that nothing leaks
// across the cycles: what a load builds, the unload releases.
//
// Usage: kyv_load_cycle_test LIBRARY CYCLES [ADAPTER]
//
// Without ADAPTER every load must give the identity of the first. With ADAPTER (root, in a network
// namespace of its own where that adapter's address text sorts first), the adapter gets a new
// hardware address before every load, and the identity must follow it.
#include <dlfcn.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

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

constexpr unsigned int kUnstampedType = 0x80000001u;  // valid whatever the identity

struct Block {
  KyvHeader header;
  std::uint64_t payload;
  std::uint8_t trailer[8];
};

[[noreturn]] void Fail(int cycle, const std::string& what) {
  std::fprintf(stderr, "load cycle %d: %s\n", cycle, what.c_str());
  std::exit(1);
}

template <typename Function>
Function Find(void* library, const char* symbol, int cycle) {
  void* address = dlsym(library, symbol);
  if (address == nullptr) Fail(cycle, std::string("missing export ") + symbol);
  return reinterpret_cast<Function>(address);
}

// The machineId field that a load must give for an adapter: its first six bytes in reverse order,
// then two zero bytes.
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

void SetHardwareAddress(const char* adapter, const HardwareAddress& address, int cycle) {
  const int socketHandle = socket(AF_INET, SOCK_DGRAM, 0);
  if (socketHandle < 0) Fail(cycle, "no socket for setting the adapter's address");
  ifreq request{};
  std::strncpy(request.ifr_name, adapter, IFNAMSIZ - 1);
  request.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(request.ifr_hwaddr.sa_data, address.data(), address.size());
  const bool set = ioctl(socketHandle, SIOCSIFHWADDR, &request) == 0;
  close(socketHandle);
  if (!set) Fail(cycle, std::string("cannot set the hardware address of ") + adapter);
}

// Uses the loaded library once over and answers the machineId field it stamps.
MachineIdField Exercise(void* library, int cycle) {
  const auto open = Find<OpenFunction>(library, kOpenSymbol, cycle);
  const auto close = Find<CloseFunction>(library, kCloseSymbol, cycle);
  const auto copy = Find<CopyFunction>(library, kCopySymbol, cycle);
  const auto isValid = Find<IsValidFunction>(library, kIsValidSymbol, cycle);

  Block source;
  open(&source.header, kUnstampedType, sizeof(Block));
  source.payload = static_cast<std::uint64_t>(cycle);
  close(&source.header, true);
  if (!isValid(&source.header)) Fail(cycle, "a sealed block is invalid");
  Block destination;
  open(&destination.header, kUnstampedType, sizeof(Block));
  copy(&destination.header, &source.header);
  if (!isValid(&destination.header) || destination.payload != source.payload) {
    Fail(cycle, "the copy is wrong");
  }
  // An exception thrown by the library must still unwind through it and reach this program.
  try {
    open(nullptr, kUnstampedType, sizeof(Block));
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s LIBRARY CYCLES [ADAPTER]\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const int cycles = std::atoi(argv[2]);
  const char* adapter = argc == 4 ? argv[3] : nullptr;
  if (dlopen(path, RTLD_NOW | RTLD_NOLOAD) != nullptr) Fail(0, "the library is loaded already");

  std::optional<MachineIdField> expected;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    if (adapter != nullptr) {
      const HardwareAddress address = AddressForCycle(cycle);
      SetHardwareAddress(adapter, address, cycle);
      expected = FieldFor(address);
    }
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) Fail(cycle, std::string("dlopen failed: ") + dlerror());
    const MachineIdField field = Exercise(library, cycle);
    if (!expected) expected = field;
    if (field != *expected) {
      Fail(cycle, "machineId " + Hex(field) + " where " + Hex(*expected) + " was due");
    }
    if (dlclose(library) != 0) Fail(cycle, std::string("dlclose failed: ") + dlerror());
    if (void* still = dlopen(path, RTLD_NOW | RTLD_NOLOAD); still != nullptr) {
      Fail(cycle, "the library stays loaded after dlclose");
    }
  }
  std::printf("%d load cycles, last machineId %s\n", cycles,
              expected ? Hex(*expected).c_str() : "-");
  return 0;
}
