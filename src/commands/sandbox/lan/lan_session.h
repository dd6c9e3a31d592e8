// The one LAN desktop session of this process, the final status of the last one that ended,
// and the steps that keep them honest: refresh (end a session whose lease, owner or project no
// longer checks out), find the run a command names, record a request's error, end a session.
// Every LAN command holds the registry's lock for its whole step, node requests included.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "commands/sandbox/lan/lan_authority.h"
#include "commands/sandbox/lan/lan_files.h"
#include "commands/sandbox/lan/lan_owner.h"
#include "commands/sandbox/lan/lan_transport.h"
#include "domain/code_mode/lan_project_binding.h"
#include "domain/command_runs/lan_project.h"
#include "utils/error.h"

namespace nuvra::commands::sandbox {

// The identity of the chat's saved project, pinned for the whole of the LAN work.
using LanProjectSnapshot = domain::code_mode::LanProjectBinding;

// A fresh snapshot of the chat's project; "terminal_session_invalid" for a bad id.
Result<LanProjectSnapshot> load_lan_project_snapshot(std::string_view chat_session_id);
// "lan_project_changed" unless a fresh snapshot has the same id, chat, root and directory.
Status check_lan_project_snapshot(const LanProjectSnapshot& snapshot);


struct LanSession {
  LanConnectionSlot connection;
  LanOwner owner;
  LanProjectSnapshot snapshot;
  std::string chat_session_id;
  Node node;
  Lease lease;
  domain::command_runs::LanProject project_root;
  std::optional<std::string> last_error;
  std::chrono::steady_clock::time_point opened_at = std::chrono::steady_clock::now();
  std::vector<std::string> conflicts;
  LanFileManifest baseline;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool quiesced = false;
  bool closing = false;
};

struct LanFinalStatus {
  boost::json::object status;
  std::string chat_session_id;
  LanOwner owner;
};

struct LanSessionRegistry {
  std::optional<LanSession> active;
  std::optional<LanFinalStatus> final_status;
};

// The process's registry behind its lock; the guard is held for a whole step.
class LanSessionRegistryLock {
 public:
  LanSessionRegistryLock();
  LanSessionRegistry& operator*() { return *registry_; }
  LanSessionRegistry* operator->() { return registry_; }

 private:
  std::unique_lock<std::mutex> lock_;
  LanSessionRegistry* registry_;
};

boost::json::object build_lan_session_status(const LanSession& session, std::string_view state);
boost::json::object lan_closed_status();

// Lease, owner, project snapshot and project directory, in that order.
Status check_lan_session(const LanSession& session);
// While set, every check of a session (also the watch of an exchange under way) fails with
// "lan_exit_sync_timeout": the exit's close, once its limit has run out, ends at its next look.
void set_lan_exit_close_abandoned(bool abandoned);

Status refresh_lan_sessions(LanSessionRegistry& registry);
Status refresh_lan_sessions_within(LanSessionRegistry& registry, std::chrono::milliseconds limit);
inline constexpr auto kLanRefreshLimit = std::chrono::seconds(2);

// The active session of this chat and run, or "lan_run_ended".
Result<LanSession*> select_lan_run(LanSessionRegistry& registry, std::string_view chat_session_id,
                                   std::string_view run);
void record_lan_session_error(LanSessionRegistry& registry, std::string_view error);
boost::json::object end_lan_session(LanSessionRegistry& registry, std::string_view reason);

// One node request under a lease with enough time left, its outcome kept only while the
// session still checks out.
Result<boost::json::value> lan_request_with_lease(LanSession& session, std::string_view op,
                                                  const boost::json::value& args);

}  // namespace nuvra::commands::sandbox
