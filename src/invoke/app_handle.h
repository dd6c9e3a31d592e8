// The running application as command bodies see it: events to the web interface and the
// managed states registered at start-up. The desktop shell, the command line and tests each
// provide their own.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "utils/error.h"
#include "utils/state_registry.h"

namespace nuvra::invoke {

// "scope://name", the form of the scoped interface events ("desktop://wake-requested").
std::string scoped_event_name(std::string_view scope, std::string_view name);

// States registered once at start-up, looked up by type from any thread.
using ManagedStates = ::nuvra::StateRegistry;

// Owned by a shared_ptr where it outlives a call (the desktop's), so long-lived work can keep
// it alive through shared_from_this.
class AppHandle : public std::enable_shared_from_this<AppHandle> {
 public:
  virtual ~AppHandle() = default;

  // Sends `event` with its JSON payload text to the web interface.
  virtual Status emit(std::string_view event, std::string_view payload_json) = 0;
  Status emit_scoped(std::string_view scope, std::string_view name, std::string_view payload_json) {
    return emit(scoped_event_name(scope, name), payload_json);
  }

  virtual std::shared_ptr<void> find_state(std::type_index type) const = 0;
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
  }

  // A share of the handle for work that may outlive the call; a handle no shared_ptr owns (a
  // test's) is lent without ownership and must outlive that work itself.
  std::shared_ptr<AppHandle> shared_handle() {
    if (auto owned = weak_from_this().lock()) return owned;
    return std::shared_ptr<AppHandle>(std::shared_ptr<void>(), this);
  }
};

struct EmittedEvent {
  std::string event;
  std::string payload_json;
  friend bool operator==(const EmittedEvent&, const EmittedEvent&) = default;
};

// An application without a window: keeps what it is asked to emit, for the head-less
// programs and tests.
class RecordingAppHandle : public AppHandle {
 public:
  Status emit(std::string_view event, std::string_view payload_json) override;
  std::shared_ptr<void> find_state(std::type_index type) const override {
    return states_.find_erased(type);
  }

  ManagedStates& states() { return states_; }
  std::vector<EmittedEvent> events() const;

 private:
  ManagedStates states_;
  mutable std::mutex mutex_;
  std::vector<EmittedEvent> events_;
};

}  // namespace nuvra::invoke
