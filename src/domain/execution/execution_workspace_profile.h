// Execution workspace profiles: the policy layers of a run's workspace folded into one profile
// (what it may use, reach and keep), named by the digest of its canonical JSON form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/execution_ledger/run_workspace_bindings.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::execution {

enum class ExecutionWorkspaceContinuity { kEphemeral, kRunDurable, kProjectDurable };
NUVRA_STRING_ENUM(ExecutionWorkspaceContinuity, "ExecutionWorkspaceContinuity",
                  value(ExecutionWorkspaceContinuity::kEphemeral, "ephemeral"),
                  value(ExecutionWorkspaceContinuity::kRunDurable, "run_durable"),
                  value(ExecutionWorkspaceContinuity::kProjectDurable, "project_durable"));
enum class ExecutionWorkspaceContextVisibility { kProject, kProjectAndRole };
NUVRA_STRING_ENUM(ExecutionWorkspaceContextVisibility, "ExecutionWorkspaceContextVisibility",
                  value(ExecutionWorkspaceContextVisibility::kProject, "project"),
                  value(ExecutionWorkspaceContextVisibility::kProjectAndRole, "project_and_role"));
enum class ExecutionWorkspaceRedactionLevel { kMetadataOnly, kOpaqueRefsOnly };
NUVRA_STRING_ENUM(ExecutionWorkspaceRedactionLevel, "ExecutionWorkspaceRedactionLevel",
                  value(ExecutionWorkspaceRedactionLevel::kMetadataOnly, "metadata_only"),
                  value(ExecutionWorkspaceRedactionLevel::kOpaqueRefsOnly, "opaque_refs_only"));

// One policy source's contribution. A layer whose redaction is "opaque_refs_only" raises the
// whole profile's redaction level.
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
  execution_ledger::RunWorkspaceKind workspace_kind{};
  execution_ledger::RunWorkspaceStorageMode storage_mode{};
  ExecutionWorkspaceContinuity continuity{};
  execution_ledger::RunWorkspaceCleanupPolicy cleanup_policy{};
  std::vector<ExecutionWorkspacePolicyLayer> policy_layers;
};
NUVRA_RECORD(ExecutionWorkspaceProfileCompileInput, "ExecutionWorkspaceProfileCompileInput",
             field("projectId", &T::project_id), field("companyRoleId", &T::company_role_id),
             field("workspaceKind", &T::workspace_kind), field("storageMode", &T::storage_mode),
             field("continuity", &T::continuity), field("cleanupPolicy", &T::cleanup_policy),
             field("policyLayers", &T::policy_layers).defaulted())

struct ExecutionWorkspaceProfile {
  std::string profile_ref;
  std::vector<std::string> source_refs;
  std::string project_id;
  std::vector<std::string> allowed_capability_refs;
  std::vector<std::string> allowed_command_policy_ids;
  std::vector<std::string> allowed_connection_grant_refs;
  std::vector<std::string> allowed_egress_hosts;
  std::string profile_digest;
  std::optional<std::string> company_role_id;
  std::uint32_t schema_version = 1;
  ExecutionWorkspaceContextVisibility context_visibility =
      ExecutionWorkspaceContextVisibility::kProject;
  ExecutionWorkspaceRedactionLevel redaction_level =
      ExecutionWorkspaceRedactionLevel::kMetadataOnly;
  execution_ledger::RunWorkspaceStorageMode storage_mode{};
  ExecutionWorkspaceContinuity continuity{};
  execution_ledger::RunWorkspaceKind workspace_kind{};
  execution_ledger::RunWorkspaceCleanupPolicy cleanup_policy{};
};

// The trimmed text under the identifier rule (1 to 180 bytes of A-Z a-z 0-9 - . / : @ _).
std::optional<std::string> normalize_workspace_profile_id(std::string_view text);
// The trimmed text under the reference rule ("<scheme>:<value>", scheme of a-z 0-9 _).
std::optional<std::string> normalize_workspace_profile_ref(std::string_view text);

// The first failure ends it ("workspace_profile_unavailable:..." or
// "workspace_profile_policy_conflict:user_owned_cleanup").
Result<ExecutionWorkspaceProfile> compile_execution_workspace_profile(
    ExecutionWorkspaceProfileCompileInput input);

// What the run's binding stores of a compiled profile.
execution_ledger::CompiledWorkspaceProfile binding_profile_of(const ExecutionWorkspaceProfile& p);

// The profile must be for the binding's project, kind, storage mode and cleanup policy
// ("workspace_profile_policy_conflict:binding_mismatch"); then it is compiled.
Result<ExecutionWorkspaceProfile> check_run_workspace_binding_profile(
    const execution_ledger::RunWorkspaceBindingRequest& binding,
    const ExecutionWorkspaceProfileCompileInput& input);

}  // namespace nuvra::domain::execution
