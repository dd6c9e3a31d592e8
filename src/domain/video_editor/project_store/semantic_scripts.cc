// Semantic scripts and source bundles: checks, files, read, commit and carry-over.
#include "domain/video_editor/project_store/semantic_scripts.h"

#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::video_editor::project_store {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Checks, reads and writes the semantic script and the source bundle that belong to one revision
// of a video project. Both files lie in the "scripts" folder under names made from the revision
// id, and each carries a "revision" member that binds it to an id and a content hash. A script
// reaches disk in two ways: commit_semantic_script stores a given one for the current revision,
// and rebind_semantic_script_on_commit carries the current pair over to the next revision during a
// document commit. Failures come back as fixed code strings, except for read and parse errors,
// which also name the path.
std::unexpected<Error> code(std::string_view text) { return fail(std::string(text)); }

// Looks at the entry itself and does not follow it, so a symbolic link whose target is gone still
// counts as present. Such a link then leads to a read error or a conflict instead of passing for a
// free path.
bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

Result<fs::path> script_file(const ProjectWorkspace& workspace, std::string_view video_project_id,
                             std::string_view revision_id, std::string_view suffix) {
  NUVRA_TRY_LET(auto document, video_project_document_path(workspace, video_project_id));
  // The revision id becomes part of a file name, so it has to pass the transaction id check first,
  // and the name is built from the value which that check returns. An accepted "rev-3" gives
  // scripts/rev-3.video-script.json for a script.
  NUVRA_TRY_LET(auto id, validate_timeline_transaction_id(revision_id));
  NUVRA_TRY_LET(auto directory, video_project_directory(document));
  return directory / "scripts" / (id + std::string(suffix));
}

bool is_array_member(const bj::value& value, std::string_view key) {
  const auto* found = member(value, key);
  return found && found->is_array();
}

// Each failure, from a missing file to a wrong schema or project, turns into "no bundle", so a bad
// bundle does not keep a script from being read. Callers that depend on the bundle have to treat
// its absence as an error themselves, as rebind_semantic_script_on_commit does for v2 scripts.
std::optional<bj::value> read_bundle_quietly(const fs::path& path,
                                             std::string_view video_project_id) {
  if (!exists_at(path)) return std::nullopt;
  auto text = read_utf8_file(path);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  if (string_member(*parsed, "schemaVersion") != kSemanticSourceBundle ||
      string_member(*parsed, "videoProjectId") != trim(video_project_id)) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

// One matching command among several is enough. No transaction, or one without a command array,
// counts as false.
bool has_apply_rvml_command(const std::optional<bj::value>& transaction) {
  if (!transaction) return false;
  const auto* commands = member(*transaction, "commands");
  if (!commands || !commands->is_array()) return false;
  for (const auto& command : commands->get_array()) {
    if (string_member(command, "type") == "apply-rvml-document") return true;
  }
  return false;
}

}  // namespace

Result<fs::path> semantic_script_path(const ProjectWorkspace& workspace,
                                      std::string_view video_project_id,
                                      std::string_view revision_id) {
  return script_file(workspace, video_project_id, revision_id, ".video-script.json");
}

Result<fs::path> semantic_source_bundle_path(const ProjectWorkspace& workspace,
                                             std::string_view video_project_id,
                                             std::string_view revision_id) {
  return script_file(workspace, video_project_id, revision_id, ".source-bundle.json");
}

// Checks the shape only: the lists must be present as arrays, but their elements are not looked at
// and empty lists pass. One error code covers the different faults, a wrong project included.
Status validate_semantic_script_v2(const bj::value& script, std::string_view video_project_id) {
  constexpr std::string_view kInvalid = "video_semantic_source_document_invalid";
  if (!script.is_object() || string_member(script, "schemaVersion") != kSemanticScriptV2) {
    return code(kInvalid);
  }
  auto project = string_member(script, "projectId");
  // Only the argument is trimmed. With the argument " p1 " a stored "p1" matches, while a stored "
  // p1 " does not.
  if (!project || *project != trim(video_project_id)) return code(kInvalid);
  for (std::string_view key : {"segments", "tokens", "roleCues", "anchors", "selections",
                               "moments", "trackSpecs", "assetIntents", "styleRefs",
                               "runChoices"}) {
    if (!is_array_member(script, key)) return code(kInvalid);
  }
  const auto* caption = object_member(script, "caption");
  if (!caption) return code(kInvalid);
  // object_member yields the bare object while the member helpers take a value, hence the wrapping
  // copy.
  const bj::value caption_value(*caption);
  for (std::string_view key : {"units", "words", "cueBreaks"}) {
    if (!is_array_member(caption_value, key)) return code(kInvalid);
  }
  return ok();
}

// The schema version picks the rules. A wrong project in a v1 script gives
// video_semantic_script_project_mismatch, in a v2 script the general code of the v2 check. A
// missing schemaVersion ends up as unsupported. The "revision" member is not examined;
// check_script_revision_binding does that.
Status validate_semantic_script(const bj::value& script, std::string_view video_project_id) {
  if (!script.is_object()) return code("video_semantic_script_invalid");
  auto schema = string_member(script, "schemaVersion");
  if (schema == kSemanticScriptV2) return validate_semantic_script_v2(script, video_project_id);
  if (schema == kSemanticScriptV1) {
    auto project = string_member(script, "projectId");
    if (!project || *project != trim(video_project_id)) {
      return code("video_semantic_script_project_mismatch");
    }
    if (!is_array_member(script, "segments")) return code("video_semantic_script_segments_missing");
    return ok();
  }
  return code("video_semantic_script_schema_unsupported");
}

// Of the embedded source only the schema version and the project id are checked, not its lists,
// and the binding tested is the one on the bundle itself. The checks run from the outside in, so
// the code returned names the first that failed.
Status validate_semantic_source_bundle(const bj::value& bundle, std::string_view video_project_id,
                                       std::string_view revision_id,
                                       std::string_view content_hash) {
  if (!bundle.is_object()) return code("video_semantic_source_bundle_invalid");
  if (string_member(bundle, "schemaVersion") != kSemanticSourceBundle) {
    return code("video_semantic_source_bundle_schema_unsupported");
  }
  auto project = string_member(bundle, "videoProjectId");
  if (!project || *project != trim(video_project_id)) {
    return code("video_semantic_source_bundle_project_mismatch");
  }
  // The shared binding check reports a script error, which is replaced here by the bundle's own
  // code.
  if (check_script_revision_binding(bundle, revision_id, content_hash).has_value() == false) {
    return code("video_semantic_source_bundle_revision_binding_invalid");
  }
  const auto* source = member(bundle, "semanticSource");
  if (!source) return code("video_semantic_source_bundle_source_missing");
  if (string_member(*source, "schemaVersion") != kSemanticScriptV2) {
    return code("video_semantic_source_bundle_source_not_v2");
  }
  auto source_project = string_member(*source, "projectId");
  if (!source_project || *source_project != trim(video_project_id)) {
    return code("video_semantic_source_bundle_source_project_mismatch");
  }
  return ok();
}

// Id and hash must both match. A missing "revision", or one without either text, takes the same
// error path as a mismatch.
Status check_script_revision_binding(const bj::value& script, std::string_view revision_id,
                                     std::string_view content_hash) {
  const auto* revision = object_member(script, "revision");
  if (revision) {
    const bj::value holder(*revision);
    if (string_member(holder, "revisionId") == revision_id &&
        string_member(holder, "contentHash") == content_hash) {
      return ok();
    }
  }
  return code("video_semantic_script_revision_binding_invalid");
}

// A missing script is not an error: the result then has its path filled in, exists false and
// neither script nor bundle. The bundle is looked up only after the script has passed validation,
// so a bundle in the result implies a script. The binding is not checked here, which leaves that
// to the callers that need it.
Result<SemanticScriptRead> read_semantic_script(const ProjectWorkspace& workspace,
                                                std::string_view video_project_id,
                                                std::string_view revision_id) {
  NUVRA_TRY_LET(auto path, semantic_script_path(workspace, video_project_id, revision_id));
  SemanticScriptRead read;
  read.product_project_id = workspace.project_id;
  read.video_project_id = std::string(video_project_id);
  read.revision_id = std::string(revision_id);
  read.path = path;
  if (!exists_at(path)) return read;
  auto text = read_utf8_file(path);
  if (!text) {
    return fail(fmt::format("read Video semantic script failed ({}): {}", path.string(),
                            text.error().text()));
  }
  auto parsed = json::parse(*text);
  if (!parsed) {
    return fail(fmt::format("parse Video semantic script failed ({}): {}", path.string(),
                            parsed.error().text()));
  }
  NUVRA_TRY(validate_semantic_script(*parsed, video_project_id));
  NUVRA_TRY_LET(auto bundle_path,
                semantic_source_bundle_path(workspace, video_project_id, revision_id));
  read.bundle = read_bundle_quietly(bundle_path, video_project_id);
  read.script = std::move(*parsed);
  read.exists = true;
  return read;
}

// Compares parsed JSON, so formatting does not matter and an equal script passes, as when the same
// commit is repeated. A file that cannot be read or parsed counts as a conflict, because its
// content cannot be shown to be equal.
Status check_script_destination(const fs::path& path, const bj::value& script) {
  if (!exists_at(path)) return ok();
  auto text = read_utf8_file(path);
  if (text) {
    auto parsed = json::parse(*text);
    if (parsed && *parsed == script) return ok();
  }
  return code("video_semantic_script_destination_conflict");
}

// Works on the script and bundle of the current revision and stores copies bound to the revision
// in the incoming document. It succeeds without writing when the transaction applies an RVML
// document, when there is no current revision or script, and when a v1 script has no bundle with
// an "rvmlCompilationContext". A v2 script without a usable bundle fails.
Status rebind_semantic_script_on_commit(const ProjectWorkspace& workspace,
                                        const VideoProjectDocumentCommitInput& input,
                                        const CurrentVideoProject& current) {
  if (has_apply_rvml_command(input.transaction_json)) return ok();
  if (!current.revision.revision_id) return ok();
  const std::string& revision_id = *current.revision.revision_id;
  NUVRA_TRY_LET(auto read, read_semantic_script(workspace, input.video_project_id, revision_id));
  const bool v2 = read.script && string_member(*read.script, "schemaVersion") == kSemanticScriptV2;
  bool agreement = true;
  if (!v2) {
    if (!read.bundle || !member(*read.bundle, "rvmlCompilationContext")) return ok();
    if (!read.script) return code("video_rvml_source_missing");
    // A bundle's source must be v2, so it can never equal a v1 script, and the comparison further
    // down is left out for that case.
    agreement = false;
  }
  if (!read.bundle) return code("video_rvml_source_missing");
  if (!current.revision.content_hash) return code("video_semantic_script_revision_binding_invalid");
  const std::string& content_hash = *current.revision.content_hash;
  // Both files must be bound to the current revision before they are rebound. Otherwise a stale
  // script would be relabelled as belonging to the next revision.
  NUVRA_TRY(check_script_revision_binding(*read.script, revision_id, content_hash));
  NUVRA_TRY(validate_semantic_source_bundle(*read.bundle, input.video_project_id, revision_id,
                                            content_hash));
  const auto next = video_project_revision_ref(input.project_json);
  if (!next.revision_id || !next.content_hash) {
    return code("video_semantic_script_revision_binding_invalid");
  }
  // The same binding goes into the script, the bundle and the bundle's source. It is set before
  // script and source are compared, so only differences outside "revision" count as disagreement.
  const bj::object binding{{"revisionId", *next.revision_id}, {"contentHash", *next.content_hash}};
  bj::value script = *read.script;
  script.as_object()["revision"] = binding;
  bj::value bundle = *read.bundle;
  bundle.as_object()["revision"] = binding;
  bj::value& source = bundle.as_object()["semanticSource"];
  if (!source.is_object()) source = bj::object();
  source.as_object()["revision"] = binding;
  if (agreement && source != script) return code("video_rvml_source_bundle_disagreement");
  NUVRA_TRY(validate_semantic_script(script, input.video_project_id));
  NUVRA_TRY(validate_semantic_source_bundle(bundle, input.video_project_id, *next.revision_id,
                                            *next.content_hash));
  NUVRA_TRY_LET(auto script_path,
                semantic_script_path(workspace, input.video_project_id, *next.revision_id));
  // Checked before either write, so a different script at the next revision's path stops the
  // carry-over with both files untouched.
  NUVRA_TRY(check_script_destination(script_path, script));
  NUVRA_TRY(write_video_project_document(script_path, script));
  NUVRA_TRY_LET(auto bundle_path,
                semantic_source_bundle_path(workspace, input.video_project_id, *next.revision_id));
  return write_video_project_document(bundle_path, bundle);
}

Result<SemanticScriptCommitted> commit_semantic_script(
    const ProjectWorkspace& workspace, const VideoProjectScriptDocumentCommitInput& input) {
  if (trim(input.project_id) != trim(workspace.project_id)) {
    return fail(std::string("video_project_project_mismatch"));
  }
  // Validation needs nothing from disk and runs before the lock is taken.
  NUVRA_TRY(validate_semantic_script(input.script_json, input.video_project_id));
  NUVRA_TRY_LET(auto document, video_project_document_path(workspace, input.video_project_id));
  // The lock comes before the load, so the revision compared below is still the current one when
  // the script is written. With the order reversed, a document commit could slip in between.
  NUVRA_TRY_LET(auto lock, lock_video_project_document(document));
  NUVRA_TRY_LET(auto current, load_video_project_document(workspace, input.video_project_id));
  const std::string_view revision_id = trim(input.revision_id);
  // Only the current revision can receive a script. If the project stands at rev-4, a commit for
  // rev-3 fails and writes nothing.
  if (!current.revision.revision_id || *current.revision.revision_id != revision_id) {
    return fail(std::string("video_project_script_revision_conflict"));
  }
  NUVRA_TRY_LET(auto path, semantic_script_path(workspace, input.video_project_id, revision_id));
  NUVRA_TRY(write_video_project_document(path, input.script_json));
  return SemanticScriptCommitted{workspace.project_id, input.video_project_id,
                                 std::string(revision_id), path};
}

}  // namespace nuvra::domain::video_editor::project_store
