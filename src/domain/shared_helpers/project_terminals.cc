#include "domain/shared_helpers/project_terminals.h"

#include <map>
#include <mutex>

#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::domain::shared_helpers {
namespace {

struct Terminal {
  std::string terminal_id;
  ProjectTerminalKill kill;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, Terminal, std::less<>> terminals;
};

Registry& registry() {
  static auto& r = *new Registry();
  return r;
}

}  // namespace

std::string register_project_terminal(std::string session_key, ProjectTerminalKill kill) {
  std::string id = new_uuid_v4();
  std::lock_guard lock(registry().mutex);
  registry().terminals[std::move(session_key)] = Terminal{id, std::move(kill)};
  return id;
}

void forget_project_terminal(std::string_view session_key) {
  std::lock_guard lock(registry().mutex);
  if (auto it = registry().terminals.find(session_key); it != registry().terminals.end()) {
    registry().terminals.erase(it);
  }
}

bool close_project_terminal_for_session(std::string_view session_key,
                                        std::optional<std::string_view> second_key,
                                        std::string_view reason) {
  ProjectTerminalKill kill;
  {
    std::lock_guard lock(registry().mutex);
    auto& terminals = registry().terminals;
    auto it = terminals.find(session_key);
    if (it == terminals.end() && second_key) it = terminals.find(*second_key);
    if (it == terminals.end()) return false;
    kill = std::move(it->second.kill);
    terminals.erase(it);
  }
  // Killed outside the lock: the kill may take its time or call back into the registry.
  if (kill) kill(reason);
  return true;
}

bool close_project_terminal_by_key(std::string_view key,
                                   std::optional<std::string_view> expected_terminal_id,
                                   std::string_view reason) {
  ProjectTerminalKill kill;
  {
    std::lock_guard lock(registry().mutex);
    auto& terminals = registry().terminals;
    auto it = terminals.find(trim(key));
    if (it == terminals.end()) return false;
    // An id of an earlier terminal of this key leaves the new one running.
    if (expected_terminal_id && it->second.terminal_id != *expected_terminal_id) return false;
    kill = std::move(it->second.kill);
    terminals.erase(it);
  }
  if (kill) kill(reason);
  return true;
}

}  // namespace nuvra::domain::shared_helpers
