// The process-wide machine identity that every opened header is stamped with, as the start-up
// left it.
#ifndef KYV_HOST_MACHINE_IDENTITY_H_
#define KYV_HOST_MACHINE_IDENTITY_H_

#include <array>
#include <cstdint>
#include <span>

#include "KyvStructureTools.h"

namespace kyv::host {

inline constexpr std::size_t kMachineIdentityLength = 6;
using MachineIdentity = std::array<std::uint8_t, kMachineIdentityLength>;

// What a start-up left: nothing yet, the identity it fixed, or the failure it kept to be thrown
// again (a kyv::Exception's static message and code, or an allocation failure).
class StartUpOutcome {
 public:
  // No start-up yet: blocks are stamped with no identity.
  constexpr StartUpOutcome() noexcept = default;
  constexpr explicit StartUpOutcome(const MachineIdentity& identity) noexcept
      : kind_(Kind::kIdentified), identity_(identity) {}
  explicit StartUpOutcome(const kyv::Exception& failure) noexcept;
  static StartUpOutcome OutOfMemory() noexcept;

  bool Identified() const noexcept { return kind_ == Kind::kIdentified; }

  // The identity bytes to stamp: none before start-up, six after. Throws a kept failure as it
  // was raised.
  std::span<const std::uint8_t> IdentityForStamping() const;

 private:
  enum class Kind { kNotStarted, kIdentified, kFailed, kOutOfMemory };

  Kind kind_ = Kind::kNotStarted;
  MachineIdentity identity_{};
  const char* failureMessage_ = nullptr;
  int failureCode_ = 0;
};

// This process's outcome. Written only by the start-up, on the loading thread, before any
// exported function can run (and by tests, between them). Constant-initialised, so that the load
// hook may write it before the library's dynamic initialisers run without their resetting it.
extern constinit StartUpOutcome processStartUp;

}  // namespace kyv::host

#endif  // KYV_HOST_MACHINE_IDENTITY_H_
