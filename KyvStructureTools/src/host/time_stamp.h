// The 16-byte time stamp written into every header: seconds since 1970-01-01 UTC, nanoseconds
// within that second at 100-nanosecond granularity, and 4 zero bytes.
#ifndef KYV_HOST_TIME_STAMP_H_
#define KYV_HOST_TIME_STAMP_H_

#include <cstddef>
#include <cstdint>

#include "host/platform/clock.h"

namespace kyv::host {

struct TimeStamp {
  std::int64_t seconds;
  std::int32_t nanoseconds;

  // Writes the 16-byte little-endian form.
  void WriteTo(std::byte* destination) const noexcept;

  friend bool operator==(const TimeStamp&, const TimeStamp&) = default;
};

// Converts 100-nanosecond ticks since 1601-01-01 UTC. Times before 1970 give a negative
// remainder: the division truncates toward zero.
TimeStamp TimeStampFromTicks(std::uint64_t ticks) noexcept;

// The time stamp of a clock reading; throws kyv::Exception for a reading that does not convert
// to a calendar date, with the platform's error value as code.
TimeStamp TimeStampFromReading(const ClockReading& reading);

// The time stamp of the platform clock now.
inline TimeStamp CurrentTimeStamp() { return TimeStampFromReading(platform::ReadClock()); }

}  // namespace kyv::host

#endif  // KYV_HOST_TIME_STAMP_H_
