/*
 * Joins the system time's two 32-bit halves into one tick count, then lets a trial calendar
 * conversion decide whether the reading is valid.
 */
#include "host/platform/windows/clock.h"

#include <windows.h>

namespace kyv::host::platform {

ClockReading ReadingFromTicks(std::uint64_t ticks) noexcept {
  FILETIME fileTime;
  fileTime.dwLowDateTime = static_cast<DWORD>(ticks);
  fileTime.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  SYSTEMTIME calendar;
  // The calendar fields are discarded; GetLastError is read at once, before another call can
  // replace it.
  if (!FileTimeToSystemTime(&fileTime, &calendar)) {
    return {ticks, false, static_cast<std::int32_t>(GetLastError())};
  }
  return {ticks, true, 0};
}

ClockReading ReadClock() noexcept {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return ReadingFromTicks(static_cast<std::uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime);
}

}  // namespace kyv::host::platform
