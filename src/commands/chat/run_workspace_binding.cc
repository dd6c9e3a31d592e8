// Run workspace binding commands.
#include "commands/chat/run_workspace_binding.h"

#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"

namespace nuvra::commands::chat {

namespace el = domain::execution_ledger;

namespace {

// The profile compiler comes with the runtime supervisor's workspace policies; until then no
// policy can be resolved, so a profile is refused rather than stored without its limits.
Result<el::CompiledWorkspaceProfile> compile_execution_workspace_profile(
    const ExecutionWorkspaceProfileCompileInput& input) {
  (void)input;
  return fail("workspace_profile_unavailable:policy_unresolved");
}

}  // namespace

Result<el::RunWorkspaceBinding> register_chat_run_workspace_binding(
    const ChatRunWorkspaceBindingInput& input) {
  el::RunWorkspaceBindingRequest request;
  request.run_id = input.run_id;
  request.project_id = input.project_id;
  request.path = input.path;
  request.workspace_kind = input.workspace_kind;
  request.storage_mode = input.storage_mode;
  request.cleanup_policy = input.cleanup_policy;
  request.created_by = "chat_query_engine";
  request.redaction = el::RunWorkspaceRedaction::kMetadataOnly;
  std::optional<el::CompiledWorkspaceProfile> compiled;
  if (const auto& profile = input.execution_workspace_profile) {
    const bool agree = input.project_id && *input.project_id == trim(profile->project_id) &&
                       input.workspace_kind == profile->workspace_kind &&
                       input.storage_mode == profile->storage_mode &&
                       input.cleanup_policy == profile->cleanup_policy;
    if (!agree) return fail("workspace_profile_policy_conflict:binding_mismatch");
    NUVRA_TRY_ASSIGN(compiled, compile_execution_workspace_profile(*profile));
  }
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return el::ensure_run_workspace_binding(c, request, compiled);
}

Status register_run_workspace_binding_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_sync_command(
      table, "chat_register_run_workspace_binding",
      [](ChatRunWorkspaceBindingInput input) -> Result<el::RunWorkspaceBinding> {
        NUVRA_TRY(storage::guard_read_only_write("chat.register_run_workspace_binding"));
        return register_chat_run_workspace_binding(input);
      },
      invoke::json_arg<ChatRunWorkspaceBindingInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "chat_get_run_workspace_binding",
      [](std::string run_id) { return el::load_run_workspace_binding(trim(run_id)); },
      invoke::json_arg<std::string>("runId")));
  return ok();
}

}  // namespace nuvra::commands::chat
