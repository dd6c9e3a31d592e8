// Direct run admission.
#include "commands/chat/direct_admission.h"

#include "commands/chat/chat_admission.h"
#include "domain/chat_store/session_projection.h"
#include "domain/chat_store/storage_boundary.h"
#include "storage/app_database.h"
#include "utils/logging.h"

namespace nuvra::commands::chat {

namespace cs = domain::chat_store;

namespace {

// Admits a chat run in one call. The thread, an optional assistant placeholder and the run are
// stored first, in that order, and a failure there ends the admission; the workspace binding and
// user message follow, and their failures only add warnings. The outer function wraps these writes
// in a projection batch and refreshes each touched thread afterwards. Nothing here undoes what an
// earlier step stored when a later one fails.
constexpr std::string_view kLogTarget = "nuvra::commands::chat::store::direct_run_admission";

Status store_message(const cs::AppendChatMessageInput& message) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY(cs::store_chat_message(c, message));
  return ok();
}

Result<ChatDirectRunAdmissionResult> persist_direct_chat_run(
    const ChatDirectRunAdmissionInput& input, const std::optional<std::string>& page_label) {
  ChatDirectRunAdmissionResult result;
  // Called on the spot, so that NUVRA_TRY leaves only the lambda and the strict choice below sees
  // the error.
  auto start = [&]() -> Result<cs::ChatRunRecord> {
    NUVRA_TRY(admit_chat_thread(input.thread));
    if (input.assistant_placeholder) NUVRA_TRY(store_message(*input.assistant_placeholder));
    return admit_chat_run(input.run);
  }();
  if (!start) {
    if (input.strict) return std::unexpected(start.error());
    log::log(log::Level::kWarn, kLogTarget, "[chat-v2-run] direct run start persist failed: {}",
             start.error().text());
    result.warnings.push_back("run_start: " + start.error().text());
    return result;
  }
  // Must come before the move in the next statement, which empties the record that the id is read
  // from.
  if (page_label) record_admitted_chat_run(*page_label, start->run_id);
  result.run = std::move(*start);
  if (input.workspace_binding) {
    if (auto bound = register_chat_run_workspace_binding(*input.workspace_binding); !bound) {
      log::log(log::Level::kWarn, kLogTarget, "[chat-v2-run] workspace binding persist failed: {}",
               bound.error().text());
      result.warnings.push_back("workspace_binding: " + bound.error().text());
    }
  }
  if (input.user_message) {
    if (Status s = store_message(*input.user_message); !s) {
      log::log(log::Level::kWarn, kLogTarget,
               "[chat-v2-message] user projection persist failed: {}", s.error().text());
      result.warnings.push_back("user_message: " + s.error().text());
    } else {
      result.user_message_persisted = true;
    }
  }
  return result;
}

}  // namespace

Result<ChatDirectRunAdmissionResult> admit_direct_chat_run(
    const ChatDirectRunAdmissionInput& input, const std::optional<std::string>& page_label) {
  // The session folders the writes touch are written once, after the admission.
  const bool opened = cs::begin_projection_batch();
  auto result = persist_direct_chat_run(input, page_label);
  // When this call did not open the batch, taking and refreshing it is left to whoever did.
  if (!opened) return result;
  // Taken before the result is checked, so a failed admission does not leave its batch open.
  const std::set<std::string> touched = cs::take_projection_batch();
  if (!result) return result;
  auto c = storage::open_app_database();
  std::vector<std::string> failures;
  if (!c) {
    failures.push_back(c.error().text());
  } else {
    for (const std::string& thread_id : touched) {
      // One failing thread does not stop the refresh of the others; each failure becomes its own
      // warning.
      if (Status s = cs::refresh_chat_thread_projection(*c, thread_id); !s) {
        failures.push_back(s.error().text());
      }
    }
  }
  for (std::string& text : failures) {
    log::log(log::Level::kWarn, kLogTarget, "[chat-v2-run] session file projection failed: {}",
             text);
    result->warnings.push_back(std::move(text));
  }
  return result;
}

}  // namespace nuvra::commands::chat
