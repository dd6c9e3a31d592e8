#include "commands/sandbox/lan/lan_session.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/json.hpp>

#include "domain/shared_helpers/project_terminals.h"
#include "storage/app_database.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

// Errors that end a session at once, whatever its age.
constexpr std::string_view kEndingErrors[] = {
    "lan_lease_expired",    "lan_account_changed",           "lan_project_changed",
    "lan_authority_denied", "lan_private_assistant_project", "lan_saved_project_chat_required"};
constexpr auto kStaleSession = std::chrono::seconds(605);

std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}
LanSessionRegistry& registry_instance() {
  static LanSessionRegistry registry;
  return registry;
}

// Renewal margins: seconds of lease that must be left before a request goes out.
std::int64_t lease_margin(std::string_view op) {
  if (op == "desktop.launch") return 105;
  if (op == "desktop.quiesce") return 90;
  return 70;
}

std::atomic<bool>& exit_close_abandoned() {
  static std::atomic<bool> abandoned{false};
  return abandoned;
}

Status check_project(const LanSession& session) {
  // Also the watch of every exchange: a close the exit gave up on ends at its next look.
  if (exit_close_abandoned().load()) return fail("lan_exit_sync_timeout");
  if (auto s = check_lan_project_snapshot(session.snapshot); !s) return s;
  if (!same_project_directory(session.snapshot.root, session.project_root.root)) {
    return fail("lan_project_changed");
  }
  return ok();
}

// Readiness before a request: a busy owner is retried for up to 8 seconds.
Status wait_lan_session_ready(const LanSession& session) {
  const auto deadline = Clock::now() + std::chrono::seconds(8);
  while (true) {
    auto checked = check_lan_session(session);
    if (checked || checked.error().text() != kLanOwnerUnavailable || Clock::now() >= deadline) {
      return checked;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
}

}  // namespace

Result<LanProjectSnapshot> load_lan_project_snapshot(std::string_view chat_session_id) {
  NUVRA_TRY_LET(std::string id, domain::shared_helpers::validate_terminal_session_id(chat_session_id));
  auto db = storage::open_app_database();
  if (!db) return fail("lan_project_lookup_failed");
  return domain::code_mode::resolve_lan_chat_project(*db, id);
}

Status check_lan_project_snapshot(const LanProjectSnapshot& snapshot) {
  NUVRA_TRY_LET(LanProjectSnapshot fresh, load_lan_project_snapshot(snapshot.session_id));
  if (fresh.project_id != snapshot.project_id || fresh.session_id != snapshot.session_id ||
      fresh.root.lexically_normal() != snapshot.root.lexically_normal() ||
      fresh.volume_serial != snapshot.volume_serial || fresh.file_index != snapshot.file_index) {
    return fail("lan_project_changed");
  }
  return ok();
}

LanSessionRegistryLock::LanSessionRegistryLock()
    : lock_(registry_mutex()), registry_(&registry_instance()) {}

bj::object build_lan_session_status(const LanSession& session, std::string_view state) {
  bj::array conflicts;
  for (const auto& c : session.conflicts) conflicts.emplace_back(c);
  bj::object out;
  out["state"] = state;
  out["projectId"] = session.snapshot.project_id;
  out["nodeId"] = session.node.node_id;
  out["run"] = session.lease.run;
  out["width"] = session.width;
  out["height"] = session.height;
  out["conflicts"] = std::move(conflicts);
  out["error"] = session.last_error ? bj::value(*session.last_error) : bj::value(nullptr);
  return out;
}

bj::object lan_closed_status() { return bj::object{{"state", "closed"}, {"conflicts", bj::array{}}}; }

void set_lan_exit_close_abandoned(bool abandoned) { exit_close_abandoned().store(abandoned); }

Status check_lan_session(const LanSession& session) {
  if (auto s = check_lan_lease_expiry(session.lease.expires_at); !s) return s;
  if (auto s = verify_lan_owner(session.owner); !s) return s;
  return check_project(session);
}

Status refresh_lan_sessions(LanSessionRegistry& registry) {
  if (registry.active) {
    auto checked = check_lan_session(*registry.active);
    if (!checked) {
      if (checked.error().text() == kLanOwnerUnavailable) return checked;
      registry.active->last_error = checked.error().text();
      end_lan_session(registry, "failed");
    }
  }
  if (registry.final_status) {
    auto checked = verify_lan_owner(registry.final_status->owner);
    if (!checked) {
      if (checked.error().text() == kLanOwnerUnavailable) return checked;
      // A final status is never shown to another account.
      registry.final_status.reset();
    }
  }
  return ok();
}

Status refresh_lan_sessions_within(LanSessionRegistry& registry, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    auto refreshed = refresh_lan_sessions(registry);
    if (refreshed || refreshed.error().text() != kLanOwnerUnavailable || Clock::now() >= deadline) {
      return refreshed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
}

Result<LanSession*> select_lan_run(LanSessionRegistry& registry, std::string_view chat_session_id,
                                   std::string_view run) {
  NUVRA_TRY(refresh_lan_sessions_within(registry, kLanRefreshLimit));
  if (!registry.active || registry.active->chat_session_id != chat_session_id ||
      registry.active->lease.run != run) {
    return fail("lan_run_ended");
  }
  return &*registry.active;
}

void record_lan_session_error(LanSessionRegistry& registry, std::string_view error) {
  if (!registry.active) return;
  LanSession& session = *registry.active;
  session.last_error = std::string(error);
  if (!session.connection) {
    end_lan_session(registry, "failed");
    return;
  }
  if (std::ranges::find(kEndingErrors, error) != std::end(kEndingErrors)) {
    end_lan_session(registry, "failed");
    return;
  }
  if (error == kLanOwnerUnavailable) return;
  if (Clock::now() - session.opened_at > kStaleSession) end_lan_session(registry, "failed");
}

bj::object end_lan_session(LanSessionRegistry& registry, std::string_view reason) {
  if (!registry.active) return lan_closed_status();
  LanSession session = std::move(*registry.active);
  registry.active.reset();
  bj::object status = build_lan_session_status(session, reason);
  registry.final_status = LanFinalStatus{status, session.chat_session_id, session.owner};
  // Dropping the session closes the connection (nothing more is sent) and the root handle.
  return status;
}

Result<bj::value> lan_request_with_lease(LanSession& session, std::string_view op,
                                         const bj::value& args) {
  NUVRA_TRY(wait_lan_session_ready(session));
  if (session.lease.expires_at - unix_now() < lease_margin(op)) {
    NUVRA_TRY_LET(Lease renewed, request_lan_lease(session.owner, session.node,
                                                 session.snapshot.project_id, session.lease));
    session.lease = std::move(renewed);
    NUVRA_TRY(wait_lan_session_ready(session));
  }
  const LanSessionWatch watch{.owner = session.owner,
                              .project = [&session] { return check_project(session); }};
  bool watch_failed = false;
  auto outcome = send_lan_request(
      session.connection, op, args,
      LanLeaseView{session.lease.run, session.lease.lease, session.lease.expires_at}, watch,
      &watch_failed);
  if (watch_failed) return outcome;
  // The outcome counts only while the session still checks out; a busy owner is waited for.
  while (true) {
    Status checked = check_lan_session(session);
    if (checked) return outcome;
    if (checked.error().text() != kLanOwnerUnavailable) return std::unexpected(checked.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace nuvra::commands::sandbox
