// The start-up task list: the long-lived work that the setup hook starts, each task once per
// process, in the order it was registered.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace nuvra::desktop {

// Starts a task's long-lived work and returns; the work itself runs on the shared runtime or
// a thread of its own. An error means the task did not start.
using StartupTaskStarter = std::function<Status()>;

inline constexpr std::string_view kStartupLogTarget = "nuvra_desktop";

class StartupTaskList {
 public:
  // "duplicate start-up task: <name>" for a name already registered (the first one stays);
  // "a start-up task needs a name and a starter" for an empty name or starter.
  Status add(std::string name, StartupTaskStarter starter);

  // Starts, in registration order, every task that this list has not started before. A
  // starter that fails (or throws) is logged as a warning, "[Startup] <name> failed to start:
  // <error>", and counts as tried: it is not started again. Returns the names started now.
  std::vector<std::string> start_pending();
  // The same, but only the pending tasks up to and including `name`, so the setup steps can
  // interleave their own work with the list's. A name the list does not hold starts nothing.
  std::vector<std::string> start_through(std::string_view name);

  std::vector<std::string> names() const;

 private:
  struct Entry {
    std::string name;
    StartupTaskStarter starter;
    bool tried = false;
  };
  std::vector<std::string> start(std::optional<std::string_view> through);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The process's list, which the setup hook starts.
StartupTaskList& startup_tasks();

inline Status register_startup_task(std::string name, StartupTaskStarter starter) {
  return startup_tasks().add(std::move(name), std::move(starter));
}

// Registers the tasks of the wiring's start-up task list (today the storage housekeeping).
// Safe to call more than once.
void register_builtin_startup_tasks();

}  // namespace nuvra::desktop
