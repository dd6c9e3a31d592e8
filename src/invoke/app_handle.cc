// Managed states and the recording application handle.
#include "invoke/app_handle.h"

#include <fmt/core.h>

namespace nuvra::invoke {

// Builds scoped event names and records emitted events in memory, in call order, with one mutex
// guarding both the append and the read.
std::string scoped_event_name(std::string_view scope, std::string_view name) {
  return fmt::format("{}://{}", scope, name);
}

Status RecordingAppHandle::emit(std::string_view event, std::string_view payload_json) {
  if (event.empty()) return fail("event name must not be empty");
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), std::string(payload_json)});
  return ok();
}

std::vector<EmittedEvent> RecordingAppHandle::events() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is released, so a later emit cannot disturb it.
  return events_;
}

}  // namespace nuvra::invoke
