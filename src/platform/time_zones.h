// Time zones: the IANA database by region/city name, loaded once per process and shared
// read-only, and the machine's local zone, read afresh for every computation.
#pragma once

#include <string_view>

#include "utils/error.h"

namespace date {
class time_zone;
}

namespace nuvra::platform {

// The zone of that exact name, or "scheduled_task_invalid_iana_timezone". Names are not trimmed
// here; the lookup follows the database of the machine (/usr/share/zoneinfo).
Result<const date::time_zone*> find_iana_time_zone(std::string_view name);

// The operating system's current local zone (the /etc/localtime link); UTC when it cannot be
// told, so a computation never fails for want of a local zone. Null stands for UTC when the
// machine has no zone database at all.
const date::time_zone* local_time_zone();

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
