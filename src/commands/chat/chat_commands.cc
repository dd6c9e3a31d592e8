// Handlers of the chat store commands.
#include "commands/chat/chat_commands.h"

#include <optional>
#include <string>
#include <vector>

#include "commands/chat/chat_admission.h"
#include "domain/chat_store/records.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/storage_boundary.h"
#include "domain/chat_store/stream_events.h"
#include "domain/chat_store/stream_ledger.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"

namespace nuvra::commands::chat {

namespace cs = domain::chat_store;
using invoke::json_arg;
using storage::Connection;

Status register_chat_commands(invoke::CommandTable& table) {
  // Admission, thread upsert and project binding work while the system is read-only, and a
  // run can always be ended, so those four are not guarded.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "upsert_chat_thread", "chat_thread_admission",
      [](cs::UpsertChatThreadInput input) { return admit_chat_thread(std::move(input)); },
      json_arg<cs::UpsertChatThreadInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "start_chat_run", "chat_run_admission",
      [](cs::StartChatRunInput input, std::string window) -> Result<cs::ChatRunRecord> {
        NUVRA_TRY_LET(cs::ChatRunRecord run, admit_chat_run(input));
        record_admitted_chat_run(window, run.run_id);
        return run;
      },
      json_arg<cs::StartChatRunInput>("input"), invoke::window_arg()));
  NUVRA_TRY(invoke::add_sync_command(
      table, "append_chat_message",
      [](cs::AppendChatMessageInput input) -> Result<cs::ChatMessageRecord> {
        NUVRA_TRY(storage::guard_read_only_write("chat.append_message"));
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        return cs::store_chat_message(c, input);
      },
      json_arg<cs::AppendChatMessageInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "finish_chat_run",
      [](invoke::AppHandle&, cs::FinishChatRunInput input) -> Result<cs::ChatRunRecord> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        // The background notice of an ended run comes with the desktop's notices.
        return cs::commit_chat_run_terminal(c, input);
      },
      invoke::app_arg(), json_arg<cs::FinishChatRunInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "chat_v2_append_stream_event",
      [](invoke::AppHandle&,
         cs::AppendChatV2StreamEventInput input) -> Result<cs::ChatV2StreamEventRecord> {
        NUVRA_TRY(storage::guard_read_only_write("chat_v2.append_stream_event"));
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        return cs::append_chat_v2_stream_event(c, input);
      },
      invoke::app_arg(), json_arg<cs::AppendChatV2StreamEventInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "chat_v2_append_stream_events_batch",
      [](invoke::AppHandle&, std::vector<cs::AppendChatV2StreamEventInput> inputs)
          -> Result<std::vector<cs::ChatV2StreamEventRecord>> {
        if (inputs.empty()) return std::vector<cs::ChatV2StreamEventRecord>();
        NUVRA_TRY(storage::guard_read_only_write("chat_v2.append_stream_event"));
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        return cs::append_chat_v2_stream_events(c, inputs);
      },
      invoke::app_arg(), json_arg<std::vector<cs::AppendChatV2StreamEventInput>>("inputs")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "chat_v2_append_ledger_event",
      [](cs::AppendChatV2LedgerEventInput input) -> Result<cs::ChatV2LedgerEventRecord> {
        NUVRA_TRY(storage::guard_read_only_write("chat_v2.append_ledger_event"));
        return append_ledger_event_with_project(std::move(input));
      },
      json_arg<cs::AppendChatV2LedgerEventInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "chat_v2_list_session_ledgers",
      [](std::optional<std::string> source_id,
         std::optional<std::uint32_t> limit) -> Result<std::vector<cs::ChatV2SessionLedgerRecord>> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        std::optional<std::string_view> source;
        if (source_id) source = *source_id;
        return cs::list_chat_v2_session_ledgers(c, source, limit.value_or(80));
      },
      json_arg<std::optional<std::string>>("sourceId"),
      json_arg<std::optional<std::uint32_t>>("limit")));
  return ok();
}

invoke::CommandFamily chat_command_family() {
  return invoke::CommandFamily{.name = "chat", .register_commands = register_chat_commands};
}

}  // namespace nuvra::commands::chat
