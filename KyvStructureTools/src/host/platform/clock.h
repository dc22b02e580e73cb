// The platform's wall clock, in the terms the time stamp is defined in.
#ifndef KYV_HOST_PLATFORM_CLOCK_H_
#define KYV_HOST_PLATFORM_CLOCK_H_

#include <cstdint>

namespace kyv::host {

struct ClockReading {
  // 100-nanosecond ticks since 1601-01-01 00:00:00 UTC.
  std::uint64_t ticks;
  // Whether the ticks convert to a calendar date; a reading that does not is a clock failure.
  bool convertsToDate;
  // The platform's error value for a reading that does not convert.
  std::int32_t lastError;
};

namespace platform {

// Reads the current UTC time. Never throws: failures are part of the reading.
ClockReading ReadClock() noexcept;

}  // namespace platform
}  // namespace kyv::host

#endif  // KYV_HOST_PLATFORM_CLOCK_H_
