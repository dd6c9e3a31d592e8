// Browser work sessions of the extension bridge as the capsule hand-off needs them: claiming a
// session for a provider console, recording its hand-off state, and the hand-off command that
// plans a "browser_extension" delivery and hands the session to the user. The bridge state is
// "extension/state.json" under the data directory and the capsules' sessions are kept beside it
// in "app-capsule-sessions.json"; writers of either hold a process mutex and then the bridge
// state's lock file, from load to save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/app_capsules/delivery_plan.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::app_capsules {

// Ends the browser work of every run holding an active lease on a tab (the extension's run end
// lives above this library); the wiring installs it.
using BrowserTabLeaseRelease = Status (*)(std::uint64_t tab_id);
void install_browser_tab_lease_release(BrowserTabLeaseRelease release);

std::filesystem::path extension_state_file_path();
std::filesystem::path app_capsule_sessions_file_path();

// A session is kept as the JSON object the bridge stores, so members other parts own survive.
struct BrowserWorkSessionDraft {
  std::string url;
  std::string label;
  std::string external_ref;
  std::string status;
  std::optional<std::string> company_id;
};
Result<boost::json::value> claim_browser_work_session(const BrowserWorkSessionDraft& draft);

Result<boost::json::value> set_browser_session_handoff_state(
    std::string_view session_id, std::string_view state, const std::optional<std::string>& message,
    const boost::json::value& details);
Result<boost::json::value> record_browser_session_handoff(std::string_view session_id,
                                                          std::string_view state,
                                                          const std::optional<std::string>& message,
                                                          const boost::json::value& details);

struct AppCapsuleBrowserHandoffInput {
  std::optional<std::string> workspace_id;
  std::string capsule_id;
  std::optional<std::string> provider_id;
  std::optional<std::string> execution_target;
  std::optional<std::string> project_id;
  std::optional<std::string> company_id;
};
NUVRA_RECORD(AppCapsuleBrowserHandoffInput, "AppCapsuleBrowserHandoffInput",
             field("workspaceId", &T::workspace_id), field("capsuleId", &T::capsule_id),
             field("providerId", &T::provider_id), field("executionTarget", &T::execution_target),
             field("projectId", &T::project_id), field("companyId", &T::company_id))

struct AppCapsuleBrowserHandoff {
  std::string capsule_id;
  std::string provider_id;
  std::string provider_label;
  std::string target_url;
  std::string status = "handoff_requested";
  std::string message;
  boost::json::value browser_session;
  AppCapsuleDeliveryPlan delivery_plan;
};
NUVRA_RECORD(AppCapsuleBrowserHandoff, "AppCapsuleBrowserHandoff",
             field("capsuleId", &T::capsule_id), field("providerId", &T::provider_id),
             field("providerLabel", &T::provider_label), field("targetUrl", &T::target_url),
             field("status", &T::status), field("message", &T::message),
             field("browserSession", &T::browser_session), field("deliveryPlan", &T::delivery_plan))

// None when the capsule does not exist.
Result<std::optional<AppCapsuleBrowserHandoff>> prepare_app_capsule_browser_handoff(
    const AppCapsuleBrowserHandoffInput& input);

}  // namespace nuvra::domain::app_capsules
