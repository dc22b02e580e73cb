/*
 * Keeps one start-up outcome for the whole process and answers each request for stamping bytes
 * from it: an empty span, the identity, or a throw of the kept failure.
 */
#include "host/machine_identity.h"

#include <new>

namespace kyv::host {

constinit StartUpOutcome processStartUp;

namespace {

// The identity is released with the library's static objects: at unload it is empty again.
struct EmptiedAtUnload {
  ~EmptiedAtUnload() { processStartUp = {}; }
};
constinit EmptiedAtUnload emptiedAtUnload;

}  // namespace

// Only the pointer from what() is kept, so the message text must outlive the exception.
StartUpOutcome::StartUpOutcome(const kyv::Exception& failure) noexcept
    : kind_(Kind::kFailed), failureMessage_(failure.what()), failureCode_(failure.code()) {}

StartUpOutcome StartUpOutcome::OutOfMemory() noexcept {
  StartUpOutcome outcome;
  outcome.kind_ = Kind::kOutOfMemory;
  return outcome;
}

std::span<const std::uint8_t> StartUpOutcome::IdentityForStamping() const {
  switch (kind_) {
    case Kind::kNotStarted:
      break;
    case Kind::kIdentified:
      // The span views this object's own array, so it must not outlive the outcome.
      return identity_;
    case Kind::kFailed:
      throw kyv::Exception(failureMessage_, failureCode_);
    case Kind::kOutOfMemory:
      throw std::bad_alloc();
  }
  return {};
}

}  // namespace kyv::host
