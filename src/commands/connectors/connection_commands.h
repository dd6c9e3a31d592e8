// The connection commands of the interface: instances, the authorization overview, grants,
// resources, routes, the API-key connect, the OAuth start and the capability run, with their
// argument records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/catalog/connector_adapter.h"
#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/store/grant_rules.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::connectors {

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
             field("actionInvocationId", &T::action_invocation_id).defaulted(),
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

struct DiscoverConnectionResourcesInput {
  std::string instance_id;
  std::optional<std::vector<std::string>> domains;
  std::optional<std::string> page_token;
  std::optional<std::uint32_t> page_size;
  std::optional<std::string> parent_ref;
  std::optional<std::string> query;
  std::optional<bool> persist;
};
NUVRA_RECORD(DiscoverConnectionResourcesInput, "DiscoverConnectionResourcesInput",
             field("instanceId", &T::instance_id), field("domains", &T::domains),
             field("pageToken", &T::page_token), field("pageSize", &T::page_size),
             field("parentRef", &T::parent_ref), field("query", &T::query),
             field("persist", &T::persist))

// The connector service's grant write: the view refreshed first, the personal assistant's
// Gmail read grant to its own store, every other grant to the connection store.
Result<domain::connectors::records::ConnectionGrant> upsert_connection_grant(
    const domain::connectors::store::UpsertConnectionGrantInput& input);
// The guard, then the browser pairing refusal, then the write.
Result<domain::connectors::records::ConnectionGrant> guarded_upsert_connection_grant(
    const domain::connectors::store::UpsertConnectionGrantInput& input);

Status register_connection_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::connectors
