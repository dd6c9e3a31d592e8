// Semantic script recovery across finishing transactions.
#include "domain/video_editor/project_store/script_recovery.h"

#include <map>
#include <system_error>
#include <utility>

#include <boost/json.hpp>

#include "domain/video_editor/project_store/semantic_scripts.h"
#include "domain/video_editor/project_store/transaction_history.h"
#include "utils/json_reader.h"

namespace nuvra::domain::video_editor::project_store {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Gives the current revision of a video project a semantic script by copying one from an earlier
// revision. Starting at the current pair of revision id and content hash, it looks for a script
// bound to that pair and, failing that, steps to the base of the transaction that committed it, as
// long as that transaction is a finishing step. The script found is rebound to the current
// revision and stored through commit_semantic_script, which takes the project lock itself. Scripts
// and transactions are read once, before the walk.
constexpr std::string_view kUnsafe = "video_semantic_script_recovery_unsafe_or_unavailable";

// revision id -> (content hash, script), from every script file that validates.
std::map<std::string, std::pair<std::string, bj::value>> candidate_scripts(
    const fs::path& scripts_folder, std::string_view video_project_id) {
  std::map<std::string, std::pair<std::string, bj::value>> candidates;
  std::error_code ec;
  // A scripts folder that is missing or cannot be opened gives no candidates instead of an error,
  // and the walk can then only fail.
  fs::directory_iterator it(scripts_folder, ec);
  if (ec) return candidates;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != ".json") continue;
    auto text = read_utf8_file(it->path());
    if (!text) continue;
    auto parsed = json::parse(*text);
    // Source bundles also end in ".json". Their schemaVersion is not that of a script, so
    // validation drops them here.
    if (!parsed || !validate_semantic_script(*parsed, video_project_id)) continue;
    const auto* revision = object_member(*parsed, "revision");
    if (!revision) continue;
    const bj::value holder(*revision);
    auto revision_id = string_member(holder, "revisionId");
    auto content_hash = string_member(holder, "contentHash");
    if (!revision_id || !content_hash) continue;
    // Keyed by the revision named inside the file, not by the file name.
    candidates[*revision_id] = {*content_hash, std::move(*parsed)};
  }
  return candidates;
}

// The only transaction that committed (revision id, content hash), when it is a finishing step
// of titles and on-screen moves; its base revision then.
std::optional<std::pair<std::string, std::string>> finishing_base(
    const std::vector<bj::value>& transactions, const std::string& revision_id,
    const std::string& content_hash) {
  const bj::value* found = nullptr;
  // Matches are counted instead of stopping at the first, because two transactions that claim the
  // same commit leave its base ambiguous. Two matches give no base, just as none does.
  std::size_t matches = 0;
  for (const auto& transaction : transactions) {
    const auto* committed = object_member(transaction, "committedRevision");
    if (!committed) continue;
    const bj::value holder(*committed);
    if (string_member(holder, "revisionId") == revision_id &&
        string_member(holder, "contentHash") == content_hash) {
      found = &transaction;
      ++matches;
    }
  }
  if (matches != 1) return std::nullopt;
  if (string_member(*found, "intent") != "finishing_apply") return std::nullopt;
  const auto* commands = member(*found, "commands");
  // An empty command list would pass the loop below without a single check, so it is refused along
  // with a missing one.
  if (!commands || !commands->is_array() || commands->get_array().empty()) return std::nullopt;
  // One other command is enough to refuse the step: "add-title" followed by "move-clip" gives no
  // base.
  for (const auto& command : commands->get_array()) {
    auto type = string_member(command, "type");
    if (!command.is_object() || (type != "add-title" && type != "update-clip-transform")) {
      return std::nullopt;
    }
  }
  auto base_id = string_member(*found, "baseRevisionId");
  auto base_hash = string_member(*found, "baseContentHash");
  if (!base_id || !base_hash) return std::nullopt;
  return std::make_pair(*base_id, *base_hash);
}

}  // namespace

Result<SemanticScriptRecovery> recover_current_semantic_script(const ProjectWorkspace& workspace,
                                                               std::string_view video_project_id) {
  NUVRA_TRY_LET(auto current, load_video_project_document(workspace, video_project_id));
  // The walk compares id and hash together, so a current revision that lacks either has no
  // starting point.
  if (!current.revision.revision_id || !current.revision.content_hash) {
    return fail(std::string("video_semantic_script_revision_binding_invalid"));
  }
  const std::string revision_id = *current.revision.revision_id;
  const std::string content_hash = *current.revision.content_hash;
  SemanticScriptRecovery recovery{workspace.project_id, std::string(video_project_id),
                                  revision_id, content_hash, "", "", {}};
  // A script file that is present but fails to read, parse or validate returns its error here, so
  // recovery does not write over it.
  NUVRA_TRY_LET(auto read, read_semantic_script(workspace, video_project_id, revision_id));
  if (read.exists) {
    recovery.status = "already_current";
    recovery.source_revision_id = revision_id;
    recovery.script_path = read.path;
    return recovery;
  }
  NUVRA_TRY_LET(auto directory, video_project_directory(current.document_path));
  const auto candidates = candidate_scripts(directory / "scripts", video_project_id);
  NUVRA_TRY_LET(auto transactions, read_timeline_transactions(directory));

  std::pair<std::string, std::string> cursor{revision_id, content_hash};
  std::size_t steps = 0;
  for (;;) {
    auto candidate = candidates.find(cursor.first);
    // The hash has to match as well as the id. On the first pass the cursor is the current
    // revision itself, so a script bound to it but stored under another file name is accepted too.
    if (candidate != candidates.end() && candidate->second.first == cursor.second) {
      bj::value script = candidate->second.second;
      // Only the binding changes. If rev-3 and rev-2 are finishing steps and rev-1 has a script,
      // the content of that script is stored for rev-3.
      script.as_object()["revision"] =
          bj::object{{"revisionId", revision_id}, {"contentHash", content_hash}};
      // commit_semantic_script compares the requested revision id with the project but does not
      // look at the script's own "revision", so the binding is checked before the call.
      NUVRA_TRY(check_script_revision_binding(script, revision_id, content_hash));
      // If the project has moved to another revision since it was loaded above, the commit fails
      // with video_project_script_revision_conflict before it writes.
      NUVRA_TRY_LET(auto committed,
                    commit_semantic_script(workspace, {workspace.project_id,
                                                       std::string(video_project_id),
                                                       revision_id, std::move(script)}));
      recovery.status = "recovered";
      recovery.source_revision_id = cursor.first;
      recovery.script_path = committed.path;
      return recovery;
    }
    auto base = finishing_base(transactions, cursor.first, cursor.second);
    if (!base) return fail(std::string(kUnsafe));
    ++steps;
    cursor = std::move(*base);
    // Checked after the step and before the new cursor is looked up: with a limit of 128 the 128th
    // step fails, so a script up to 127 transactions back can be found. The limit also ends a
    // chain of base revisions that loops.
    if (steps >= kRecoveryStepLimit) return fail(std::string(kUnsafe));
  }
}

// Here "projectId" is the product project and "videoProjectId" the video project, whereas in
// scripts "projectId" holds the video project's id.
bj::value to_json_value(const SemanticScriptRecovery& recovery) {
  return bj::object{{"projectId", recovery.product_project_id},
                    {"videoProjectId", recovery.video_project_id},
                    {"revisionId", recovery.revision_id},
                    {"contentHash", recovery.content_hash},
                    {"status", recovery.status},
                    {"sourceRevisionId", recovery.source_revision_id},
                    {"scriptPath", recovery.script_path.string()}};
}

}  // namespace nuvra::domain::video_editor::project_store
