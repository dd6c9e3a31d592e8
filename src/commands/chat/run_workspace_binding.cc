// Run workspace binding commands.
#include "commands/chat/run_workspace_binding.h"

#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"

namespace nuvra::commands::chat {

namespace el = domain::execution_ledger;

// Builds a ledger request from the command input, checks an optional execution workspace profile
// against it, and stores the binding. The profile is checked before the database is opened, so a
// refused profile returns with nothing written. Two commands sit on top: one registers through
// this function after the read-only guard, the other loads a binding by run id.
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
  // Stays empty when the input has no profile; the stored record then has a null profile ref and
  // digest.
  std::optional<el::CompiledWorkspaceProfile> compiled;
  if (const auto& profile = input.execution_workspace_profile) {
    NUVRA_TRY_LET(auto checked,
                  domain::execution::check_run_workspace_binding_profile(request, *profile));
    compiled = domain::execution::binding_profile_of(checked);
  }
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  return el::ensure_run_workspace_binding(c, request, compiled);
}

Status register_run_workspace_binding_commands(invoke::CommandTable& table) {
  // The handlers added through `bare` answer a missing argument with the sentence alone.
  invoke::CommandTable bare = table.bare_lookup_failures();
  NUVRA_TRY(invoke::add_sync_command(
      bare, "chat_register_run_workspace_binding",
      [](ChatRunWorkspaceBindingInput input) -> Result<el::RunWorkspaceBinding> {
        // Runs ahead of everything else, so a refused write returns before the profile is checked
        // or the database opened.
        NUVRA_TRY(storage::guard_read_only_write("chat.register_run_workspace_binding"));
        return register_chat_run_workspace_binding(input);
      },
      invoke::json_arg<ChatRunWorkspaceBindingInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      bare, "chat_get_run_workspace_binding",
      [](std::string run_id) { return el::load_run_workspace_binding(trim(run_id)); },
      invoke::json_arg<std::string>("runId")));
  return ok();
}

}  // namespace nuvra::commands::chat
