// Registration of the context memory commands.
#include "commands/context_memory/context_memory_commands.h"

#include <exception>

#include "commands/context_memory/assistant_memory.h"
#include "commands/context_memory/chat_preparation.h"
#include "commands/context_memory/memory_scope.h"
#include "domain/chat_store/history_search.h"
#include "domain/context_memory/candidate_review.h"
#include "domain/context_memory/memory_query.h"
#include "domain/context_memory/memory_writes.h"
#include "domain/context_memory/recall/projection.h"
#include "domain/context_memory/recall/readings.h"
#include "domain/context_memory/remember.h"
#include "domain/context_memory/tidy.h"
#include "invoke/handler_frame.h"
#include "utils/text.h"

namespace nuvra::commands::context_memory {

namespace {

using invoke::json_arg;

// Binds the context memory commands to the domain functions that carry them out. Each body
// resolves the current account's store anew, returns early when that fails, and otherwise hands
// its decoded arguments on; the longer bodies are named functions, the short ones lambdas inside
// the registration. Retrieval hands its use marks to the deferred recording, and the two tidy
// commands that change a proposal also refresh the assistant's MEMORY.md after the change has
// succeeded.
Result<cm::NuvraContextMemoryRecord> put_body(cm::NuvraContextMemoryPutInput input) {
  NUVRA_TRY_LET(AccountMemoryStore account, context_memory_for_account());
  // An unreviewed write into the user's namespace waits for the user as a candidate.
  if (cm::put_needs_review(account.store, input)) {
    NUVRA_TRY_LET(cm::MemoryCandidateProposalResult proposed,
                  cm::propose_memory_candidate(account.store, cm::proposal_from_put(input)));
    // The caller gets the candidate in place of a stored record, so both outcomes share one answer
    // type.
    return std::move(proposed.candidate);
  }
  return cm::put_memory_record(account.store, input);
}

// Turns the input's quotes into grounds before noting the reading. Quotes are checked against the
// chat history, and each match contributes its quote, message id and day. An error from that check
// ends the command before anything is noted.
Result<cm::ReadingNoteResult> note_reading_body(cm::NuvraReadingInput input) {
  NUVRA_TRY_LET(AccountMemoryStore account, context_memory_for_account());
  const std::vector<std::string> quotes = cm::reading_quotes(input.quotes);
  std::vector<cm::ReadingGround> grounds;
  // Without quotes the history search is skipped and the reading is noted with no grounds.
  if (!quotes.empty()) {
    NUVRA_TRY_LET(std::vector<domain::chat_store::QuoteMatch> found,
                  domain::chat_store::verify_user_quotes_with_index(quotes));
    for (auto& m : found)
      grounds.push_back({std::move(m.quote), std::move(m.message_id), std::move(m.day)});
  }
  return cm::note_user_reading(account.store, input, std::move(grounds));
}

Result<cm::MemoryRetrievalProjection> projection_body(cm::NuvraMemoryRetrievalProjectionInput in) {
  NUVRA_TRY_LET(AccountMemoryStore account, context_memory_for_account());
  // Kept aside because the flag is cleared in the input before the retrieval sees it.
  const bool mark_used = in.mark_used;
  // The use is written later in one batch per handle, so the answer does not wait for it.
  in.mark_used = false;
  NUVRA_TRY_LET(cm::MemoryRetrievalProjection projection,
                cm::retrieve_memory_projection(account.store, account.local, in));
  // An empty projection is not deferred: it would add an entry to the pending table and schedule a
  // flush with nothing to write.
  if (mark_used && !projection.entries.empty()) defer_memory_use(account.store, projection);
  return projection;
}

Result<cm::ContextMemoryChatPreparation> prepare_chat_body(
    cm::NuvraContextMemoryChatPreparationInput input) {
  // An exception derived from std::exception becomes an ordinary error of the command, with its
  // text after a fixed prefix; errors returned as a Result pass through unchanged.
  try {
    NUVRA_TRY_LET(AccountMemoryStore account, context_memory_for_account());
    return prepare_chat_memory(account.store, input);
  } catch (const std::exception& e) {
    return fail("context memory chat preparation worker failed: {}", e.what());
  }
}

// After an apply or dismiss in a role's namespace the assistant's MEMORY.md follows.
void refresh_role_memory(const cm::ContextMemoryStore& store, std::string_view ns) {
  // Trimmed first, so a namespace with blanks around it still matches the prefix.
  const std::string_view t = trim(ns);
  // "role:" is five characters long, so "role:writer" gives the role id "writer". Other namespaces
  // have no MEMORY.md and are left alone.
  if (t.starts_with("role:")) write_assistant_memory_file(store, t.substr(5));
}

// Shortens each registration: the one name fills both name parameters of add_blocking_command, and
// the specs follow in the order of the body's parameters.
template <class Body, class... Specs>
Status add(invoke::CommandTable& table, const char* name, Body body, Specs... specs) {
  return invoke::add_blocking_command(table, name, name, std::move(body), std::move(specs)...);
}

}  // namespace

// Registers the commands one after another and stops at the first registration that fails,
// returning its error; the commands after it are then not registered. The text given to json_arg
// is the key the web interface sends, so renaming one changes the interface.
Status register_context_memory_commands(invoke::CommandTable& table) {
  NUVRA_TRY(add(table, "context_memory_put", put_body,
                json_arg<cm::NuvraContextMemoryPutInput>("input")));
  NUVRA_TRY(add(
      table, "context_memory_delete",
      [](std::string id) -> Result<bool> {
        NUVRA_TRY_LET(AccountMemoryStore account, context_memory_for_account());
        return cm::delete_memory_record(account.store, id);
      },
      json_arg<std::string>("id")));
  NUVRA_TRY(add(
      table, "context_memory_remember",
      [](cm::NuvraMemoryRememberInput input) -> Result<cm::MemoryRememberResult> {
        NUVRA_TRY_LET(AccountMemoryStore account, context_memory_for_account());
        return cm::remember_memory_record(account.store, input);
      },
      json_arg<cm::NuvraMemoryRememberInput>("input")));
  NUVRA_TRY(add(
      table, "context_memory_undo_remember",
      [](std::string token) -> Result<bool> {
        NUVRA_TRY_LET(AccountMemoryStore account, context_memory_for_account());
        return cm::undo_remember(account.store, token);
      },
      json_arg<std::string>("token")));
  NUVRA_TRY(add(
      table, "context_memory_query",
      [](cm::NuvraContextMemoryQuery query) -> Result<cm::ContextMemoryQueryResult> {
        NUVRA_TRY_LET(AccountMemoryStore account, context_memory_for_account());
        return cm::query_context_memory(account.store, query);
      },
      json_arg<cm::NuvraContextMemoryQuery>("query")));
  NUVRA_TRY(add(
      table, "context_memory_conflicts",
      [](cm::NuvraMemoryConflictQuery query) -> Result<std::vector<cm::MemoryConflictPair>> {
        NUVRA_TRY_LET(AccountMemoryStore account, context_memory_for_account());
        // Only the namespaces of the query are passed on.
        return cm::list_memory_conflicts(account.store, query.namespaces);
      },
      json_arg<cm::NuvraMemoryConflictQuery>("query")));
  NUVRA_TRY(add(
      table, "context_memory_resolve_conflict",
      [](cm::NuvraMemoryConflictResolveInput input) -> Result<cm::MemoryConflictResolution> {
        NUVRA_TRY_LET(AccountMemoryStore account, context_memory_for_account());
        return cm::resolve_memory_conflict(account.store, input);
      },
      json_arg<cm::NuvraMemoryConflictResolveInput>("input")));
  NUVRA_TRY(add(table, "context_memory_note_reading", note_reading_body,
                json_arg<cm::NuvraReadingInput>("input")));
  // Two arguments: the specs at the end must stay in the order of the lambda's parameters, since
  // both are strings and a swap would still compile.
  NUVRA_TRY(add(
      table, "context_memory_judge_reading",
      [](std::string id, std::string verdict) -> Result<bool> {
        NUVRA_TRY_LET(AccountMemoryStore account, context_memory_for_account());
        return cm::judge_user_reading(account.store, id, verdict);
      },
      json_arg<std::string>("id"), json_arg<std::string>("verdict")));
  NUVRA_TRY(add(
      table, "nuvra_memory_candidate_review",
      [](cm::NuvraMemoryCandidateReviewInput input) -> Result<cm::MemoryCandidateReviewResult> {
        NUVRA_TRY_LET(AccountMemoryStore account, context_memory_for_account());
        return cm::review_memory_candidate(account.store, input);
      },
      json_arg<cm::NuvraMemoryCandidateReviewInput>("input")));
  NUVRA_TRY(add(table, "nuvra_memory_retrieve_projection", projection_body,
                json_arg<cm::NuvraMemoryRetrievalProjectionInput>("input")));
  NUVRA_TRY(add(table, "context_memory_prepare_chat", prepare_chat_body,
                json_arg<cm::NuvraContextMemoryChatPreparationInput>("input")));
  NUVRA_TRY(add(
      table, "context_memory_tidy_proposals",
      [](std::vector<std::string> namespaces) -> Result<std::vector<cm::NuvraMemoryTidyProposal>> {
        NUVRA_TRY_LET(AccountMemoryStore account, context_memory_for_account());
        return cm::list_tidy_proposals(account.store, namespaces);
      },
      json_arg<std::vector<std::string>>("namespaces")));
  NUVRA_TRY(add(
      table, "context_memory_tidy_apply",
      [](cm::NuvraMemoryTidyApplyInput input) -> Result<cm::MemoryTidyApplyResult> {
        NUVRA_TRY_LET(AccountMemoryStore account, context_memory_for_account());
        // The proposal is applied before the file is refreshed, because MEMORY.md is rendered from
        // the store. When the apply fails, the macro returns here and the file stays as it was.
        NUVRA_TRY_LET(cm::MemoryTidyApplyResult result,
                      cm::apply_memory_tidy_proposal(account.store, input));
        // Returns nothing: a file that could not be written is logged and does not turn a finished
        // apply into a failed command.
        refresh_role_memory(account.store, input.ns);
        return result;
      },
      json_arg<cm::NuvraMemoryTidyApplyInput>("input")));
  NUVRA_TRY(add(
      table, "context_memory_tidy_dismiss",
      [](std::string ns, std::string proposal_id) -> Status {
        NUVRA_TRY_LET(AccountMemoryStore account, context_memory_for_account());
        // Same order as in the apply command: the dismissal must have succeeded before the file is
        // rewritten.
        NUVRA_TRY(cm::dismiss_tidy_proposal(account.store, ns, proposal_id));
        refresh_role_memory(account.store, ns);
        return ok();
      },
      json_arg<std::string>("namespace"), json_arg<std::string>("proposalId")));
  return ok();
}

// Only hands over the name and the function; nothing is registered until that function is called
// with a table.
invoke::CommandFamily context_memory_command_family() {
  return invoke::CommandFamily{.name = "context_memory",
                               .register_commands = register_context_memory_commands};
}

}  // namespace nuvra::commands::context_memory
