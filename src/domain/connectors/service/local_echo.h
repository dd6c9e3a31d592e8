// The local echo reference plugin: "debug.echo" of the installed plugin
// "nuvra.reference.local-echo" runs against its loopback service without a connection, with
// request and result records of the loop contract and a plugin audit before and after.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/service/action_types.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::service {

inline constexpr std::string_view kLocalEchoPluginId = "nuvra.reference.local-echo";

// --- loop contract tool call records ---

enum class LoopToolCallStatus : std::uint8_t {
  kReady,
  kRunning,
  kSucceeded,
  kFailed,
  kBlocked,
  kNeedsReview,
  kNeedsConnection
};
// "succeeded", "needs-review", ... as the records write them.
std::string_view loop_tool_call_status_text(LoopToolCallStatus status);
// "completed", "needs_review", ... as action results show them.
std::string_view loop_tool_call_action_status(LoopToolCallStatus status);

struct LoopToolCallRequest {
  std::uint32_t schema_version = 1;
  std::string request_id;
  std::string caller_kind;
  std::string caller_id;
  std::string plugin_id;
  std::string plugin_version;
  std::string contribution_id;
  std::string capability_id;
  std::optional<std::string> route_id;
  std::optional<std::string> connection_instance_id;
  std::optional<std::string> resource_id;
  std::optional<std::string> grant_id;
  std::optional<std::string> approval_id;
  std::string input_summary;
  std::optional<std::string> input_ref;
  std::optional<std::string> idempotency_key;
  boost::json::value policy_snapshot;
};

struct LoopToolCallResult {
  std::uint32_t schema_version = 1;
  std::string request_id;
  LoopToolCallStatus status = LoopToolCallStatus::kReady;
  std::string output_summary;
  std::optional<std::string> output_ref;
  std::vector<std::string> artifact_refs;
  std::vector<std::string> provenance_refs;
  std::optional<std::string> receipt_ref;
  std::optional<std::string> diagnostics_ref;
  std::optional<std::string> blocked_reason;
  std::string redaction_policy;
};

// Keys in ascending order, nulls written.
boost::json::object write_loop_tool_call_request(const LoopToolCallRequest& request);
boost::json::object write_loop_tool_call_result(const LoopToolCallResult& result);

// --- the installed plugin records this path reads ---

struct InstalledPluginView {
  std::string plugin_id;
  std::string version;
  std::string lifecycle_state;
  std::optional<std::string> manifest_digest;
  std::optional<std::string> package_digest;
  boost::json::value record;  // the whole record as stored
};
// The plugin lockfile read under its lock; a missing lockfile holds no plugins.
Result<std::map<std::string, InstalledPluginView>> load_strict_plugin_lockfile_locked();

struct ReferenceCapability {
  std::string id;  // "capability.debug.echo.local-echo"
  std::string plugin_id;
  std::vector<std::string> capability_ids;
  std::string status;  // "ready" when runnable
  std::string manifest_digest;
};
// The reference capabilities of the registered-enabled reference plugins, by plugin id.
Result<std::vector<ReferenceCapability>> list_reference_plugin_capabilities();
const ReferenceCapability* find_ready_local_echo_capability(
    const std::vector<ReferenceCapability>& capabilities);

// --- the run ---

bool is_local_echo_reference_target(const ExecuteConnectionCapabilityInput& request);
// "timeoutMs", else "timeout_ms", when a non-negative integer, clamped to 250..10,000 ms;
// 2,500 ms without one.
std::chrono::milliseconds local_echo_timeout(const boost::json::value& input);
// "{base}/echo" of a loopback base URL only.
Result<std::string> local_echo_endpoint(std::string_view base_url);

struct LocalEchoOutcome {
  LoopToolCallRequest request;
  LoopToolCallResult result;
  boost::json::value detail;  // {"adapter", "endpoint", "timeoutMs", "manifestDigest", ...}
  boost::json::value output;
  // The plugin as the run read it (no record): the route names the same version and digests.
  InstalledPluginView plugin;
};
// Refuses an absent or disabled plugin, and the plugin's failed checks, before anything is
// audited or sent; a failed exchange is a failed result whose blocked reason is its code
// ("request_failed", "http_status_<status>"), a failed answer keeping its parsed body.
Result<LocalEchoOutcome> execute_plugin_reference_action(const boost::json::value& input);

// The synthetic route that stands for the plugin; `outcome` folds the run's ids in.
records::ResolvedConnectionRoute build_local_echo_reference_route(
    const ExecuteConnectionCapabilityInput& request, const InstalledPluginView& plugin,
    const LocalEchoOutcome* outcome);
// The route shown before running; refused when the plugin is not ready.
Result<records::ResolvedConnectionRoute> local_echo_reference_route(
    const ExecuteConnectionCapabilityInput& request);

// The executor's reference path: the run and its action result on the plugin's route.
ExecutorOutcome run_local_echo_reference(const ExecuteConnectionCapabilityInput& request,
                                         const boost::json::value& input);

}  // namespace nuvra::domain::connectors::service
