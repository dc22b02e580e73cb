// The Linux clock's conversion from a timespec, kept apart so that every branch can be tested.
#ifndef KYV_HOST_PLATFORM_LINUX_CLOCK_H_
#define KYV_HOST_PLATFORM_LINUX_CLOCK_H_

#include <ctime>

#include "host/platform/clock.h"

namespace kyv::host::platform {

// Expresses a CLOCK_REALTIME reading as ticks since 1601. A time that cannot be expressed, before
// 1601 or at 2^63 ticks and beyond, does not convert and reports EOVERFLOW.
ClockReading ReadingFromTimespec(const timespec& time) noexcept;

}  // namespace kyv::host::platform

#endif  // KYV_HOST_PLATFORM_LINUX_CLOCK_H_
