// The zone look-ups over Howard Hinnant's date library on the system's tzdata.
#include "platform/time_zones.h"

#include <atomic>
#include <exception>
#include <string>

#include <date/tz.h>

namespace nuvra::platform {
namespace {

constexpr std::string_view kInvalidZone = "scheduled_task_invalid_iana_timezone";

std::atomic<const date::time_zone*>& local_override() {
  static std::atomic<const date::time_zone*> zone{nullptr};
  return zone;
}

const date::time_zone* lookup(std::string_view name) {
  try {
    // The first call reads the database; later calls share it.
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

Result<const date::time_zone*> find_iana_time_zone(std::string_view name) {
  if (name.empty()) return fail(std::string(kInvalidZone));
  const date::time_zone* zone = lookup(name);
  if (zone == nullptr) return fail(std::string(kInvalidZone));
  return zone;
}

const date::time_zone* local_time_zone() {
  if (const date::time_zone* zone = local_override().load()) return zone;
  try {
    if (const date::time_zone* zone = date::current_zone()) return zone;
  } catch (const std::exception&) {
  }
  return lookup("UTC");
}

ScopedLocalTimeZone::ScopedLocalTimeZone(std::string_view name)
    : previous_(local_override().exchange(lookup(name))) {}

ScopedLocalTimeZone::~ScopedLocalTimeZone() { local_override().store(previous_); }

}  // namespace nuvra::platform
