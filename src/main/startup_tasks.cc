// The start-up task list and the tasks this program registers on it.
#include "main/startup_tasks.h"

#include <exception>
#include <utility>

#include "utils/logging.h"
#include "wiring/program_wiring.h"

namespace nuvra::desktop {

Status StartupTaskList::add(std::string name, StartupTaskStarter starter) {
  if (name.empty() || !starter) return fail("a start-up task needs a name and a starter");
  std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.name == name) return fail("duplicate start-up task: {}", name);
  }
  entries_.push_back(Entry{std::move(name), std::move(starter)});
  return ok();
}

std::vector<std::string> StartupTaskList::start_pending() { return start(std::nullopt); }

std::vector<std::string> StartupTaskList::start_through(std::string_view name) {
  return start(name);
}

std::vector<std::string> StartupTaskList::start(std::optional<std::string_view> through) {
  // Starters run outside the lock so one may register further tasks; those start on the
  // next call.
  std::vector<std::pair<std::string, StartupTaskStarter>> pending;
  {
    std::lock_guard lock(mutex_);
    std::size_t end = entries_.size();
    if (through) {
      end = 0;
      while (end < entries_.size() && entries_[end].name != *through) ++end;
      if (end == entries_.size()) return {};
      ++end;
    }
    for (std::size_t i = 0; i < end; ++i) {
      Entry& entry = entries_[i];
      if (entry.tried) continue;
      entry.tried = true;
      pending.emplace_back(entry.name, entry.starter);
    }
  }
  std::vector<std::string> started;
  for (auto& [name, starter] : pending) {
    Status status = ok();
    try {
      status = starter();
    } catch (const std::exception& e) {
      status = fail("{}_worker_failed: {}", name, e.what());
    } catch (...) {
      status = fail("{}_worker_failed: unknown exception", name);
    }
    if (status) {
      started.push_back(name);
    } else {
      NUVRA_LOG_WARN(kStartupLogTarget, "[Startup] {} failed to start: {}", name, status.error());
    }
  }
  return started;
}

std::vector<std::string> StartupTaskList::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const Entry& entry : entries_) out.push_back(entry.name);
  return out;
}

StartupTaskList& startup_tasks() {
  static StartupTaskList list;
  return list;
}

void register_builtin_startup_tasks() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The wiring test keeps the names unique, so no add is refused here.
    for (const wiring::StartupTask& task : wiring::startup_task_list()) {
      (void)register_startup_task(std::string(task.name), task.start);
    }
  });
}

}  // namespace nuvra::desktop
