// The folder a chat run works in, registered by the page or by a direct run's admission, and
// the execution workspace profile that may limit the run inside it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/execution_ledger/run_workspace_bindings.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::chat {

enum class ExecutionWorkspaceContinuity { kEphemeral, kRunDurable, kProjectDurable };
NUVRA_STRING_ENUM(ExecutionWorkspaceContinuity, "ExecutionWorkspaceContinuity",
                  value(ExecutionWorkspaceContinuity::kEphemeral, "ephemeral"),
                  value(ExecutionWorkspaceContinuity::kRunDurable, "run_durable"),
                  value(ExecutionWorkspaceContinuity::kProjectDurable, "project_durable"));
enum class ExecutionWorkspaceRedactionLevel { kMetadataOnly, kOpaqueRefsOnly };
NUVRA_STRING_ENUM(ExecutionWorkspaceRedactionLevel, "ExecutionWorkspaceRedactionLevel",
                  value(ExecutionWorkspaceRedactionLevel::kMetadataOnly, "metadata_only"),
                  value(ExecutionWorkspaceRedactionLevel::kOpaqueRefsOnly, "opaque_refs_only"));

struct ExecutionWorkspacePolicyLayer {
  std::string source_ref;
  std::vector<std::string> allowed_capability_refs;
  std::vector<std::string> denied_capability_refs;
  std::vector<std::string> allowed_command_policy_ids;
  std::vector<std::string> denied_command_policy_ids;
  std::vector<std::string> allowed_connection_grant_refs;
  std::vector<std::string> denied_connection_grant_refs;
  std::vector<std::string> allowed_egress_hosts;
  std::vector<std::string> denied_egress_hosts;
  ExecutionWorkspaceRedactionLevel redaction = ExecutionWorkspaceRedactionLevel::kMetadataOnly;
};
NUVRA_RECORD(ExecutionWorkspacePolicyLayer, "ExecutionWorkspacePolicyLayer",
             field("sourceRef", &T::source_ref),
             field("allowedCapabilityRefs", &T::allowed_capability_refs).defaulted(),
             field("deniedCapabilityRefs", &T::denied_capability_refs).defaulted(),
             field("allowedCommandPolicyIds", &T::allowed_command_policy_ids).defaulted(),
             field("deniedCommandPolicyIds", &T::denied_command_policy_ids).defaulted(),
             field("allowedConnectionGrantRefs", &T::allowed_connection_grant_refs).defaulted(),
             field("deniedConnectionGrantRefs", &T::denied_connection_grant_refs).defaulted(),
             field("allowedEgressHosts", &T::allowed_egress_hosts).defaulted(),
             field("deniedEgressHosts", &T::denied_egress_hosts).defaulted(),
             field("redaction", &T::redaction).defaulted())

struct ExecutionWorkspaceProfileCompileInput {
  std::string project_id;
  std::optional<std::string> company_role_id;
  domain::execution_ledger::RunWorkspaceKind workspace_kind{};
  domain::execution_ledger::RunWorkspaceStorageMode storage_mode{};
  ExecutionWorkspaceContinuity continuity{};
  domain::execution_ledger::RunWorkspaceCleanupPolicy cleanup_policy{};
  std::vector<ExecutionWorkspacePolicyLayer> policy_layers;
};
NUVRA_RECORD(ExecutionWorkspaceProfileCompileInput, "ExecutionWorkspaceProfileCompileInput",
             field("projectId", &T::project_id), field("companyRoleId", &T::company_role_id),
             field("workspaceKind", &T::workspace_kind), field("storageMode", &T::storage_mode),
             field("continuity", &T::continuity), field("cleanupPolicy", &T::cleanup_policy),
             field("policyLayers", &T::policy_layers).defaulted())

struct ChatRunWorkspaceBindingInput {
  std::string run_id;
  std::optional<std::string> project_id;
  std::string path;
  domain::execution_ledger::RunWorkspaceKind workspace_kind{};
  domain::execution_ledger::RunWorkspaceStorageMode storage_mode{};
  domain::execution_ledger::RunWorkspaceCleanupPolicy cleanup_policy{};
  std::optional<ExecutionWorkspaceProfileCompileInput> execution_workspace_profile;
};
NUVRA_RECORD(ChatRunWorkspaceBindingInput, "ChatRunWorkspaceBindingInput",
             field("runId", &T::run_id), field("projectId", &T::project_id),
             field("path", &T::path), field("workspaceKind", &T::workspace_kind),
             field("storageMode", &T::storage_mode), field("cleanupPolicy", &T::cleanup_policy),
             field("executionWorkspaceProfile", &T::execution_workspace_profile))

// Registers the run's binding, created by "chat_query_engine"; a profile must agree with the
// binding ("workspace_profile_policy_conflict:binding_mismatch") and be compiled first.
Result<domain::execution_ledger::RunWorkspaceBinding> register_chat_run_workspace_binding(
    const ChatRunWorkspaceBindingInput& input);

Status register_run_workspace_binding_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::chat
