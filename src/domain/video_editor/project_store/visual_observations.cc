// Visual observation files of video project revisions.
#include "domain/video_editor/project_store/visual_observations.h"

#include <system_error>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/video_editor/project_store/timeline_transactions.h"
#include "domain/video_records/visual_review_records.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::video_editor::project_store {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The revision id becomes part of a file name, so it first passes the transaction id rule, which
// allows no slash and answers the trimmed text: " rev-7 " gives
// observations/rev-7.visual-observation.json in the project's directory.
Result<fs::path> visual_observation_path(const ProjectWorkspace& workspace,
                                         std::string_view video_project_id,
                                         std::string_view revision_id) {
  NUVRA_TRY_LET(auto document, video_project_document_path(workspace, video_project_id));
  NUVRA_TRY_LET(auto id, validate_timeline_transaction_id(revision_id));
  NUVRA_TRY_LET(auto directory, video_project_directory(document));
  return directory / "observations" / (id + ".visual-observation.json");
}

Result<fs::path> commit_visual_observation(const ProjectWorkspace& workspace,
                                           const VideoProjectVisualObservationCommitInput& input) {
  if (trim(input.project_id) != trim(workspace.project_id)) {
    return fail(std::string("video_project_project_mismatch"));
  }
  // This pass runs before the lock, so malformed input is refused without making other commits
  // wait. No content hash is known yet, and only this pass looks at observation_text.
  NUVRA_TRY(video_records::validate_visual_observation(input.observation_json,
                                                       input.video_project_id, input.revision_id,
                                                       std::nullopt, input.observation_text));
  NUVRA_TRY_LET(auto document, video_project_document_path(workspace, input.video_project_id));
  // Taken before the load and held until return, so the revision compared below is still current
  // when the file is written, as long as other writers take the same lock.
  NUVRA_TRY_LET(auto lock, lock_video_project_document(document));
  NUVRA_TRY_LET(auto current, load_video_project_document(workspace, input.video_project_id));
  // An observation of rev-7 is refused once the document is at rev-8; a document without a
  // revision id is a conflict too.
  if (current.revision.revision_id != input.revision_id) {
    return fail(std::string("video_project_visual_observation_revision_conflict"));
  }
  if (!current.revision.content_hash) {
    return fail(std::string("video_project_visual_observation_content_hash_missing"));
  }
  // The same check again, now with the hash from the loaded document, which ties the observation
  // to the revision's content and not just to its id.
  NUVRA_TRY(video_records::validate_visual_observation(
      input.observation_json, input.video_project_id, input.revision_id,
      std::string_view(*current.revision.content_hash)));
  NUVRA_TRY_LET(auto path,
                visual_observation_path(workspace, input.video_project_id, input.revision_id));
  NUVRA_TRY(write_video_project_document(path, input.observation_json));
  return path;
}

Result<std::optional<bj::value>> read_visual_observation(const ProjectWorkspace& workspace,
                                                         std::string_view video_project_id,
                                                         std::string_view revision_id) {
  NUVRA_TRY_LET(auto path, visual_observation_path(workspace, video_project_id, revision_id));
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone counts as present and
  // ends in a read error, not in an empty answer.
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<bj::value>();
  auto text = read_utf8_file(path);
  if (!text) {
    return fail(fmt::format("read Video visual observation failed ({}): {}", path.string(),
                            text.error().text()));
  }
  auto parsed = json::parse(*text);
  if (!parsed) return fail(std::string("video_visual_observation_invalid"));
  // The ids are checked against the request and not against the document's current revision, so
  // the observation of an older revision can still be read.
  NUVRA_TRY(video_records::validate_visual_observation_text(*text, video_project_id, revision_id));
  return std::optional<bj::value>(std::move(*parsed));
}

}  // namespace nuvra::domain::video_editor::project_store
