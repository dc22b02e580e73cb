/*
 * Formats the facts of a block file: labelled lines for people, a JSON object with a fixed order
 * of keys for programs, and a one-line verdict. InspectText and InspectJson read the same
 * BlockFacts and share the hexadecimal, address and time formatters, so both show the same strings
 * for those values. TimeStampText works out the calendar date itself through DateFromDays, in
 * 64-bit integers. Header and trailer are optional in the facts and are tested before they are
 * read.
 */
#include "block_text.h"

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "KyvStructureTools.h"
#include "name_text.h"

namespace kyv::kyvstruct {

// The text takes 2 + 8 characters and the final zero, 11 of the 16 bytes. Leading zeros are kept:
// 255 gives 0x000000FF.
std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, value);
  return text;
}

std::string Hex64(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016" PRIX64, value);
  return text;
}

std::string LibraryFailure(const kyv::Exception& error) {
  return std::string(error.what()) + " (code " + std::to_string(error.code()) + ")";
}

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int32_t kNanosecondsPerSecond = 1000000000;

// The year counts as ISO 8601 does, with a year 0 before year 1 and negative years before that.
// Month and day start at 1.
struct CivilDate {
  std::int64_t year;
  int month;
  int day;
};

// The proleptic Gregorian date `days` after 1970-01-01, for any day an int64 count of seconds
// can reach.
CivilDate DateFromDays(std::int64_t days) {
  // Counting years from 1 March puts the leap day at the end of a year, so the month lengths
  // before it follow one formula.
  const std::int64_t shifted = days + 719468;  // days since 0000-03-01
  // Rounds down rather than towards zero, in eras of 400 years or 146097 days. For shifted = -1 it
  // gives -146097 / 146097 = -1, which leaves dayOfEra = 146096 instead of a negative day.
  const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const std::int64_t dayOfEra = shifted - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives a year from 0 to 399. For
  // 1970-01-01, shifted is 719468, era 4 and dayOfEra 135080; (135080 - 92 + 3 - 0) / 365 = 369.
  const std::int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Month 0 is March and 11 is February. Continuing 1970-01-01: dayOfYear is 306, so the month is
  // 1532 / 153 = 10, which is January, and the day is 306 - 306 + 1 = 1.
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  const int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  // January and February belong to a March-based year that began in the previous calendar year,
  // hence the extra 1: 369 + 4 * 400 + 1 = 1970.
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string PayloadText(const HeaderFields& header) {
  // The test must precede the subtraction, which is unsigned and would wrap to a huge number for a
  // smaller size.
  if (header.size < KYV_MINIMAL_STRUCTURE_SIZE) return "none (size below 48)";
  return std::to_string(header.size - KYV_MINIMAL_STRUCTURE_SIZE) + " bytes";
}

}  // namespace

// The top 16 bits do not appear in the result; a caller that cares about them has to show them
// separately, as InspectText does.
std::string AdapterAddressText(std::uint64_t machineId) {
  char text[24];
  std::snprintf(
      text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X",
      static_cast<unsigned>(machineId >> 40 & 0xFF), static_cast<unsigned>(machineId >> 32 & 0xFF),
      static_cast<unsigned>(machineId >> 24 & 0xFF), static_cast<unsigned>(machineId >> 16 & 0xFF),
      static_cast<unsigned>(machineId >> 8 & 0xFF), static_cast<unsigned>(machineId & 0xFF));
  return text;
}

std::string TimeStampText(std::int64_t seconds, std::int32_t nanoseconds) {
  // Before 1970 the nanoseconds are negative; bring them into [0, 1 s) first.
  std::int32_t fraction = nanoseconds % kNanosecondsPerSecond;
  // Together with the step below this rounds down. For seconds 0 and nanoseconds -1 the fraction
  // becomes 999999999 and the carry -1, which ends as 1969-12-31T23:59:59.999999999Z.
  std::int64_t carry = nanoseconds / kNanosecondsPerSecond;
  if (fraction < 0) {
    fraction += kNanosecondsPerSecond;
    carry -= 1;
  }
  std::int64_t whole = 0;
  // The seconds come from the file and may lie at the very end of the int64 range, where adding
  // the carry would overflow.
  if (__builtin_add_overflow(seconds, carry, &whole)) return "out of range";
  std::int64_t secondOfDay = whole % kSecondsPerDay;
  std::int64_t days = whole / kSecondsPerDay;
  // The same rounding down for days: -1 second becomes second 86399 of day -1.
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    days -= 1;
  }
  const CivilDate date = DateFromDays(days);
  char year[32];
  if (date.year >= 0 && date.year <= 9999) {
    std::snprintf(year, sizeof year, "%04" PRId64, date.year);
  } else {
    // The width of 5 includes the sign, so year -1 is shown as -0001 and year 12345 as +12345.
    std::snprintf(year, sizeof year, "%+05" PRId64, date.year);
  }
  char text[96];
  // The precision and the value must change together: 123456700 ns is printed as 1234567 with
  // width 7, while 5 ns is printed as 000000005 with width 9.
  const bool whole100ns = fraction % 100 == 0;
  std::snprintf(text, sizeof text, "%s-%02d-%02dT%02d:%02d:%02d.%0*dZ", year, date.month, date.day,
                static_cast<int>(secondOfDay / 3600), static_cast<int>(secondOfDay / 60 % 60),
                static_cast<int>(secondOfDay % 60), whole100ns ? 7 : 9,
                whole100ns ? fraction / 100 : fraction);
  return text;
}

std::string CheckLine(std::string_view fileName, const BlockFacts& facts) {
  std::string line(fileName);
  line += facts.valid ? ": valid" : ": invalid: " + facts.reason;
  return line;
}

std::string InspectText(std::string_view fileName, const BlockFacts& facts) {
  std::string text;
  auto line = [&text](std::string_view label, const std::string& value) {
    text += label;
    // Values start in column 15. A label of 14 characters or more would still get one space, so
    // label and value never run together.
    text.append(label.size() < 14 ? 14 - label.size() : 1, ' ');
    text += value;
    text += '\n';
  };
  line("file:", std::string(fileName) + " (" + std::to_string(facts.fileLength) + " bytes)");
  if (facts.header) {
    const HeaderFields& header = *facts.header;
    line("size:", std::to_string(header.size));
    line("type:", Hex32(header.type) + ((header.type & KYV_UNSTAMPED_TYPE_BIT) != 0
                                            ? " (top bit set: stamps not checked)"
                                            : " (top bit clear: stamps checked)"));
    std::string machine = AdapterAddressText(header.machineId);
    if (header.machineId >> 48 != 0)
      machine += " (upper bytes not zero: " + Hex64(header.machineId) + ")";
    line("machineId:", machine);
    line("reserved:", Hex64(header.reserved));
    std::string timeStamp = TimeStampText(header.seconds, header.nanoseconds) + " (seconds " +
                            std::to_string(header.seconds) + ", nanoseconds " +
                            std::to_string(header.nanoseconds);
    // The parenthesis opened above stays open until the line is written, so that this part can
    // still go inside it.
    if (header.timeStampPadding != 0)
      timeStamp += ", last 4 bytes " + Hex32(header.timeStampPadding);
    line("timeStamp:", timeStamp + ")");
    line("payload:", PayloadText(header));
  } else {
    line("header:", "incomplete");
  }
  if (facts.trailer) {
    line("trailer size:", std::to_string(facts.trailer->sizeCopy));
    line("stored CRC:", Hex32(facts.trailer->storedCrc));
    line("computed CRC:", Hex32(facts.trailer->computedCrc));
  } else {
    // This wording fits facts gathered with Depth::kEverything. Shallower examinations can leave
    // the trailer out even though the file holds it.
    line("trailer:", "not within the file");
  }
  line("verdict:", facts.valid ? "valid" : "invalid: " + facts.reason);
  return text;
}

std::string InspectJson(std::string_view fileName, const BlockFacts& facts,
                        std::optional<std::uint64_t> offset) {
  nlohmann::ordered_json object;
  // JSON strings hold UTF-8 only: another name is shown escaped, and says so.
  const bool escaped = !IsUtf8(fileName);
  object["file"] = escaped ? EscapeName(fileName) : std::string(fileName);
  object["fileNameEscaped"] = escaped;
  object["fileLength"] = facts.fileLength;
  // Every field in its place, null unless the file holds it.
  for (const char* key :
       {"size", "type", "typeTopBitSet", "machineId", "machineIdValue", "reserved", "timeStamp",
        "seconds", "nanoseconds", "timeStampPadding", "payloadLength", "trailerSize", "storedCrc",
        "computedCrc", "valid", "reason"}) {
    // An ordered_json keeps keys in the order they were first added, so this pass fixes the order
    // and the assignments below only replace values.
    object[key] = nullptr;
  }
  if (facts.header) {
    const HeaderFields& header = *facts.header;
    object["size"] = header.size;
    object["type"] = Hex32(header.type);
    object["typeTopBitSet"] = (header.type & KYV_UNSTAMPED_TYPE_BIT) != 0;
    object["machineId"] = AdapterAddressText(header.machineId);
    object["machineIdValue"] = Hex64(header.machineId);
    object["reserved"] = Hex64(header.reserved);
    object["timeStamp"] = TimeStampText(header.seconds, header.nanoseconds);
    object["seconds"] = header.seconds;
    object["nanoseconds"] = header.nanoseconds;
    object["timeStampPadding"] = Hex32(header.timeStampPadding);
    // Below 48 the subtraction would wrap, so the length stays null.
    if (header.size >= KYV_MINIMAL_STRUCTURE_SIZE) {
      object["payloadLength"] = header.size - KYV_MINIMAL_STRUCTURE_SIZE;
    }
  }
  if (facts.trailer) {
    object["trailerSize"] = facts.trailer->sizeCopy;
    object["storedCrc"] = Hex32(facts.trailer->storedCrc);
    object["computedCrc"] = Hex32(facts.trailer->computedCrc);
  }
  object["valid"] = facts.valid;
  if (!facts.valid) object["reason"] = facts.reason;
  // Added last and only when given: without an offset the key is missing, not null.
  if (offset) object["offset"] = *offset;
  // dump throws on a string that is not UTF-8, which is why the file name had to be escaped above.
  return object.dump(2) + '\n';
}

}  // namespace kyv::kyvstruct
