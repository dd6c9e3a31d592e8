// The practice operations and their commands: proposal against the scope's turns and limits,
// confirmation through the publisher, dismissal, archiving, and their audit events.
#include "commands/skills/practices/publish/practice_commands.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include <boost/json/object.hpp>

#include "commands/skills/practices/episodes/practice_episodes.h"
#include "commands/skills/practices/practice_store.h"
#include "commands/skills/practices/publish/practice_publish.h"
#include "domain/company/default_company.h"
#include "domain/company/local_tenant.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage/audit_events.h"
#include "storage/file_lock.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::skills::practices::publish {

namespace fs = std::filesystem;

namespace {

// Takes a practice from proposal to published skill. A proposal becomes a draft file once its
// evidence and the scope's limits pass; confirming publishes the draft and then deletes it,
// dismissing just deletes it, and archiving withdraws a published practice. Each changing
// operation asks the read-only guard first. Proposing, confirming and archiving then hold the
// scope's lock while they read and change its state. Confirmations and archives leave an audit
// event, and failing to write it does not change their result.
constexpr std::size_t kPublishedPerScope = 30;
constexpr std::size_t kDraftsPerTurn = 3;
// Unlike the other two limits this one refuses nothing: a proposal at the limit pushes out the
// oldest draft.
constexpr std::size_t kDraftsPerScope = 10;
constexpr std::size_t kSessionIdMaxChars = 240;
constexpr std::size_t kTurnIdMaxChars = 160;

constexpr std::string_view kTooThin =
    "practice_evidence_too_thin: cite episodes from practice_episodes that happened on at least "
    "two different days";
// The 30 in this text repeats kPublishedPerScope, and the 3 in kTurnLimit repeats kDraftsPerTurn;
// change text and constant together.
constexpr std::string_view kLimit =
    "practice_limit: this scope holds 30 practices; revise one instead";
constexpr std::string_view kRevisesUnknown =
    "practice_revises_unknown: revises must name one of this scope's practices";
constexpr std::string_view kTurnLimit = "practice_turn_limit: at most 3 drafts per turn";

// Proposals, confirmations and archives of one scope take turns: without it two proposals read
// the same drafts and both pass the limits.
Result<storage::FileLock> lock_scope(const PracticeScope& scope) {
  // Callers keep the returned lock in a local variable until they return, so their reads and
  // writes fall under one hold. Whatever the cause, a failed lock is reported as the store being
  // unavailable.
  auto lock = storage::wait_lock_file(practice_scope_lock_path(scope));
  if (!lock) return fail(std::string(kPracticeStoreUnavailable));
  return std::move(*lock);
}

// Returns nothing on purpose: it runs after the change is done, so a missing database or tenant
// just ends it, and a failed write is only logged.
void record_practice_audit(std::string_view event_type, const PracticeScope& scope,
                           boost::json::object details) {
  auto db = storage::open_app_database();
  if (!db) return;
  auto tenant = domain::company::ensure_local_tenant(*db);
  if (!tenant) return;
  auto company = domain::company::find_default_company(*db, tenant->tenant_id);
  storage::AuditEventInput event;
  event.tenant_id = tenant->tenant_id;
  // Two checks, because the lookup can fail or can succeed without finding a company. Either way
  // the event is still written, without a company id.
  if (company && *company) event.company_id = (*company)->id;
  const bool project = scope.kind == PracticeScopeKind::kProject;
  if (project) event.project_id = scope.id;
  event.actor_type = "user";
  event.actor_id = "practices";
  event.event_type = std::string(event_type);
  event.scope_kind = project ? "project" : "company_role";
  event.scope_id = scope.id;
  event.severity = "info";
  event.message = std::string(event_type);
  event.details = std::move(details);
  event.occurred_at = now_rfc3339();
  if (Status written = storage::record_audit_event(*db, event); !written) {
    log::log(log::Level::kWarn, kPracticesLogTarget, "[Practices] audit not written: {}",
             written.error().text());
  }
}

PracticeFields fields_of(const PracticeDraft& draft) {
  // The values are matched by position, so this order must follow the members of PracticeFields.
  // Neighbours of the same type would swap without a compile error.
  return PracticeFields{draft.title,  draft.when,     draft.steps,
                        draft.checks, draft.evidence, draft.revises};
}

// Works in two passes: every cited id must be an assistant turn of this scope, or the whole call
// fails naming the first that is not; then the days are gathered from the scope's observations. A
// valid turn that has no observation adds no day.
Result<std::vector<std::string>> evidence_days_of(storage::Connection& db,
                                                  const PracticeScope& scope,
                                                  const std::vector<std::string>& evidence) {
  for (const std::string& id : evidence) {
    NUVRA_TRY_LET(bool turn, episodes::is_scope_assistant_turn(db, scope, id));
    if (!turn) {
      return fail("practice_evidence_unknown: {}: is not a turn of this conversation's "
                  "assistant or project",
                  id);
    }
  }
  NUVRA_TRY_LET(std::vector<episodes::PracticeObservation> observations,
                episodes::collect_practice_observations(db, scope, now()));
  // The set counts a day once: three cited turns, two of them on the same day, give two days.
  std::set<std::string> days;
  for (const episodes::PracticeObservation& o : observations) {
    if (std::find(evidence.begin(), evidence.end(), o.message_id) != evidence.end()) {
      days.insert(o.day);
    }
  }
  return std::vector<std::string>(days.begin(), days.end());
}

}  // namespace

fs::path practice_scope_lock_path(const PracticeScope& scope) {
  // Hashing gives a file name of fixed length whatever the scope id contains. Every program
  // sharing this state directory must derive the same name, or they would lock different files and
  // not exclude each other.
  return practices_dir() /
         (".scope-" + sha256_hex_of_bytes(practice_scope_key(scope)).substr(0, 16) + ".lock");
}

// Reads without the scope lock, so a listing made during a confirmation can show the practice as
// published while its draft is still there.
Result<PracticeListing> list_practices(const PracticeScope& requested) {
  NUVRA_TRY_LET(const PracticeScope scope, check_practice_scope(requested));
  PracticeListing listing;
  listing.drafts = list_scope_drafts(scope);
  NUVRA_TRY_ASSIGN(listing.published, list_published_practices(scope));
  return listing;
}

// Takes no scope lock. A confirmation waiting for its lock reads the draft again afterwards and
// then reports it as not found.
Result<bool> dismiss_practice_draft(std::string_view draft_id) {
  NUVRA_TRY(storage::guard_read_only_write("practices.dismiss"));
  NUVRA_TRY(delete_practice_draft(draft_id));
  return true;
}

Result<PracticeDraft> propose_practice(const PracticeProposeRequest& request) {
  NUVRA_TRY(storage::guard_read_only_write("practices.propose"));
  NUVRA_TRY_LET(const PracticeScope scope, check_practice_scope(request.scope));
  // Scope and fields are checked before the lock is taken, so a malformed proposal never makes
  // others wait.
  NUVRA_TRY_LET(PracticeFields fields, validate_practice_draft(request.draft));
  NUVRA_TRY_LET(storage::FileLock lock, lock_scope(scope));
  NUVRA_TRY_LET(storage::Connection db, storage::open_app_database());
  NUVRA_TRY_LET(std::vector<std::string> days, evidence_days_of(db, scope, fields.evidence));
  // Only proposals from a review need two different days. One from a chat may rest on a single
  // day, or on turns that yield no day at all.
  if (request.origin == PracticeOrigin::kReview && days.size() < 2) {
    return fail(std::string(kTooThin));
  }
  NUVRA_TRY_LET(std::vector<PublishedPractice> published, list_published_practices(scope));
  // The limit concerns new practices only. With 30 published, a revision is still accepted,
  // provided it names one of this scope's own practices.
  if (!fields.revises) {
    if (published.size() >= kPublishedPerScope) return fail(std::string(kLimit));
  } else if (std::none_of(published.begin(), published.end(), [&](const PublishedPractice& p) {
               return p.skill_id == *fields.revises;
             })) {
    return fail(std::string(kRevisesUnknown));
  }
  // Cut before it is compared, since stored drafts hold the cut form. A 200-character id is stored
  // as 160 characters; comparing the full one would never match, and the limit per turn would not
  // hold. Proposals with an empty turn id count as one turn.
  const std::string turn_id(truncate_chars(request.turn_id, kTurnIdMaxChars));
  std::vector<PracticeDraft> drafts = list_scope_drafts(scope);
  const auto same_turn = std::count_if(drafts.begin(), drafts.end(),
                                       [&](const PracticeDraft& d) { return d.turn_id == turn_id; });
  // Comes before the removal below, so a refused proposal costs the scope no draft.
  if (static_cast<std::size_t>(same_turn) >= kDraftsPerTurn) return fail(std::string(kTurnLimit));
  // Newest first, so the oldest are at the back.
  while (drafts.size() >= kDraftsPerScope) {
    // With 10 drafts stored one is deleted, and the new one brings the count back to 10. If more
    // had piled up, the loop removes as many as needed. A failed deletion stops the proposal
    // before anything new is written.
    NUVRA_TRY(delete_practice_draft(drafts.back().id));
    drafts.pop_back();
  }
  PracticeDraft draft;
  draft.id = "pd-" + new_uuid_v4();
  draft.scope = scope;
  draft.origin = request.origin;
  draft.session_id = std::string(truncate_chars(request.session_id, kSessionIdMaxChars));
  draft.turn_id = turn_id;
  draft.title = std::move(fields.title);
  draft.when = std::move(fields.when);
  draft.steps = std::move(fields.steps);
  draft.checks = std::move(fields.checks);
  draft.evidence = std::move(fields.evidence);
  draft.revises = std::move(fields.revises);
  // The days are kept with the draft, so confirming it later does not have to search the
  // conversations again.
  draft.evidence_days = std::move(days);
  draft.created_at = now_rfc3339();
  // The file name must be the id plus .json, because confirm_practice builds its path from the id
  // in the same way.
  NUVRA_TRY(write_practice_draft(practice_drafts_dir() / (draft.id + ".json"), draft));
  return draft;
}

Result<PublishedPractice> confirm_practice(std::string_view draft_id,
                                           const std::optional<PracticeDraftInput>& edited) {
  NUVRA_TRY(storage::guard_read_only_write("practices.confirm"));
  // The form of the id is checked before it becomes part of a file path.
  NUVRA_TRY_LET(std::string id, check_practice_draft_id(draft_id));
  const fs::path file = practice_drafts_dir() / (id + ".json");
  // This first read serves to learn the scope, which decides the lock to take; its other contents
  // are not relied on.
  std::optional<PracticeDraft> draft = read_practice_draft(file);
  if (!draft) return fail("practice_not_found");
  NUVRA_TRY_LET(storage::FileLock lock, lock_scope(draft->scope));
  // Read again under the lock: a confirmation that ran meanwhile has taken the draft.
  draft = read_practice_draft(file);
  if (!draft) return fail("practice_not_found");
  PracticeFields fields = fields_of(*draft);
  if (edited) {
    // An edit can change the title, when, steps and checks. Evidence and revises are put back from
    // the draft, so the stored evidence days still belong to the cited turns and an edit cannot
    // redirect the revision to another practice. The merged input is validated like a new
    // proposal.
    PracticeDraftInput merged = *edited;
    merged.evidence = draft->evidence;
    merged.revises = draft->revises;
    NUVRA_TRY_ASSIGN(fields, validate_practice_draft(merged));
  }
  // Checked at proposal and again here, as a draft may wait for a long time. If the check fails,
  // nothing is published and the draft stays.
  NUVRA_TRY(check_practice_scope(draft->scope));
  NUVRA_TRY_LET(PublishedPractice published,
                publish_practice(draft->scope, fields, draft->evidence_days));
  // Deleted only after publishing has succeeded, so a failed publication leaves the draft to be
  // confirmed again.
  NUVRA_TRY(delete_practice_draft(id));
  boost::json::object details;
  details["skillId"] = published.skill_id;
  details["origin"] = draft->origin == PracticeOrigin::kReview ? "review" : "chat";
  details["revised"] = fields.revises.has_value();
  record_practice_audit("skill.practice.published", draft->scope, std::move(details));
  return published;
}

Result<bool> archive_practice(const PracticeScope& requested, std::string_view skill_id) {
  NUVRA_TRY(storage::guard_read_only_write("practices.archive"));
  NUVRA_TRY_LET(const PracticeScope scope, check_practice_scope(requested));
  NUVRA_TRY_LET(storage::FileLock lock, lock_scope(scope));
  NUVRA_TRY_LET(bool archived, unpublish_practice(scope, skill_id));
  // Finding nothing to archive is not an error: the caller gets false, and no event is recorded
  // for a change that did not happen.
  if (archived) {
    boost::json::object details;
    details["skillId"] = std::string(skill_id);
    record_practice_audit("skill.practice.archived", scope, std::move(details));
  }
  return archived;
}

// Stops at the first command that cannot be added and returns its error. The argument names given
// to json_arg are the keys callers must send, in the order of the handler's parameters.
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
  // edited is optional: without it the draft is published as stored.
  NUVRA_TRY(add_blocking_command(
      table, "practice_confirm", "practice_confirm",
      [](const std::string& draft_id, const std::optional<PracticeDraftInput>& edited) {
        return confirm_practice(draft_id, edited);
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

}  // namespace nuvra::commands::skills::practices::publish
