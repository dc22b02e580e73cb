#include "host/time_stamp.h"

#include "KyvStructureTools.h"
#include "common/byte_order.h"

namespace kyv::host {
namespace {

constexpr std::uint64_t kTicksFrom1601To1970 = 116444736000000000;
constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::uint32_t kNanosecondsPerTick = 100;

// The same text on every platform, naming the Windows call even on Linux: callers match it.
constexpr char kClockFailed[] =
    "TimeStamp::TimeStamp, FileTimeToSystemTime failed. See last error field.";

}  // namespace

void TimeStamp::WriteTo(std::byte* destination) const noexcept {
  common::StoreLittleEndian64(destination, static_cast<std::uint64_t>(seconds));
  common::StoreLittleEndian32(destination + 8, static_cast<std::uint32_t>(nanoseconds));
  common::StoreLittleEndian32(destination + 12, 0);
}

TimeStamp TimeStampFromTicks(std::uint64_t ticks) noexcept {
  const auto sinceEpoch = static_cast<std::int64_t>(ticks - kTicksFrom1601To1970);
  const std::int64_t seconds = sinceEpoch / kTicksPerSecond;
  // The remainder keeps its sign; the product is taken on the low 32 bits.
  const auto remainder = static_cast<std::uint32_t>(sinceEpoch - seconds * kTicksPerSecond);
  return {seconds, static_cast<std::int32_t>(remainder * kNanosecondsPerTick)};
}

TimeStamp TimeStampFromReading(const ClockReading& reading) {
  if (!reading.convertsToDate) throw Exception(kClockFailed, reading.lastError);
  return TimeStampFromTicks(reading.ticks);
}

}  // namespace kyv::host
