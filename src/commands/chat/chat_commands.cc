// Handlers of the chat store commands.
#include "commands/chat/chat_commands.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/chat/chat_admission.h"
#include "commands/chat/chat_decision.h"
#include "commands/chat/chat_history_search.h"
#include "commands/chat/chat_media.h"
#include "commands/chat/chat_notices.h"
#include "commands/chat/chat_office_commands.h"
#include "commands/chat/chat_preview.h"
#include "commands/chat/chat_restore_inbox.h"
#include "commands/chat/chat_turn_restore_commands.h"
#include "commands/chat/gateway_recovery.h"
#include "commands/chat/media_asset_steps.h"
#include "commands/chat/pdf_context.h"
#include "commands/chat/render_frame.h"
#include "commands/chat/run_workspace_binding.h"
#include "commands/chat/session_debug_export.h"
#include "commands/chat/session_title.h"
#include "domain/chat_store/business_links.h"
#include "domain/chat_store/context_records.h"
#include "domain/chat_store/controlled_model_input.h"
#include "domain/chat_store/latest_model_input.h"
#include "domain/chat_store/records.h"
#include "domain/chat_store/restart_recovery.h"
#include "domain/chat_store/run_checkpoints.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/session_deletion.h"
#include "domain/chat_store/session_listing.h"
#include "domain/chat_store/storage_boundary.h"
#include "domain/chat_store/store_openers.h"
#include "domain/chat_store/stream_events.h"
#include "domain/chat_store/stream_ledger.h"
#include "domain/chat_store/tool_effects.h"
#include "domain/context_memory/memory_store.h"
#include "domain/shared_helpers/project_terminals.h"
#include "domain/shared_helpers/sandbox_desktop_storage.h"
#include "domain/workflow/agent_step_store.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "utils/text.h"

namespace nuvra::commands::chat {

namespace cs = domain::chat_store;
using invoke::json_arg;
using storage::Connection;

namespace {

// After the events are committed: one confirmation notice per permission request, in order.
void post_approval_notices(invoke::AppHandle& app,
                           std::span<const cs::ChatV2StreamEventRecord> events) {
  // The events passed in are the records the store returned, so a failed append never reaches this
  // loop. The type must match exactly. A batch of permission.requested, message_delta,
  // permission.requested gives two notices, both for the session named in the stored record.
  for (const auto& e : events)
    if (e.event_type == "permission.requested")
      post_chat_notice(app, ChatNoticeKind::Approval, e.session_id);
}

// The returned view borrows the optional's own string, so that optional must outlive each use of
// the view. An engaged but empty string stays an engaged, empty view; only a missing value becomes
// nullopt.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// What the page reports while a turn runs, and the ends of lean runs its loop drove. These
// run inside the dispatch call, each database step on a connection of its own.
Status register_chat_run_report_commands(invoke::CommandTable& table) {
  // The handlers added through `bare` answer a missing argument with the sentence alone.
  invoke::CommandTable bare = table.bare_lookup_failures();
  // Each registration pairs the handler's parameters with the argument readers by position, so the
  // lambda's parameter order and the reader list must change together. A registration that fails
  // ends this function at once, and the handlers after it are not added.
  NUVRA_TRY(invoke::add_sync_command(
      bare, "update_chat_run_metrics",
      [](cs::UpdateChatRunMetricsInput input) -> Result<cs::ChatRunRecord> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        return cs::update_chat_run_metrics(c, input);
      },
      json_arg<cs::UpdateChatRunMetricsInput>("input")));
  // The call uses a connection of its own that closes when the handler returns, so nothing is
  // shared with the metrics report above even when a page sends both for the same run.
  NUVRA_TRY(invoke::add_sync_command(
      bare, "update_chat_run_query_engine_checkpoint",
      [](cs::UpdateChatRunQueryEngineCheckpointInput input) -> Result<cs::ChatRunRecord> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        return cs::update_chat_run_query_engine_checkpoint(c, input);
      },
      json_arg<cs::UpdateChatRunQueryEngineCheckpointInput>("input")));
  // The answer is true or an error, never false. A run that is unknown or already ended is refused
  // by the store, and that refusal travels back as the error text.
  NUVRA_TRY(invoke::add_sync_command(
      bare, "reclaim_chat_run_after_process_exit",
      [](std::string run_id) -> Result<bool> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        NUVRA_TRY(cs::reclaim_chat_run_for_reconciliation(c, run_id));
        return true;
      },
      json_arg<std::string>("runId")));
  // No connection is opened here: the store function receives only the input, unlike the handlers
  // around it.
  NUVRA_TRY(invoke::add_sync_command(
      bare, "append_chat_tool_effect_receipt",
      [](cs::AppendChatToolEffectReceiptInput input) -> Result<cs::ChatRunEventRecord> {
        return cs::commit_chat_tool_effect_receipt(input);
      },
      json_arg<cs::AppendChatToolEffectReceiptInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      bare, "confirm_chat_tool_effect",
      [](cs::ConfirmChatToolEffectInput input) -> Result<cs::ChatRunEventRecord> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        // The store confirms first, so a refused confirmation returns here and leaves the Inbox
        // approvals as they were. In the opposite order an approval could be closed for an effect
        // that was never confirmed.
        NUVRA_TRY_LET(cs::ChatRunEventRecord confirmed,
                      cs::confirm_pending_chat_tool_effect(c, input));
        // The confirmation stays stored when the Inbox clean-up fails; the call still fails.
        NUVRA_TRY(close_confirmed_chat_restore_tasks(input.session_id, input.tool_call_id));
        // Reached only when both the confirmation and the Inbox step succeeded. After a failed
        // Inbox step the page can send the same confirmation again, which runs both steps once
        // more.
        return confirmed;
      },
      json_arg<cs::ConfirmChatToolEffectInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      bare, "claim_lean_chat_run_for_page",
      [](std::string window, std::string run_id, std::string page_instance_id) -> Result<bool> {
        // The callee takes the page instance before the run id, the reverse of this handler's own
        // parameters. Both are plain text, so swapping them would still compile and would register
        // the wrong owner. Both are trimmed so that a padded id such as " r1 " names the same run
        // as "r1".
        claim_lean_chat_run(window, trim(page_instance_id), trim(run_id));
        // Claiming returns nothing, so this answer says only that the call arrived; it does not
        // say that the run exists or is still running.
        return true;
      },
      invoke::window_arg(), json_arg<std::string>("runId"),
      json_arg<std::string>("pageInstanceId")));
  // The window label is taken from the call itself and not from the payload; the page supplies
  // only its new instance id. The answer is the list of ended run ids, empty when nothing was
  // orphaned.
  NUVRA_TRY(invoke::add_sync_command(
      bare, "end_lean_chat_runs_orphaned_by_page_reload",
      [](std::string window, std::string page_instance_id) {
        return end_orphaned_lean_chat_runs(window, trim(page_instance_id));
      },
      invoke::window_arg(), json_arg<std::string>("pageInstanceId")));
  // False is an ordinary answer here, not an error: it covers a run that another live page holds
  // and a run that has already ended. The window label is not needed because the page instance id
  // alone identifies the caller.
  NUVRA_TRY(invoke::add_sync_command(
      bare, "stop_lean_chat_run_without_page_loop",
      [](std::string run_id, std::string page_instance_id) {
        return stop_lean_chat_run_without_page_loop(trim(run_id), trim(page_instance_id));
      },
      json_arg<std::string>("runId"), json_arg<std::string>("pageInstanceId")));
  return ok();
}

// Adds the context records, the history search and the reads, deletion, restore and purge of
// sessions. Whether a handler is added through `table` or `bare` decides the text a page gets for
// a missing argument, so moving one between them changes its visible errors.
Status register_chat_context_commands(invoke::CommandTable& table) {
  // The handlers added through `bare` answer a missing argument with the sentence alone.
  invoke::CommandTable bare = table.bare_lookup_failures();
  NUVRA_TRY(invoke::add_sync_command(
      bare, "chat_v2_list_loop_ledger_entries",
      [](std::string session_id, std::optional<std::string> turn_id,
         std::optional<std::uint32_t> limit)
          -> Result<std::vector<cs::ChatV2LoopLedgerEntryRecord>> {
        // A missing or null limit becomes 200, and a given one is passed on unchanged. The view of
        // the turn id points into this handler's own parameter, which lives until the call has
        // returned.
        return cs::load_chat_v2_loop_ledger_entries(session_id, view_of(turn_id),
                                                    limit.value_or(200));
      },
      json_arg<std::string>("sessionId"), json_arg<std::optional<std::string>>("turnId"),
      json_arg<std::optional<std::uint32_t>>("limit")));
  NUVRA_TRY(invoke::add_sync_command(
      bare, "chat_v2_list_context_facts",
      [](std::string session_id, std::optional<std::string> turn_id,
         std::optional<std::uint32_t> limit) -> Result<std::vector<cs::ChatV2ContextFactRecord>> {
        // The same defaults as the loop ledger listing: without a turn id the store is given
        // nullopt, and without a limit it is given 200.
        return cs::load_chat_v2_context_facts(session_id, view_of(turn_id), limit.value_or(200));
      },
      json_arg<std::string>("sessionId"), json_arg<std::optional<std::string>>("turnId"),
      json_arg<std::optional<std::uint32_t>>("limit")));
  NUVRA_TRY(invoke::add_sync_command(
      bare, "chat_v2_upsert_context_fact",
      [](cs::UpsertChatV2ContextFactInput input) -> Result<cs::ChatV2ContextFactRecord> {
        // The guard runs before the database is opened, so a write refused in read-only mode never
        // takes a connection.
        NUVRA_TRY(storage::guard_read_only_write("chat_v2.upsert_context_fact"));
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        return cs::upsert_chat_v2_context_fact(c, input);
      },
      json_arg<cs::UpsertChatV2ContextFactInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      bare, "chat_v2_upsert_context_facts_batch",
      [](std::vector<cs::UpsertChatV2ContextFactInput> inputs)
          -> Result<std::vector<cs::ChatV2ContextFactRecord>> {
        // An empty batch is answered before the guard and the database, so it succeeds with an
        // empty list even while the system is read-only.
        if (inputs.empty()) return std::vector<cs::ChatV2ContextFactRecord>();
        // The batch uses the same guard name as the single upsert, so both are treated as one kind
        // of write.
        NUVRA_TRY(storage::guard_read_only_write("chat_v2.upsert_context_fact"));
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        return cs::upsert_chat_v2_context_facts(c, inputs);
      },
      json_arg<std::vector<cs::UpsertChatV2ContextFactInput>>("inputs")));
  // This registrar is given `table` itself, not `bare`, so the short missing-argument text is not
  // imposed on it from here.
  NUVRA_TRY(register_pdf_context_command(table));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "chat_history_search", "chat_history_search",
      [](ChatHistorySearchInput input) { return search_chat_history(input); },
      json_arg<ChatHistorySearchInput>("input")));
  // Blocking commands answer from the pool instead of inside the dispatch call. The result is
  // optional: a session with nothing recorded is a success that answers null, which is different
  // from the failure below.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "chat_v2_latest_model_input", "chat_v2_latest_model_input",
      [](std::string session_id) -> Result<std::optional<cs::ModelInputReplay>> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        auto latest = cs::read_latest_chat_model_input(c, session_id);
        // Whatever error the store gave is replaced by one fixed text, so the page can't see the
        // underlying cause.
        if (!latest) return fail(std::string(cs::kControlledInputUnavailableText));
        return latest;
      },
      json_arg<std::string>("sessionId")));
  // The chat view's reads of one session: its newest messages and a run's stored events.
  NUVRA_TRY(invoke::add_sync_command(
      bare, "list_chat_messages",
      [](std::string key,
         std::optional<std::uint32_t> limit) -> Result<std::vector<cs::ChatMessageRecord>> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        // The limit defaults to 80 and is cut at 400, so 9000 asks the store for 400. Zero is not
        // raised here; it reaches the store as zero. The `u` suffix matters because std::min needs
        // both arguments to have the same type.
        return cs::list_chat_messages_by_session_key(c, key, std::min(limit.value_or(80), 400u));
      },
      json_arg<std::string>("sourceSessionKey"), json_arg<std::optional<std::uint32_t>>("limit")));
  NUVRA_TRY(invoke::add_sync_command(
      bare, "list_chat_run_events",
      [](std::string run_id,
         std::optional<std::uint32_t> limit) -> Result<std::vector<cs::ChatRunEventRecord>> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        // Same pattern with other numbers: 200 when no limit is given and at most 500, so 9000
        // becomes 500.
        return cs::list_chat_run_events_for_run(c, run_id, std::min(limit.value_or(200), 500u));
      },
      json_arg<std::string>("runId"), json_arg<std::optional<std::uint32_t>>("limit")));
  NUVRA_TRY(invoke::add_sync_command(
      bare, "soft_delete_chat_session",
      [](std::string session_id) -> Result<cs::DeletedChatSession> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        // The deletion must succeed before anything is closed: on an unknown session the handler
        // returns here and the terminals stay open. The store gets the id as sent, while the
        // clean-up below uses a trimmed copy because it looks sessions up by key.
        NUVRA_TRY_LET(cs::DeletedChatSession deleted, cs::mark_chat_session_deleted(c, session_id));
        // A session without a terminal or a sandbox desktop is the common case.
        const std::string key(trim(session_id));
        (void)domain::shared_helpers::close_project_terminal_for_session(key, std::nullopt,
                                                                         "session_closed");
        (void)domain::shared_helpers::desktop_session_id_matches(key, "session_closed");
        // The results of both clean-up calls are dropped, so once the session is marked deleted
        // the page gets the record whether or not there was anything to close.
        return deleted;
      },
      json_arg<std::string>("sessionId")));
  NUVRA_TRY(invoke::add_sync_command(
      bare, "list_deleted_chat_sessions",
      [](std::optional<std::uint32_t> limit) -> Result<std::vector<cs::DeletedChatSession>> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        return cs::query_deleted_chat_sessions(c, limit.value_or(80));
      },
      json_arg<std::optional<std::uint32_t>>("limit")));
  NUVRA_TRY(invoke::add_sync_command(
      bare, "restore_deleted_chat_session",
      [](std::string session_id) -> Result<std::optional<cs::RestoredChatSession>> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        // An empty optional, answered as null, means there was no deleted session to bring back.
        // Restoring the same session twice therefore gives the record first and null the second
        // time.
        return cs::reactivate_chat_session(c, session_id);
      },
      json_arg<std::string>("sessionId")));
  NUVRA_TRY(invoke::add_sync_command(
      bare, "purge_chat_session_now",
      [](std::string session_id) -> Result<cs::ChatSessionPurgeReport> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        // The purge takes the path of the context memory records besides the connection, since a
        // session's data is not held in the database alone.
        return cs::purge_chat_session(c, domain::context_memory::context_memory_records_path(),
                                      session_id);
      },
      json_arg<std::string>("sessionId")));
  // Takes no arguments. It runs as a blocking command and answers one list of reports, which is
  // empty when no deleted session is due.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "purge_expired_chat_sessions", "purge_expired_chat_sessions",
      []() -> Result<std::vector<cs::ChatSessionPurgeReport>> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        return cs::purge_expired_deleted_chat_sessions(
            c, domain::context_memory::context_memory_records_path());
      }));
  // A blocking command added through `bare`, unlike the three other blocking ones in this
  // function, so a missing input is answered with the short sentence.
  NUVRA_TRY(invoke::add_blocking_command(
      bare, "chat_v2_save_context_compilation", "chat_v2_save_context_compilation",
      [](cs::SaveChatV2ContextCompilationInput input)
          -> Result<cs::ChatV2ContextCompilationRecord> {
        // The guard is called here because the store function takes only the input; a refusal
        // returns before that function runs.
        NUVRA_TRY(storage::guard_read_only_write("chat_v2.save_context_compilation"));
        return cs::save_chat_v2_context_compilation_opener(input);
      },
      json_arg<cs::SaveChatV2ContextCompilationInput>("input")));
  return ok();
}

}  // namespace

// Adds the handlers written here first and then calls the registrars of the neighbouring command
// groups. The first failure is returned at once, so a failed result can leave the table partly
// filled.
Status register_chat_commands(invoke::CommandTable& table) {
  // The handlers added through `bare` answer a missing argument with the sentence alone.
  invoke::CommandTable bare = table.bare_lookup_failures();
  // Admission, thread upsert and project binding work while the system is read-only, and a
  // run can always be ended, so those four are not guarded.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "upsert_chat_thread", "chat_thread_admission",
      [](cs::UpsertChatThreadInput input) { return admit_chat_thread(std::move(input)); },
      json_arg<cs::UpsertChatThreadInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "start_chat_run", "chat_run_admission",
      [](cs::StartChatRunInput input, std::string window) -> Result<cs::ChatRunRecord> {
        // Admission comes first: a refused run returns here and never enters the page run
        // registry.
        NUVRA_TRY_LET(cs::ChatRunRecord run, admit_chat_run(input));
        // The registry gets the id from the stored record rather than from the input, so it holds
        // the id the store really uses. The window label ties the run to its page, which the
        // reload and stop commands depend on later.
        record_admitted_chat_run(window, run.run_id);
        return run;
      },
      json_arg<cs::StartChatRunInput>("input"), invoke::window_arg()));
  NUVRA_TRY(invoke::add_sync_command(
      bare, "append_chat_message",
      [](cs::AppendChatMessageInput input) -> Result<cs::ChatMessageRecord> {
        // Unlike thread and run admission, adding a message is refused while the system is
        // read-only, and the refusal comes before a connection is opened.
        NUVRA_TRY(storage::guard_read_only_write("chat.append_message"));
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        return cs::store_chat_message(c, input);
      },
      json_arg<cs::AppendChatMessageInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      bare, "finish_chat_run",
      [](invoke::AppHandle& app, cs::FinishChatRunInput input) -> Result<cs::ChatRunRecord> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        // The end state is committed before any notice, so the user is never told of an end that
        // was not stored. The notice follows the state in the returned record. A state without a
        // notice kind, such as cancelled, short-circuits the condition, and the workflow lookup is
        // not made.
        NUVRA_TRY_LET(cs::ChatRunRecord run, cs::commit_chat_run_terminal(c, input));
        // A workflow agent step's run is announced by the step's finish, which knows whether
        // the workflow goes on after it.
        if (auto kind = chat_notice_kind_for_state(run.state);
            kind && !domain::workflow::is_workflow_agent_step_chat_run(run.run_id))
          post_chat_notice(app, *kind, run.thread_id);
        return run;
      },
      invoke::app_arg(), json_arg<cs::FinishChatRunInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      bare, "chat_v2_append_stream_event",
      [](invoke::AppHandle& app,
         cs::AppendChatV2StreamEventInput input) -> Result<cs::ChatV2StreamEventRecord> {
        NUVRA_TRY(storage::guard_read_only_write("chat_v2.append_stream_event"));
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        NUVRA_TRY_LET(cs::ChatV2StreamEventRecord stored,
                      cs::append_chat_v2_stream_event(c, input));
        // The single record is wrapped as a span of length one, so this command and the batch
        // share the same notice rule.
        post_approval_notices(app, std::span(&stored, 1));
        return stored;
      },
      invoke::app_arg(), json_arg<cs::AppendChatV2StreamEventInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      bare, "chat_v2_append_stream_events_batch",
      [](invoke::AppHandle& app, std::vector<cs::AppendChatV2StreamEventInput> inputs)
          -> Result<std::vector<cs::ChatV2StreamEventRecord>> {
        // An empty batch answers an empty list before the guard, so it is not refused in read-only
        // mode and opens no database.
        if (inputs.empty()) return std::vector<cs::ChatV2StreamEventRecord>();
        NUVRA_TRY(storage::guard_read_only_write("chat_v2.append_stream_event"));
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        NUVRA_TRY_LET(std::vector<cs::ChatV2StreamEventRecord> stored,
                      cs::append_chat_v2_stream_events(c, inputs));
        // Notices are posted only after the whole batch has been stored. If the append fails, the
        // handler has already returned and no request in the batch raises a notice.
        post_approval_notices(app, stored);
        return stored;
      },
      invoke::app_arg(), json_arg<std::vector<cs::AppendChatV2StreamEventInput>>("inputs")));
  NUVRA_TRY(invoke::add_sync_command(
      bare, "chat_v2_append_ledger_event",
      [](cs::AppendChatV2LedgerEventInput input) -> Result<cs::ChatV2LedgerEventRecord> {
        // The guard runs before the append, which takes the process-wide ledger lock, so a refused
        // write never waits for that lock.
        NUVRA_TRY(storage::guard_read_only_write("chat_v2.append_ledger_event"));
        return append_ledger_event_with_project(std::move(input));
      },
      json_arg<cs::AppendChatV2LedgerEventInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      bare, "chat_v2_list_session_ledgers",
      [](std::optional<std::string> source_id,
         std::optional<std::uint32_t> limit) -> Result<std::vector<cs::ChatV2SessionLedgerRecord>> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        // Stays empty when no source was sent, which is different from sending an empty one. When
        // set, it points into the handler's own parameter and is valid until the return.
        std::optional<std::string_view> source;
        if (source_id) source = *source_id;
        return cs::list_chat_v2_session_ledgers(c, source, limit.value_or(80));
      },
      json_arg<std::optional<std::string>>("sourceId"),
      json_arg<std::optional<std::uint32_t>>("limit")));
  // Not behind the read-only guard, like the other chat v2 records.
  NUVRA_TRY(invoke::add_sync_command(
      bare, "chat_v2_save_business_link",
      [](cs::SaveChatV2BusinessLinkInput input) -> Result<cs::ChatV2BusinessLink> {
        // The store validates and saves the link on this connection; its error, if there is one,
        // becomes the answer.
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        return cs::save_chat_business_link(c, input);
      },
      json_arg<cs::SaveChatV2BusinessLinkInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      bare, "chat_v2_list_business_links",
      [](std::optional<std::string> source_kind,
         std::optional<std::uint32_t> limit) -> Result<std::vector<cs::ChatV2BusinessLink>> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        std::optional<std::string_view> kind;
        if (source_kind) kind = *source_kind;
        // Without a limit 50 links are requested; a limit that was sent is passed on as it is.
        return cs::list_chat_business_links(c, kind, limit.value_or(50));
      },
      json_arg<std::optional<std::string>>("sourceKind"),
      json_arg<std::optional<std::uint32_t>>("limit")));
  // The registrars from here on receive the full table. The two defined in this file derive their
  // own `bare` from it, so each decides the error style of its handlers.
  NUVRA_TRY(register_chat_run_report_commands(table));
  NUVRA_TRY(register_chat_context_commands(table));
  NUVRA_TRY(register_run_workspace_binding_commands(table));
  NUVRA_TRY(register_chat_preview_commands(table));
  NUVRA_TRY(register_chat_turn_restore_commands(table));
  NUVRA_TRY(register_chat_office_commands(table));
  NUVRA_TRY(register_render_frame_commands(table));
  NUVRA_TRY(register_session_title_commands(table));
  NUVRA_TRY(register_chat_decision_commands(table));
  NUVRA_TRY(register_gateway_recovery_commands(table));
  NUVRA_TRY(register_session_debug_export_commands(table));
  NUVRA_TRY(register_chat_media_commands(table));
  NUVRA_TRY(register_media_asset_commands(table));
  return ok();
}

invoke::CommandFamily chat_command_family() {
  // Only the function pointer is stored; no command is added until the owner of the family calls
  // it with a table.
  return invoke::CommandFamily{.name = "chat", .register_commands = register_chat_commands};
}

}  // namespace nuvra::commands::chat
