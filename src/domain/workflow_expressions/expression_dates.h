// Dates in workflow expressions: texts read as instants in the computer's local time zone,
// the comparison form, and the date functions (part, shift, startOf, endOf, diff, format,
// fromFormat, fromSeconds, fromMillis).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::workflow_expressions {

// A UTC instant; nanos in [0, 1e9).
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// A local wall-clock date-time.
struct WallClock {
  std::int64_t year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nanos = 0;
};

std::optional<Instant> parse_date_value(const boost::json::value& value);
// Only texts shaped like a date ("2024-03-01...") count, for ordering comparisons.
std::optional<Instant> comparable_instant(const boost::json::value& value);
// The earlier instant of a repeated hour; a skipped hour is read one hour later.
std::optional<Instant> local_to_instant(const WallClock& wall);
// RFC 3339, three fraction digits, the local numeric offset (never "Z").
std::optional<std::string> date_text(std::optional<Instant> instant);

enum class TimeUnit { kMillisecond, kSecond, kMinute, kHour, kDay, kWeek, kMonth, kQuarter, kYear };
Result<TimeUnit> parse_time_unit(std::string_view literal);

// A date function by name with its argument texts; nothing when the name is no date function.
std::optional<Result<boost::json::value>> call_date_function(
    std::string_view name, std::span<const std::string_view> arguments,
    const boost::json::value& context);
// The literal checks of a date function made without data (units, part names, patterns).
Status validate_date_function_literals(std::string_view name,
                                       std::span<const std::string_view> arguments);

}  // namespace nuvra::domain::workflow_expressions
