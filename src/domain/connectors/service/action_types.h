// The one request and result form of a connection action, shared by the pinned runner, the
// executor and every caller (interface command, workflows, chats, scheduled tasks).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "domain/connectors/catalog/catalog_records.h"
#include "domain/connectors/records/connection_records.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::service {

enum class ConnectionActionCaller {
  kChat,
  kWorkflow,
  kScheduledTask,
  kTavrel,
  kChannel,
  kKnowledge,
  kVideo,
  kMedia,
  kDomainPack,
  kLiveArtifact,
  kLegacyInternal,
};
NUVRA_STRING_ENUM(ConnectionActionCaller, "ConnectionActionCaller",
                  value(ConnectionActionCaller::kChat, "chat"),
                  value(ConnectionActionCaller::kWorkflow, "workflow"),
                  value(ConnectionActionCaller::kScheduledTask, "scheduled_task"),
                  value(ConnectionActionCaller::kTavrel, "tavrel"),
                  value(ConnectionActionCaller::kChannel, "channel"),
                  value(ConnectionActionCaller::kKnowledge, "knowledge"),
                  value(ConnectionActionCaller::kVideo, "video"),
                  value(ConnectionActionCaller::kMedia, "media"),
                  value(ConnectionActionCaller::kDomainPack, "domain_pack"),
                  value(ConnectionActionCaller::kLiveArtifact, "live_artifact"),
                  value(ConnectionActionCaller::kLegacyInternal, "legacy_internal"))

struct ConnectionActionContext {
  std::optional<std::string> action_invocation_id;
  ConnectionActionCaller caller = ConnectionActionCaller::kLegacyInternal;
  std::optional<std::string> session_id;
  std::optional<std::string> run_id;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> node_id;
  std::optional<std::string> task_id;
  std::optional<std::string> task_run_id;
  std::optional<std::string> trigger;
  std::optional<std::uint32_t> attempt;
  std::optional<std::string> tenant_id;
  std::optional<std::string> account_id;
  std::optional<std::string> organization_id;
  std::optional<std::string> required_grant_id;
  std::optional<std::string> approval_id;
  std::optional<std::string> idempotency_key;
};
NUVRA_RECORD(ConnectionActionContext, "ConnectionActionContext",
             field("actionInvocationId", &T::action_invocation_id).defaulted().omit_if_none(),
             field("caller", &T::caller).defaulted(),
             field("sessionId", &T::session_id).defaulted(), field("runId", &T::run_id).defaulted(),
             field("toolCallId", &T::tool_call_id).defaulted(),
             field("nodeId", &T::node_id).defaulted(), field("taskId", &T::task_id).defaulted(),
             field("taskRunId", &T::task_run_id).defaulted(),
             field("trigger", &T::trigger).defaulted(), field("attempt", &T::attempt).defaulted(),
             field("tenantId", &T::tenant_id).defaulted(),
             field("accountId", &T::account_id).defaulted(),
             field("organizationId", &T::organization_id).defaulted(),
             field("requiredGrantId", &T::required_grant_id).defaulted(),
             field("approvalId", &T::approval_id).defaulted(),
             field("idempotencyKey", &T::idempotency_key).defaulted())

struct ExecuteConnectionCapabilityInput {
  std::string capability_id;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::optional<std::string> scope_kind;
  std::optional<std::string> scope_id;
  std::optional<std::vector<std::string>> resource_refs;
  std::optional<std::string> target_instance_id;
  std::optional<std::string> target_connection_name;
  std::optional<ConnectionActionContext> invocation_context;
  std::optional<boost::json::value> input_json;
};
NUVRA_RECORD(ExecuteConnectionCapabilityInput, "ExecuteConnectionCapabilityInput",
             field("capabilityId", &T::capability_id), field("roleId", &T::role_id),
             field("projectId", &T::project_id), field("scopeKind", &T::scope_kind),
             field("scopeId", &T::scope_id), field("resourceRefs", &T::resource_refs),
             field("targetInstanceId", &T::target_instance_id),
             field("targetConnectionName", &T::target_connection_name),
             field("invocationContext", &T::invocation_context), field("inputJson", &T::input_json))

// A request as a board context snapshot freezes it and as the runner checks it against that
// snapshot: {"input": the request with every field written, absent optional ones as null and
// absent resource references as an empty list}.
inline boost::json::value board_context_capability_input(ExecuteConnectionCapabilityInput input) {
  if (!input.resource_refs) input.resource_refs.emplace();
  boost::json::object document;
  document["input"] = to_json_value(input);
  return document;
}

// The result of one action, from the executor and from the runner. Its stored form
// (`WireResult`) is written by the runner's result shaping.
struct ConnectorActionResult {
  std::uint32_t schema_version = 1;
  std::string capability_id;
  records::ResolvedConnectionRoute route;
  std::string status;
  std::string message;
  boost::json::value output_json;
  boost::json::value detail_json;
  friend bool operator==(const ConnectorActionResult&, const ConnectorActionResult&) = default;
};
NUVRA_RECORD(ConnectorActionResult, "ConnectorActionResult",
             field("schemaVersion", &T::schema_version), field("capabilityId", &T::capability_id),
             field("route", &T::route), field("status", &T::status), field("message", &T::message),
             field("outputJson", &T::output_json), field("detailJson", &T::detail_json))

// How far an executor failure got: whether the provider was reached decides whether the
// reserved quota unit is spent and whether a repeat may run again.
enum class DispatchClass : std::uint8_t {
  kNotDispatched = 0,
  kDispatched = 1,
  kOutcomeUnknown = 2,
  kUnclassified = 3,
};

struct ExecutorFailure {
  std::string message;
  DispatchClass dispatch_class = DispatchClass::kUnclassified;
};

using ExecutorOutcome = std::expected<ConnectorActionResult, ExecutorFailure>;

// A host's addresses for an outside call, after the public-address check; tests put a
// loopback answer in place of the real lookup.
using PublicHostResolver = std::function<std::expected<std::vector<std::string>, std::string>(
    const std::string& host, std::uint16_t port)>;

class ForeignHostSessions;
class ForeignHostGate;

// What the executor needs of the program it runs in.
struct ConnectionActionEnv {
  std::filesystem::path app_db;  // the usage store's database (app.db)
  // The application configuration the branches read: the managed-gateway view when asked
  // for, else the connection projection view. The failure text is the loader's own.
  std::function<std::expected<boost::json::value, std::string>(bool managed_view)> load_config;
  // None: the system resolver with the public-address check.
  PublicHostResolver resolve_public_host;
  // Foreign-host actions: the route resolved again now, the connector catalog entry of the
  // route's connector (its definition, which carries the reviewed catalog and contracts), and
  // the connected host sessions (none: the probe, which has none).
  std::function<Result<records::ResolvedConnectionRoute>(const ExecuteConnectionCapabilityInput&)>
      resolve_route;
  std::function<Result<std::optional<catalog::ConnectorDefinition>>(std::string_view connector_id)>
      find_connector_catalog_entry;
  const ForeignHostSessions* foreign_host_sessions = nullptr;
  // Admits each host call against the stored instance, catalog, grant and live sessions;
  // none: nothing is sent.
  const ForeignHostGate* foreign_host_gate = nullptr;
  // A chat run's analysis folder (database CSV copies go beside it); none: no copies.
  std::function<Result<std::filesystem::path>(std::string_view thread_id, std::string_view run_id)>
      chat_analysis_folder;
};

// The connection action executor: the write gates and audit, then the branch for the
// route's connector and capability. Blocking; the runner calls it through its dispatch
// operation, off the async threads.
ExecutorOutcome execute_connection_action(const ConnectionActionEnv& env,
                                          const ExecuteConnectionCapabilityInput& input,
                                          const records::ResolvedConnectionRoute& route,
                                          const boost::json::value& input_json);

// The executor the runner calls; tests put a fake in its place.
using ConnectionActionExecutor = std::function<ExecutorOutcome(
    const ConnectionActionEnv&, const ExecuteConnectionCapabilityInput&,
    const records::ResolvedConnectionRoute&, const boost::json::value&)>;

}  // namespace nuvra::domain::connectors::service
