// Semantic scripts and source bundles of a video project revision: their checks, their files
// in the "scripts" folder, the read, the commit for the current revision and the carry-over to
// the next revision on a document commit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/video_editor/project_store/project_store.h"
#include "domain/video_editor/project_store/timeline_transactions.h"
#include "utils/error.h"

namespace nuvra::domain::video_editor::project_store {

// Interface to the scripts and bundles stored beside a video project. Reading returns both files
// of a revision in one result, the validators judge JSON already in memory, and two writers cover
// storing for the current revision and carrying over to the next. The three schema names below are
// compared exactly and decide which rules apply. Functions that take a workspace find the files
// themselves, so callers pass ids, not paths.
inline constexpr std::string_view kSemanticScriptV1 = "nuvra.video.semantic_script.v1";
inline constexpr std::string_view kSemanticScriptV2 = "nuvra.video.semantic_script.v2";
inline constexpr std::string_view kSemanticSourceBundle = "nuvra.video.semantic_source_bundle.v1";

// Ids and path are filled in even when there is no script, so a caller can tell where it would be.
struct SemanticScriptRead {
  std::string product_project_id;
  std::string video_project_id;
  std::string revision_id;
  std::filesystem::path path;
  std::optional<boost::json::value> script;
  // Empty also when a bundle file is present but unreadable or meant for another project.
  std::optional<boost::json::value> bundle;
  // True only after the script has been parsed and validated; script then holds a value.
  bool exists = false;
};

// project_id must name the workspace's own project, and revision_id the current revision of the
// video project. Both are compared after trimming.
struct VideoProjectScriptDocumentCommitInput {
  std::string project_id;
  std::string video_project_id;
  std::string revision_id;
  boost::json::value script_json;
};

struct SemanticScriptCommitted {
  std::string product_project_id;
  std::string video_project_id;
  std::string revision_id;
  std::filesystem::path path;
};

// Builds the path without looking for the file. It fails when the revision id is not accepted as a
// transaction id.
Result<std::filesystem::path> semantic_script_path(const ProjectWorkspace& workspace,
                                                   std::string_view video_project_id,
                                                   std::string_view revision_id);
Result<std::filesystem::path> semantic_source_bundle_path(const ProjectWorkspace& workspace,
                                                          std::string_view video_project_id,
                                                          std::string_view revision_id);

Status validate_semantic_script(const boost::json::value& script,
                                std::string_view video_project_id);
// Reached through validate_semantic_script for v2 documents; called directly it refuses v1.
Status validate_semantic_script_v2(const boost::json::value& script,
                                   std::string_view video_project_id);
Status validate_semantic_source_bundle(const boost::json::value& bundle,
                                       std::string_view video_project_id,
                                       std::string_view revision_id,
                                       std::string_view content_hash);
// Also works for a bundle, since both keep the binding in a top-level "revision".
Status check_script_revision_binding(const boost::json::value& script,
                                     std::string_view revision_id,
                                     std::string_view content_hash);

Result<SemanticScriptRead> read_semantic_script(const ProjectWorkspace& workspace,
                                                std::string_view video_project_id,
                                                std::string_view revision_id);

// Succeeds when nothing is at the path or when the file there holds equal JSON.
Status check_script_destination(const std::filesystem::path& path,
                                const boost::json::value& script);

// Inside the commit's lock, after the transaction file and before the document.
Status rebind_semantic_script_on_commit(const ProjectWorkspace& workspace,
                                        const VideoProjectDocumentCommitInput& input,
                                        const CurrentVideoProject& current);

// The script of the current revision, under the project lock, replacing any script there.
Result<SemanticScriptCommitted> commit_semantic_script(
    const ProjectWorkspace& workspace, const VideoProjectScriptDocumentCommitInput& input);

}  // namespace nuvra::domain::video_editor::project_store
