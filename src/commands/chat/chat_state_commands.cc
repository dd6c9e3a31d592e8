// Handlers of the chat state commands.
#include "commands/chat/chat_state_commands.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/chat/credit_receipt.h"
#include "commands/chat/direct_admission.h"
#include "domain/chat_store/session_listing.h"
#include "domain/chat_store/snapshot_store.h"
#include "domain/chat_store/store_openers.h"
#include "domain/chat_store/turn_mailbox.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"

namespace nuvra::commands::chat {

namespace cs = domain::chat_store;
using invoke::json_arg;
using storage::Connection;

namespace {

// The calling page's window when there is one; never an argument error.
struct OptionalWindowArg {
  using type = std::optional<std::string>;
  // Takes the label from the invocation itself and reads no JSON key, so a call without a window
  // label gives an empty value and not a rejected argument.
  Result<type> read(const invoke::Invocation& invocation) const {
    return invocation.webview.window_label;
  }
  // Moves the value out, so a set of read arguments serves one call of the body.
  static type&& pass(type& value) { return std::move(value); }
};

// A body run as one blocking task whose failure (a throw or a cancel) answers
// "<what> task failed: <cause>" rather than the frame's worker text. The body's own result
// travels boxed, so the outer error can only be the task's.
template <class R>
struct TaskOutcome {
  R result;
};

// Works in three stages: the arguments are read at once, the body runs as a blocking task, and the
// completion answers the page. Each path settles the resolver once: a bad argument, a failed task,
// or the body's own result.
template <class Body, class... Specs>
Status add_task_command(invoke::CommandTable& table, std::string name, std::string what, Body body,
                        Specs... specs) {
  // Copied before the name is moved into the table, because the label is needed again to start the
  // task and to recognize its error prefix.
  const std::string label = name;
  return table.add(
      std::move(name), invoke::CommandMode::kAsync,
      [label, what = std::move(what), body = std::move(body),
       specs = std::make_tuple(specs...)](invoke::Invocation&& invocation) {
        invoke::frame_detail::Values<Specs...> values;
        // Unreadable arguments are rejected with their own text before a task is started, so they
        // do not get the "task failed" wording.
        if (Status read = invoke::frame_detail::read_all(invocation, specs, values); !read) {
          invocation.resolver.reject(read.error().text());
          return;
        }
        // The body is copied because the handler stays in the table and serves later calls too.
        // The values belong to this call and are moved; the lambda is mutable so that they can be
        // moved on into the body.
        run_blocking(
            label,
            [body, values = std::move(values)]() mutable {
              auto result = invoke::frame_detail::call_as_result<Body, Specs...>(body, values);
              return TaskOutcome<decltype(result)>{std::move(result)};
            },
            [resolver = std::move(invocation.resolver), what, label](auto outcome) mutable {
              if (!outcome) {
                std::string cause = outcome.error().text();
                const std::string prefix = label + "_worker_failed: ";
                // Drops the frame's prefix so that the cause stands alone. For
                // "list_chat_threads", a cause of "list_chat_threads_worker_failed: boom" is
                // answered as "Chat history task failed: boom"; a text without the prefix is kept
                // whole.
                if (cause.starts_with(prefix)) cause.erase(0, prefix.size());
                resolver.reject(what + " task failed: " + cause);
                return;
              }
              // Only the body's own result gets here. An error in it, such as a failed database
              // open, is passed on without the "task failed" wording.
              invoke::answer(resolver, std::move(outcome->result));
            });
      });
}

}  // namespace

// Registers in order and returns at the first failure, so commands further down are then not
// added. The handlers share no connection: those that need one open it for their own call.
Status register_chat_state_commands(invoke::CommandTable& table) {
  // The mailbox inputs are read from the parsed arguments: a key that their text names twice counts
  // once, with its last value.
  invoke::CommandTable last_value = table.doubled_keys_last_value();
  // Snapshots. Saving, moving the active session and clearing change stored state.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "chat_v2_save_snapshot", "chat_v2_save_snapshot",
      [](cs::SaveChatV2SnapshotInput input) -> Result<cs::ChatV2SnapshotRecord> {
        // The guard comes before the open, so a write it refuses returns without touching the
        // database.
        NUVRA_TRY(storage::guard_read_only_write("chat_v2.save_snapshot"));
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        return cs::save_chat_v2_snapshot(c, input);
      },
      json_arg<cs::SaveChatV2SnapshotInput>("input")));
  // The optional result keeps "no snapshot" apart from a read that failed.
  NUVRA_TRY(invoke::add_blocking_command(table, "chat_v2_load_snapshot", "chat_v2_load_snapshot",
                                         []() -> Result<std::optional<cs::ChatV2SnapshotRecord>> {
                                           NUVRA_TRY_LET(Connection c,
                                                         storage::open_app_database());
                                           return cs::load_chat_v2_snapshot(c);
                                         }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "chat_v2_set_active_session_id", "chat_v2_set_active_session_id",
      [](std::string id) -> Result<bool> {
        NUVRA_TRY(storage::guard_read_only_write("chat_v2.set_active_session_id"));
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        return cs::set_chat_v2_active_session(c, id);
      },
      json_arg<std::string>("activeSessionId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "chat_v2_clear_snapshots", "chat_v2_clear_snapshots", []() -> Result<bool> {
        NUVRA_TRY(storage::guard_read_only_write("chat_v2.clear_snapshots"));
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        // Clearing yields only a status, so true is the answer for success; a failure returns
        // before it.
        NUVRA_TRY(cs::clear_chat_v2_snapshots(c));
        return true;
      }));
  // The sidebar's chat list: default 80, at most 200.
  NUVRA_TRY(add_task_command(
      table, "list_chat_threads", "Chat history",
      [](std::optional<std::uint32_t> limit) -> Result<std::vector<cs::ChatThreadRecord>> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        // No limit gives 80, 500 is cut to 200, and 0 stays 0. The suffix on 200u is needed
        // because std::min takes two values of the same type.
        return cs::query_chat_threads(c, std::min(limit.value_or(80), 200u));
      },
      json_arg<std::optional<std::uint32_t>>("limit")));
  // Added as a task command so that a failed task names "Chat admission" to the user; the plain
  // snapshot load above keeps the frame's own worker text.
  NUVRA_TRY(add_task_command(table, "chat_v2_load_snapshot_admission", "Chat admission",
                             []() -> Result<std::optional<cs::ChatV2SnapshotRecord>> {
                               NUVRA_TRY_LET(Connection c, storage::open_app_database());
                               return cs::load_chat_v2_snapshot_for_admission(c);
                             }));
  NUVRA_TRY(add_task_command(
      table, "chat_v2_load_session_detail", "Chat detail",
      [](std::string session_id) -> Result<std::optional<cs::ChatV2SnapshotRecord>> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        return cs::load_chat_v2_session(c, session_id);
      },
      json_arg<std::string>("sessionId")));
  // Takes all the session ids in one call, so one connection serves the whole removal.
  NUVRA_TRY(add_task_command(
      table, "chat_v2_remove_snapshot_sessions", "Chat snapshot removal",
      [](std::vector<std::string> ids) -> Result<std::int64_t> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        return cs::remove_chat_v2_snapshot_sessions(c, ids);
      },
      json_arg<std::vector<std::string>>("sessionIds")));

  // The turn mailbox: synchronous, no read-only guard, no events.
  NUVRA_TRY(invoke::add_sync_command(
      last_value, "enqueue_desktop_chat_turn",
      [](cs::EnqueueDesktopChatTurnInput input) -> Result<cs::EnqueueDesktopChatTurnResult> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        return cs::enqueue_desktop_chat_turn(c, input);
      },
      json_arg<cs::EnqueueDesktopChatTurnInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      last_value, "list_desktop_chat_turn_mailbox",
      [](std::optional<std::string> thread_id, std::optional<std::uint32_t> limit)
          -> Result<std::vector<cs::DesktopChatTurnMailboxEntry>> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        std::optional<std::string_view> thread;
        // The view borrows from thread_id, which lives until the handler returns. An absent id
        // stays absent, while an empty string is passed on as an empty id, so the two remain
        // distinct.
        if (thread_id) thread = *thread_id;
        // Only a missing limit is replaced here; a given one is passed on unchanged.
        return cs::list_desktop_chat_mailbox(c, thread, limit.value_or(cs::kMailboxDefaultLimit));
      },
      json_arg<std::optional<std::string>>("threadId"),
      json_arg<std::optional<std::uint32_t>>("limit")));
  NUVRA_TRY(invoke::add_sync_command(
      last_value, "claim_desktop_chat_turn_for_guide",
      [](cs::ClaimDesktopChatTurnForGuideInput input) -> Result<cs::ClaimedChatTurn> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        return cs::claim_desktop_chat_turn_for_guide(c, input);
      },
      json_arg<cs::ClaimDesktopChatTurnForGuideInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      last_value, "withdraw_desktop_chat_turn",
      [](cs::WithdrawDesktopChatTurnInput input) -> Result<cs::WithdrawDesktopChatTurnResult> {
        NUVRA_TRY_LET(Connection c, storage::open_app_database());
        return cs::withdraw_desktop_chat_turn(c, input);
      },
      json_arg<cs::WithdrawDesktopChatTurnInput>("input")));

  // Direct admission and the turn's credit receipt.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "chat_admit_direct_run", "chat_direct_run_admission",
      [](ChatDirectRunAdmissionInput input, std::optional<std::string> page) {
        return admit_direct_chat_run(input, page);
      },
      json_arg<ChatDirectRunAdmissionInput>("input"), OptionalWindowArg{}));
  // Two steps in a fixed order: the turn's billed attempts are listed first, and their ids are
  // what the receipt is fetched for. If the listing fails, nothing is fetched. The task label
  // differs from the command name, so look for both when tracing an error.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "chat_turn_credit_receipt", "chat_turn_credit_requests",
      [](std::string session_id, std::string turn_id) -> Result<ChatTurnCreditReceipt> {
        NUVRA_TRY_LET(auto ids, cs::list_billed_credit_attempts(session_id, turn_id));
        return fetch_turn_credit_receipt(ids);
      },
      json_arg<std::string>("sessionId"), json_arg<std::string>("turnId")));
  return ok();
}

// Only hands out the name and the function; nothing is registered until the holder of the family
// calls it with a table.
invoke::CommandFamily chat_state_command_family() {
  return invoke::CommandFamily{.name = "chat_state",
                               .register_commands = register_chat_state_commands};
}

}  // namespace nuvra::commands::chat
