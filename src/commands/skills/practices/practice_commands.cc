// Practice listing and dismissal over the file store; proposal, confirmation and archiving
// refuse after their checks, since no practice can be published as a skill yet.
#include "commands/skills/practices/practice_commands.h"

#include <optional>
#include <string>

#include "commands/skills/practices/practice_store.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"

namespace nuvra::commands::skills::practices {

// Answers the practice commands and registers them under their names. Listing checks the scope,
// then gathers drafts and published practices; an error from the published side fails the whole
// call, whereas draft files that cannot be read are just left out. The commands that change
// something ask the read-only guard first and then run their own checks. Dismissal goes on to
// delete the draft, while proposing, confirming and archiving end in the store-unavailable error
// without writing anything.
Result<PracticeListing> list_practices(const PracticeScope& scope) {
  NUVRA_TRY(check_practice_scope(scope));
  PracticeListing listing;
  listing.drafts = list_scope_drafts(scope);
  NUVRA_TRY_ASSIGN(listing.published, list_published_practices(scope));
  return listing;
}

Result<bool> dismiss_practice_draft(std::string_view draft_id) {
  // The guard comes first so that a refused write touches no file, whatever the id looks like.
  NUVRA_TRY(storage::guard_read_only_write("practices.dismiss"));
  NUVRA_TRY(delete_practice_draft(draft_id));
  return true;
}

namespace {

// Without the skill publisher nothing can be stored as a practice; the refusal comes after
// the checks a caller can act on, and nothing is written.
Error publisher_unavailable() { return Error(std::string(kPracticeStoreUnavailable)); }

Result<PracticeDraft> propose_practice(const PracticeProposeRequest& request) {
  NUVRA_TRY(storage::guard_read_only_write("practices.propose"));
  NUVRA_TRY(check_practice_scope(request.scope));
  // Only the verdict matters here: the normalized fields that validation returns are dropped,
  // since nothing is stored.
  NUVRA_TRY(validate_practice_draft(request.draft));
  return fail(publisher_unavailable());
}

Result<PublishedPractice> confirm_practice_draft(std::string_view draft_id,
                                                 const std::optional<PracticeDraftInput>& edited) {
  NUVRA_TRY(storage::guard_read_only_write("practices.confirm"));
  // The id becomes part of a path on the next line, so its form must be checked first; the check
  // admits no dots or separators.
  NUVRA_TRY_LET(std::string id, check_practice_draft_id(draft_id));
  std::optional<PracticeDraft> draft = read_practice_draft(practice_drafts_dir() / (id + ".json"));
  if (!draft) return fail("practice_not_found");
  // The scope comes from the stored draft, not from the caller, and is checked again because its
  // role or project may have been archived since the draft was written.
  NUVRA_TRY(check_practice_scope(draft->scope));
  if (edited) {
    // An edit may change the title, the when text, the steps and the checks, but evidence and
    // revises are always taken from the stored draft. The merged whole is then validated, as an
    // edit can break a limit or bring in a refused word.
    PracticeDraftInput merged = *edited;
    merged.evidence = draft->evidence;
    merged.revises = draft->revises;
    NUVRA_TRY(validate_practice_draft(merged));
  }
  return fail(publisher_unavailable());
}

Result<bool> archive_practice(const PracticeScope& scope, std::string_view) {
  NUVRA_TRY(storage::guard_read_only_write("practices.archive"));
  NUVRA_TRY(check_practice_scope(scope));
  return fail(publisher_unavailable());
}

}  // namespace

// Registration stops at the first command that fails and returns its error. The json_arg entries
// are matched to the lambda's parameters by position, so both must be kept in the same order; the
// quoted names are the keys the caller sends.
Status register_practice_commands(invoke::CommandTable& table) {
  using invoke::add_blocking_command;
  using invoke::json_arg;
  NUVRA_TRY(add_blocking_command(
      table, "practice_list", "practice_list",
      [](const PracticeScope& scope) { return list_practices(scope); },
      json_arg<PracticeScope>("scope")));
  NUVRA_TRY(add_blocking_command(
      table, "practice_dismiss", "practice_dismiss",
      [](const std::string& draft_id) { return dismiss_practice_draft(draft_id); },
      json_arg<std::string>("draftId")));
  NUVRA_TRY(add_blocking_command(
      table, "practice_propose", "practice_propose",
      [](const PracticeProposeRequest& request) { return propose_practice(request); },
      json_arg<PracticeProposeRequest>("request")));
  NUVRA_TRY(add_blocking_command(
      table, "practice_confirm", "practice_confirm",
      [](const std::string& draft_id, const std::optional<PracticeDraftInput>& edited) {
        return confirm_practice_draft(draft_id, edited);
      },
      json_arg<std::string>("draftId"), json_arg<std::optional<PracticeDraftInput>>("edited")));
  return add_blocking_command(
      table, "practice_archive", "practice_archive",
      [](const PracticeScope& scope, const std::string& skill_id) {
        return archive_practice(scope, skill_id);
      },
      json_arg<PracticeScope>("scope"), json_arg<std::string>("skillId"));
}

invoke::CommandFamily practice_command_family() {
  return invoke::CommandFamily{"practices", &register_practice_commands, {}};
}

}  // namespace nuvra::commands::skills::practices
