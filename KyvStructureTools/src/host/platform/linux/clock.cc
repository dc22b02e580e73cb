/*
 * Reads CLOCK_REALTIME and rebases it from 1970 to 1601 in 100-nanosecond ticks; a failed call or
 * an out-of-range time comes back inside the reading, as errno or EOVERFLOW.
 */
#include "host/platform/linux/clock.h"

#include <cerrno>
#include <cstdint>
#include <limits>

namespace kyv::host::platform {
namespace {

constexpr std::int64_t kSecondsFrom1601To1970 = 11644473600;
constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr long kNanosecondsPerTick = 100;

ClockReading Failure(int error) noexcept { return {0, false, static_cast<std::int32_t>(error)}; }

}  // namespace

ClockReading ReadingFromTimespec(const timespec& time) noexcept {
  const std::int64_t seconds = time.tv_sec;
  std::int64_t secondsSince1601 = 0;
  std::int64_t ticks = 0;
  // The order matters: each test uses the result of the one before it. For 1 s and 250 ns,
  // 11644473601 * 10000000 + 2 gives 116444736010000002 ticks, the last 50 ns dropped.
  if (time.tv_nsec < 0 || time.tv_nsec >= 1000000000 ||
      __builtin_add_overflow(seconds, kSecondsFrom1601To1970, &secondsSince1601) ||
      secondsSince1601 < 0 || __builtin_mul_overflow(secondsSince1601, kTicksPerSecond, &ticks) ||
      __builtin_add_overflow(ticks, time.tv_nsec / kNanosecondsPerTick, &ticks)) {
    return Failure(EOVERFLOW);
  }
  return {static_cast<std::uint64_t>(ticks), true, 0};
}

ClockReading ReadClock() noexcept {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return Failure(errno);
  return ReadingFromTimespec(now);
}

}  // namespace kyv::host::platform
