// The Windows clock's check of a tick count, kept apart so that it can be tested on chosen values.
#ifndef KYV_HOST_PLATFORM_WINDOWS_CLOCK_H_
#define KYV_HOST_PLATFORM_WINDOWS_CLOCK_H_

#include <cstdint>

#include "host/platform/clock.h"

namespace kyv::host::platform {

// The reading of a FILETIME tick count: whether FileTimeToSystemTime converts it to a calendar
// date, and GetLastError's value when it does not.
ClockReading ReadingFromTicks(std::uint64_t ticks) noexcept;

}  // namespace kyv::host::platform

#endif  // KYV_HOST_PLATFORM_WINDOWS_CLOCK_H_
