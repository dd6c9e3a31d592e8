// The folder a chat run works in, registered by the page or by a direct run's admission, and
// the execution workspace profile that may limit the run inside it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/execution/execution_workspace_profile.h"
#include "domain/execution_ledger/run_workspace_bindings.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::chat {

using domain::execution::ExecutionWorkspaceContinuity;
using domain::execution::ExecutionWorkspacePolicyLayer;
using domain::execution::ExecutionWorkspaceProfileCompileInput;
using domain::execution::ExecutionWorkspaceRedactionLevel;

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
// binding ("workspace_profile_policy_conflict:binding_mismatch") and compile, or nothing is
// written and an earlier binding of the run stays.
Result<domain::execution_ledger::RunWorkspaceBinding> register_chat_run_workspace_binding(
    const ChatRunWorkspaceBindingInput& input);

Status register_run_workspace_binding_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::chat
