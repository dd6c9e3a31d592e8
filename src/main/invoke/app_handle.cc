// Managed states and the recording application handle.
#include "main/invoke/app_handle.h"

#include <fmt/core.h>

namespace nuvra::invoke {

std::string scoped_event_name(std::string_view scope, std::string_view name) {
  return fmt::format("{}://{}", scope, name);
}

bool ManagedStates::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(mutex_);
  // An entry already there for the type is kept: emplace then inserts nothing and the result is
  // false.
  return states_.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> ManagedStates::find_erased(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = states_.find(type);
  // The pointer is copied under the lock, so a found state stays alive for the caller after the
  // lock is released.
  return it == states_.end() ? nullptr : it->second;
}

Status RecordingAppHandle::emit(std::string_view event, std::string_view payload_json) {
  if (event.empty()) return fail("event name must not be empty");
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), std::string(payload_json)});
  return ok();
}

std::vector<EmittedEvent> RecordingAppHandle::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

}  // namespace nuvra::invoke
