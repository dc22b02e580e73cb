#include "host/machine_identity.h"

#include <new>

namespace kyv::host {
namespace {

enum class StartUpOutcome { kNotStarted, kIdentified, kFailed, kOutOfMemory };

struct StartUpState {
  StartUpOutcome outcome = StartUpOutcome::kNotStarted;
  MachineIdentity identity{};
  // A kept failure's static message and its code.
  const char* failureMessage = nullptr;
  int failureCode = 0;
};

// Constant-initialised, so the load hook may fill it before the library's dynamic initialisers
// run without their resetting it; its destructor empties it at unload.
struct IdentityStore {
  StartUpState state;
  ~IdentityStore() { state = {}; }
};

constinit IdentityStore store;

}  // namespace

std::span<const std::uint8_t> MachineIdentityForStamping() {
  const StartUpState& state = store.state;
  switch (state.outcome) {
    case StartUpOutcome::kNotStarted:
      break;
    case StartUpOutcome::kIdentified:
      return state.identity;
    case StartUpOutcome::kFailed:
      throw kyv::Exception(state.failureMessage, state.failureCode);
    case StartUpOutcome::kOutOfMemory:
      throw std::bad_alloc();
  }
  return {};
}

void StoreMachineIdentity(const MachineIdentity& identity) noexcept {
  store.state = {.outcome = StartUpOutcome::kIdentified, .identity = identity};
}

void KeepStartUpFailure(const kyv::Exception& failure) noexcept {
  store.state = {.outcome = StartUpOutcome::kFailed,
                 .failureMessage = failure.what(),
                 .failureCode = failure.code()};
}

void KeepStartUpAllocationFailure() noexcept {
  store.state = {.outcome = StartUpOutcome::kOutOfMemory};
}

void ReleaseMachineIdentity() noexcept { store.state = {}; }

}  // namespace kyv::host
