// Schedules of scheduled tasks: the once, interval and cron grammars, time zones by IANA name
// or the machine's own, and the next due instant from now.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/time.h"

namespace date {
class time_zone;
}

namespace nuvra::domain::scheduled_tasks {

inline constexpr std::string_view kInvalidTimeZone = "scheduled_task_invalid_iana_timezone";
inline constexpr std::string_view kAmbiguousLocalTime =
    "scheduled_task_ambiguous_or_invalid_local_time";
inline constexpr std::string_view kCronOutOfRange = "scheduled_task_cron_time_out_of_range";
// A next run the clock cannot hold (an interval of centuries).
inline constexpr std::string_view kTimeOutOfRange = "scheduled_task_time_out_of_range";
// 366 days of minutes.
inline constexpr std::uint32_t kCronSearchLimit = 527'040;

// The zone of that name, untrimmed: 1..255 bytes, no surrounding white space, known to the
// database; otherwise kInvalidTimeZone.
Result<const date::time_zone*> parse_schedule_timezone(std::string_view name);

// The next due instant. An absent zone is the machine's local one, read for this computation.
// The zone is resolved before the type is looked at, so a bad zone fails every type.
Result<Timestamp> compute_next_run_at(std::string_view schedule_type, std::string_view value,
                                      Timestamp now, const std::optional<std::string>& time_zone);
Result<Timestamp> compute_next_run_local(std::string_view schedule_type, std::string_view value,
                                         Timestamp now);

// Null zone: the local one, whose repeated wall times give the earlier instant.
Result<Timestamp> parse_once_schedule(std::string_view value, const date::time_zone* zone);
// Whole seconds, above zero.
Result<std::int64_t> parse_interval_schedule(std::string_view value);

// Bit v is set when value v (0..max, max below 64) is allowed.
Result<std::uint64_t> parse_cron_field(std::string_view field, std::uint64_t min, std::uint64_t max,
                                       bool seven_is_sunday);
Result<std::uint64_t> parse_cron_value(std::string_view text, std::uint64_t min, std::uint64_t max,
                                       bool seven_is_sunday);

// The five fields of a cron value, parsed once.
struct CronSchedule {
  std::uint64_t minutes = 0;
  std::uint64_t hours = 0;
  std::uint64_t days_of_month = 0;
  std::uint64_t months = 0;
  std::uint64_t days_of_week = 0;
};
Result<CronSchedule> parse_cron_schedule(std::string_view value);

// The first matching minute from `start` (a whole UTC minute) on, within the search limit,
// with wall times read in `zone` (null: UTC).
Result<Timestamp> search_cron_minutes(const CronSchedule& cron, Timestamp start,
                                      const date::time_zone* zone);

}  // namespace nuvra::domain::scheduled_tasks
