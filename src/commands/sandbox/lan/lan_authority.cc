#include "commands/sandbox/lan/lan_authority.h"

#include <algorithm>

namespace nuvra::commands::sandbox {
namespace {

// Errors that end a run at once, whatever its age.
constexpr std::string_view kEndingErrors[] = {
    "lan_lease_expired",    "lan_account_changed",           "lan_project_changed",
    "lan_authority_denied", "lan_private_assistant_project", "lan_saved_project_chat_required"};
constexpr auto kStaleRun = std::chrono::seconds(605);

}  // namespace

LanAuthority::Held LanAuthority::acquire() {
  return Held{std::unique_lock(mutex_), &active_, &request_};
}

void LanAuthority::install(LanRun run, LanNodeRequest request) {
  std::lock_guard lock(mutex_);
  active_ = std::move(run);
  request_ = std::move(request);
}

void LanAuthority::clear() {
  std::lock_guard lock(mutex_);
  active_.reset();
  request_ = nullptr;
}

LanAuthority& lan_authority() {
  static LanAuthority authority;
  return authority;
}

Result<LanRun*> check_lan_run_identity(LanAuthority::Held& held, std::string_view run,
                                       std::string_view session_id) {
  std::optional<LanRun>& active = *held.active;
  if (!active || active->run != run || active->session_id != session_id) {
    return fail("lan_run_ended");
  }
  return &*active;
}

Result<boost::json::value> send_lan_desktop_request(LanAuthority::Held& held,
                                                    std::string_view method,
                                                    const boost::json::value& payload) {
  if (!*held.active) return fail("lan_run_ended");
  if (!*held.request) return fail("lan_node_unreachable");
  return (*held.request)(**held.active, method, payload);
}

void record_lan_run_error(LanAuthority::Held& held, std::string_view error) {
  std::optional<LanRun>& active = *held.active;
  if (!active) return;
  active->error = std::string(error);
  const bool ending = std::ranges::find(kEndingErrors, error) != std::end(kEndingErrors);
  const bool stale = error != "lan_owner_verification_unavailable" &&
                     std::chrono::steady_clock::now() - active->recorded_at > kStaleRun;
  if (active->in_phase || ending || stale) {
    active.reset();
    *held.request = nullptr;
  }
}

boost::json::object lan_run_status_json(const LanRun& run, std::string_view state) {
  boost::json::object out;
  out["conflicts"] = run.conflicts;
  out["error"] = run.error ? boost::json::value(*run.error) : boost::json::value(nullptr);
  out["height"] = run.height;
  out["nodeId"] = run.node_id;
  out["projectId"] = run.project_id;
  out["run"] = run.run;
  out["state"] = state;
  out["width"] = run.width;
  return out;
}

}  // namespace nuvra::commands::sandbox
