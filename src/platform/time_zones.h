// Time zones: the IANA database by region/city name, loaded once per process and shared
// read-only, and the machine's local zone, read afresh for every computation.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "utils/error.h"

namespace nuvra::platform {

// The zone of that exact name, or "scheduled_task_invalid_iana_timezone". Names are not trimmed
// here; the lookup follows the database of the machine (/usr/share/zoneinfo).
Result<const date::time_zone*> find_iana_time_zone(std::string_view name);

// The operating system's current local zone (the /etc/localtime link); UTC when it cannot be
// told, so a computation never fails for want of a local zone. Null stands for UTC when the
// machine has no zone database at all.
const date::time_zone* local_time_zone();

// A zone's offset at an instant, and what a wall time is in it (unique, repeated or skipped).
// The zone files list transitions only up to a year (2037 for the machine's tzdata) and state
// the rule that goes on after it in a footer, a POSIX TZ string; past the last listed
// transition the footer's rule decides, so daylight saving still begins and ends in 2038 and
// later. Every look-up of a zone's offsets goes through these two. A null zone is UTC.
date::sys_info zone_info(const date::time_zone* zone, date::sys_seconds instant);
date::local_info zone_info(const date::time_zone* zone, date::local_seconds wall);

// The rule of a POSIX TZ string ("EST5EDT,M3.2.0,M11.1.0", "<+1030>-10:30<+11>-11,M10.1.0,
// M4.1.0"): standard and daylight offsets east of UTC and when daylight saving begins and ends
// each year. None for a text that does not parse or names no daylight saving (then the zone's
// last listed offset rightly holds on).
struct PosixZoneRule {
  // Mm.w.d (week 5 is the last), Jn (1..365, February 29 never counted) or n (0..365).
  struct Day {
    char form = 'M';
    int month = 0;
    int week = 0;
    int weekday = 0;
    int number = 0;
  };
  std::string std_abbrev;
  std::chrono::seconds std_offset{0};
  std::string dst_abbrev;
  std::chrono::seconds dst_offset{0};
  Day start_day, end_day;
  // Local time of day of each change, in the time that held before it; may be negative or past
  // 24 hours.
  std::chrono::seconds start_time{7200}, end_time{7200};
};
std::optional<PosixZoneRule> parse_posix_zone_rule(std::string_view text);
// The offset the rule gives at an instant, with the span it holds for.
date::sys_info posix_zone_info(const PosixZoneRule& rule, date::sys_seconds instant);

// What local_time_zone() answers for the lifetime of the object: a zone by name (tests run
// the local-zone rules in New York or Lord Howe without touching the machine).
class ScopedLocalTimeZone {
 public:
  explicit ScopedLocalTimeZone(std::string_view name);
  ~ScopedLocalTimeZone();
  ScopedLocalTimeZone(const ScopedLocalTimeZone&) = delete;
  ScopedLocalTimeZone& operator=(const ScopedLocalTimeZone&) = delete;

 private:
  const date::time_zone* previous_;
};

}  // namespace nuvra::platform
