// Timeline transaction files and the commit rules of a video project document.
#include "domain/video_editor/project_store/timeline_transactions.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <boost/json.hpp>

#include "domain/video_editor/project_store/semantic_scripts.h"
#include "utils/text.h"

namespace nuvra::domain::video_editor::project_store {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Decides whether a new document may follow the stored one, and records the transaction that
// explains the change. A commit validates the document, takes the project's lock, loads the stored
// state and checks everything against it; only then are the transaction, the semantic script and
// the document handled, in that order. The revision chain and transaction checks also serve a
// revalidation that writes nothing. The first failing check returns its code, so the order of the
// checks is part of what callers see.
constexpr std::array<std::string_view, 45> kSupportedCommands = {
    "add-title",           "move-clip",
    "trim-clip",           "roll-edit",
    "slip-edit",           "close-gap",
    "add-track",           "split-clip",
    "slide-edit",          "move-clips",
    "link-clips",          "move-track",
    "delete-clip",         "linked-trim",
    "append-asset",        "insert-asset",
    "linked-split",        "delete-clips",
    "unlink-clips",        "rename-track",
    "ripple-delete",       "replace-asset",
    "duplicate-clip",      "register-asset",
    "duplicate-clips",     "update-text-clip",
    "apply-brand-pack",    "update-text-style",
    "update-clip-audio",   "upsert-transition",
    "set-export-intent",   "detach-clip-audio",
    "toggle-track-flag",   "remove-empty-track",
    "apply-rvml-document", "insert-source-range",
    "update-clip-effects", "add-caption-segments",
    "add-adjustment-layer", "insert-code-component",
    "update-clip-transform", "set-timeline-duration",
    "overwrite-source-range", "set-timeline-background",
    "replace-clip-source-range",
};

// Returning std::unexpected lets the same helper serve functions that return Status and ones that
// return a Result.
std::unexpected<Error> code(std::string_view text) { return fail(std::string(text)); }

// A key absent from both objects counts as equal, and one absent from a single side as different.
// Values compare as JSON, so an integer 2 and a double 2.0 differ.
bool same_member(const bj::object& a, const bj::object& b, std::string_view key) {
  const auto* left = a.if_contains(key);
  const auto* right = b.if_contains(key);
  if (!left || !right) return !left && !right;
  return *left == *right;
}

}  // namespace

// The limit of 200 counts bytes after trimming. Callers that build a path must use the returned id
// and not their input: " tx-1 " comes back as "tx-1".
Result<std::string> validate_timeline_transaction_id(std::string_view id) {
  const std::string_view trimmed = trim(id);
  if (trimmed.empty() || trimmed.size() > 200) {
    return fail(std::string("video_timeline_transaction_id_invalid"));
  }
  // The id becomes a file name; with slashes and backslashes refused it stays a single path
  // component.
  for (char c : trimmed) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '_';
    if (!allowed) return fail(std::string("video_timeline_transaction_id_invalid"));
  }
  return std::string(trimmed);
}

// The id " tx-1 " leads to "transactions/tx-1.json". An id that is not a string is reported as
// missing, a badly formed one as invalid.
Result<fs::path> timeline_transaction_path(const fs::path& document_path,
                                           const bj::value& transaction) {
  auto id = string_member(transaction, "id");
  if (!id) return fail(std::string("video_timeline_transaction_id_missing"));
  NUVRA_TRY_LET(auto trimmed, validate_timeline_transaction_id(*id));
  NUVRA_TRY_LET(auto directory, video_project_directory(document_path));
  return directory / "transactions" / (trimmed + ".json");
}

Status ensure_timeline_transaction_absent(const fs::path& document_path,
                                          const bj::value& transaction) {
  NUVRA_TRY_LET(auto path, timeline_transaction_path(document_path, transaction));
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // taken.
  if (fs::exists(fs::symlink_status(path, ec))) return code("video_timeline_transaction_exists");
  return ok();
}

// Repeats the existence check for callers that did not make it first; a stored transaction is not
// meant to be replaced.
Status write_timeline_transaction(const fs::path& document_path, const bj::value& transaction) {
  NUVRA_TRY_LET(auto path, timeline_transaction_path(document_path, transaction));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) return code("video_timeline_transaction_exists");
  return write_video_project_document(path, transaction);
}

// Exact and case-sensitive: "Move-Clip" is not supported. "replace-timeline" is left out of the
// table on purpose of the rule below, which admits it only as an authorized initialization.
bool is_supported_timeline_command(std::string_view type) {
  return std::find(kSupportedCommands.begin(), kSupportedCommands.end(), type) !=
         kSupportedCommands.end();
}

// Two codes tell failures apart: "unauthorized" when a document exists or the request does not
// come from the production workflow, "invalid" when that workflow's run ids or timeline hash do
// not fit.
Status authorize_timeline_initialization(const bj::value& transaction, const bj::value& command,
                                         const CurrentVideoProject& current) {
  if (current.exists) return code("video_timeline_initialization_unauthorized");
  const auto* actor = object_member(transaction, "actor");
  // string_member reads from a value, so the actor object is wrapped in one; without an actor this
  // is null and the !actor test below refuses.
  const bj::value actor_value = actor ? bj::value(*actor) : bj::value();
  // A missing member is an empty optional, which differs from every literal here, so absence is
  // refused like a wrong value.
  if (string_member(transaction, "intent") != "assembly_apply" ||
      string_member(transaction, "risk") != "structural" || !actor ||
      string_member(actor_value, "kind") != "workflow" ||
      string_member(actor_value, "id") != "video.production.run" ||
      string_member(command, "source") != "video-production-director") {
    return code("video_timeline_initialization_unauthorized");
  }
  auto run_id = string_member(actor_value, "runId");
  auto source_run = string_member(command, "sourceRunId");
  auto timeline_hash = string_member(command, "timelineContentHash");
  // Both run ids must be present before they are compared; two absent ids do not count as a match.
  if (!run_id || !source_run || *source_run != *run_id || !timeline_hash ||
      is_blank(*timeline_hash)) {
    return code("video_timeline_initialization_invalid");
  }
  return ok();
}

// Checks run from the envelope (schema, project, id) to the base, the commands and last the
// committed revision. Nothing is written, so it can be called on its own against a loaded state.
Status validate_timeline_transaction(const bj::value& transaction,
                                     std::string_view video_project_id,
                                     const CurrentVideoProject& current,
                                     const bj::value& committed_document) {
  if (!transaction.is_object()) return code("video_timeline_transaction_invalid");
  if (string_member(transaction, "schemaVersion") != kTimelineTransactionSchema) {
    return code("video_timeline_transaction_schema_unsupported");
  }
  auto project = string_member(transaction, "projectId");
  // Only the argument is trimmed; the transaction's own projectId must match as it stands.
  if (!project || *project != trim(video_project_id)) {
    return code("video_timeline_transaction_project_mismatch");
  }
  auto id = string_member(transaction, "id");
  if (!id) return code("video_timeline_transaction_id_missing");
  NUVRA_TRY(validate_timeline_transaction_id(*id));
  // Ties the transaction to the state it was built on. Before the first commit there is no base,
  // so a transaction that names one conflicts and one that omits it passes.
  if (string_member(transaction, "baseRevisionId") != current.revision.revision_id) {
    return code("video_timeline_transaction_revision_conflict");
  }
  if (string_member(transaction, "baseContentHash") != current.revision.content_hash) {
    return code("video_timeline_transaction_content_hash_conflict");
  }
  const auto* commands_value = member(transaction, "commands");
  const auto* commands = commands_value ? commands_value->if_array() : nullptr;
  if (!commands) return code("video_timeline_transaction_commands_missing");
  // Only an undo or redo may have no commands, and it must then carry a well-formed id of the
  // transaction it reverts.
  if (commands->empty()) {
    auto intent = string_member(transaction, "intent");
    if (intent != "undo" && intent != "redo") {
      return code("video_timeline_transaction_commands_missing");
    }
    auto reverts = string_member(transaction, "revertsTransactionId");
    if (!reverts || !validate_timeline_transaction_id(*reverts)) {
      return code("video_timeline_transaction_revert_missing");
    }
  }
  bool initialization = false;
  // The number of commands matters: with a second command beside it, "replace-timeline" skips
  // authorization, the flag stays false and the loop below refuses it.
  if (commands->size() == 1 && string_member((*commands)[0], "type") == "replace-timeline") {
    NUVRA_TRY(authorize_timeline_initialization(transaction, (*commands)[0], current));
    initialization = true;
  }
  // Covers the initialization command as well, which passes only through the flag set above.
  for (const auto& command : *commands) {
    auto type = string_member(command, "type");
    const bool admitted =
        type && (is_supported_timeline_command(*type) ||
                 (initialization && *type == "replace-timeline"));
    if (!admitted) return code("video_timeline_command_unsupported");
  }
  const auto* committed = object_member(transaction, "committedRevision");
  if (!committed) return code("video_timeline_transaction_revision_missing");
  // The transaction passed its own checks by now, so a missing revision here gets a project code
  // and not a transaction code.
  const auto* revision = object_member(committed_document, "revision");
  if (!revision) return code("video_project_revision_missing");
  // The transaction must describe the very document being committed. A key missing from both sides
  // is accepted.
  for (std::string_view key : {"revisionId", "contentHash", "sequence"}) {
    if (!same_member(*committed, *revision, key)) {
      return code("video_timeline_transaction_revision_mismatch");
    }
  }
  return ok();
}

Status check_revision_chain(const CurrentVideoProject& current,
                            const bj::value& committed_document) {
  // With nothing stored, or a stored document without a revision, there is no chain to follow and
  // the new document is accepted here.
  if (!current.document) return ok();
  const auto* current_revision = object_member(*current.document, "revision");
  if (!current_revision) return ok();
  const auto* committed = object_member(committed_document, "revision");
  if (!committed) return code("video_project_revision_required");
  const auto* current_id = current_revision->if_contains("revisionId");
  auto current_sequence = unsigned_value(current_revision->if_contains("sequence"));
  // This code is about the stored revision: without a string id and an unsigned sequence no
  // successor can be judged.
  if (!current_id || !current_id->is_string() || !current_sequence) {
    return code("video_project_revision_invalid");
  }
  const auto* parent = committed->if_contains("parentRevisionId");
  auto sequence = unsigned_value(committed->if_contains("sequence"));
  // Both links must hold. If rev-1 with sequence 1 is stored, the next document needs
  // parentRevisionId "rev-1" and sequence 2; sequence 3 is a conflict even with the right parent.
  if (!parent || !parent->is_string() || parent->get_string() != current_id->get_string() ||
      !sequence || *sequence != *current_sequence + 1) {
    return code("video_project_revision_conflict");
  }
  return ok();
}

// Needs a state loaded under the project's lock when a write follows, or the answer may be out of
// date by then.
Status check_commit_preconditions(const VideoProjectDocumentCommitInput& input,
                                  const CurrentVideoProject& current) {
  NUVRA_TRY(check_revision_chain(current, input.project_json));
  // A blank expectation counts as not given, so a caller may pass an empty field through.
  if (input.expected_revision_id && !is_blank(*input.expected_revision_id)) {
    if (current.revision.revision_id != trim(*input.expected_revision_id)) {
      return code("video_project_revision_conflict");
    }
  }
  if (input.expected_content_hash && !is_blank(*input.expected_content_hash)) {
    if (current.revision.content_hash != trim(*input.expected_content_hash)) {
      return code("video_project_content_hash_conflict");
    }
  }
  // A transaction is optional; without one the chain and the expectations alone decide.
  if (input.transaction_json) {
    NUVRA_TRY(validate_timeline_transaction(*input.transaction_json, input.video_project_id,
                                            current, input.project_json));
  }
  return ok();
}

// Works on the state the caller passes in and repeats the document, chain and transaction checks.
// Unlike a commit it requires a stored document, so it cannot approve a first one.
Status revalidate_committed_transaction(const CurrentVideoProject& current,
                                        const bj::value& committed_document,
                                        const bj::value& transaction) {
  if (!current.exists) return code("video_project_recompile_current_missing");
  NUVRA_TRY(validate_video_project_document(committed_document, current.video_project_id));
  NUVRA_TRY(check_revision_chain(current, committed_document));
  return validate_timeline_transaction(transaction, current.video_project_id, current,
                                       committed_document);
}

Result<CurrentVideoProject> commit_video_project_document(
    const ProjectWorkspace& workspace, const VideoProjectDocumentCommitInput& input) {
  if (trim(input.project_id) != trim(workspace.project_id)) {
    return fail(std::string("video_project_project_mismatch"));
  }
  // Done before locking, so a broken document is refused without touching the project's folder.
  NUVRA_TRY(validate_video_project_document(input.project_json, input.video_project_id));
  NUVRA_TRY_LET(auto path, video_project_document_path(workspace, input.video_project_id));
  // Held in a local variable until the function returns, so loading, checking and writing form one
  // step for other commits that take this lock.
  NUVRA_TRY_LET(auto lock, lock_video_project_document(path));
  // Must come after the lock: a state read earlier could be replaced by another commit before the
  // checks use it.
  NUVRA_TRY_LET(auto current, load_video_project_document(workspace, input.video_project_id));
  NUVRA_TRY(check_commit_preconditions(input, current));
  if (input.transaction_json) {
    // A reused id is refused before the first write, leaving both the stored transaction and the
    // document as they were.
    NUVRA_TRY(ensure_timeline_transaction_absent(path, *input.transaction_json));
    NUVRA_TRY(write_timeline_transaction(path, *input.transaction_json));
  }
  // Needs the state from before this commit, so it runs before that state is moved from below.
  NUVRA_TRY(rebind_semantic_script_on_commit(workspace, input, current));
  NUVRA_TRY(write_video_project_document(path, input.project_json));
  // The last use of current. Its other fields carry over, while document, revision and existence
  // are set from the input, so the result describes what was just written without reading it
  // again.
  CurrentVideoProject committed = std::move(current);
  committed.document = input.project_json;
  committed.revision = video_project_revision_ref(input.project_json);
  committed.exists = true;
  return committed;
}

}  // namespace nuvra::domain::video_editor::project_store
