// File checkpoint capture and restore descriptor commands.
#include "commands/chat/chat_turn_restore_commands.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/chat_store/file_checkpoints.h"
#include "domain/chat_store/restore_descriptor.h"
#include "domain/chat_store/store_openers.h"
#include "domain/company/company_service.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/audit_events.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::chat {

namespace cs = domain::chat_store;
namespace bj = boost::json;
using invoke::json_arg;

namespace {

// What a rewind did, for the audit trail; a trail that cannot be written is left out and the
// rewind stands.
void record_rewind_audit(const cs::ChatFileRewindResult& result, std::string_view session_id,
                         std::string_view run_id, const std::optional<std::string>& project_id) {
  // The event takes both its tenant and its actor from this context, so without one nothing is
  // recorded, and the caller is not told.
  auto tenant = domain::company::resolve_local_tenant_context();
  if (!tenant) return;
  // Keeps the order of the items. An empty list becomes an empty array, so the three keys of the
  // details are present in each event.
  auto list = [](const std::vector<std::string>& items) {
    bj::array out;
    for (const std::string& item : items) out.emplace_back(item);
    return out;
  };
  storage::AuditEventInput event;
  event.tenant_id = tenant->tenant_id;
  // A blank project id counts as none and leaves the field unset.
  if (project_id && !is_blank(*project_id)) event.project_id = *project_id;
  event.actor_type = "user";
  event.actor_id = tenant->owner_user_id;
  event.event_type = "chat.files.rewound";
  event.scope_kind = "chat_run";
  event.scope_id = std::string(run_id);
  event.related_scope_kind = "chat_session";
  event.related_scope_id = std::string(session_id);
  // One failed file is enough for a warning. The message counts only restored files: with three
  // restored and one failed it says 3, and the failed path is found in the details.
  event.severity = result.failed.empty() ? "info" : "warning";
  event.message = fmt::format("Rewound {} file(s) to before this chat turn.", result.restored.size());
  event.details = bj::object{{"restored", list(result.restored)},
                             {"failed", list(result.failed)},
                             {"runs", list(result.runs)}};
  event.occurred_at = now_rfc3339();
  (void)storage::record_audit_event(event);
}

}  // namespace

// Commands are added one by one and the first failure is returned, leaving the later ones
// unregistered. The json_arg entries match the handler's parameters by position; as most are plain
// strings, swapping two would still compile and hand a session id over as a run id.
Status register_chat_turn_restore_commands(invoke::CommandTable& table) {
  NUVRA_TRY(invoke::add_blocking_command(
      table, "chat_file_checkpoint_capture", "chat_file_checkpoint_capture",
      [](std::string session_id, std::string run_id, std::string path) -> Status {
        // Only an error is passed on. On success the handler returns a bare ok, whatever the
        // capture gave back.
        NUVRA_TRY(cs::capture_chat_file_checkpoint_entry(session_id, run_id, path));
        return ok();
      },
      json_arg<std::string>("sessionId"), json_arg<std::string>("runId"),
      json_arg<std::string>("path")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "chat_file_checkpoint_get", "chat_file_checkpoint_get",
      [](std::string session_id, std::string run_id) {
        return cs::read_chat_file_checkpoint_entry(session_id, run_id);
      },
      json_arg<std::string>("sessionId"), json_arg<std::string>("runId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "chat_file_checkpoint_restore", "chat_file_checkpoint_restore",
      [](std::string session_id, std::string run_id,
         std::optional<std::string> project_id) -> Result<cs::ChatFileRewindResult> {
        NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
        // A file that could not be restored is listed in the result's failed list. An error here
        // means the restore itself gave no result, and then no audit event is written either.
        NUVRA_TRY_LET(cs::ChatFileRewindResult result,
                      cs::restore_chat_file_checkpoints(c, session_id, run_id));
        // Has to follow the restore, since the event is built from its lists. It returns nothing,
        // so it cannot turn a finished rewind into a failed command.
        record_rewind_audit(result, session_id, run_id, project_id);
        return result;
      },
      json_arg<std::string>("sessionId"), json_arg<std::string>("runId"),
      json_arg<std::optional<std::string>>("projectId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_chat_run_restore_descriptor", "get_chat_run_restore_descriptor",
      [](std::string thread_id,
         std::string turn_id) -> Result<std::optional<cs::ChatRunRestoreAnswer>> {
        NUVRA_TRY_LET(auto descriptor, cs::load_chat_run_restore_descriptor(thread_id, turn_id));
        // Having no descriptor for the turn is a success with an empty optional, kept apart from a
        // load that failed.
        if (!descriptor) return std::optional<cs::ChatRunRestoreAnswer>();
        return std::optional<cs::ChatRunRestoreAnswer>(cs::restore_answer(std::move(*descriptor)));
      },
      json_arg<std::string>("threadId"), json_arg<std::string>("turnId")));
  return ok();
}

}  // namespace nuvra::commands::chat
