// The visual observation of a video project revision: its file in the "observations" folder,
// the commit under the project lock and the read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "domain/video_editor/project_store/project_store.h"
#include "utils/error.h"

namespace nuvra::domain::video_editor::project_store {

struct VideoProjectVisualObservationCommitInput {
  std::string project_id;
  std::string video_project_id;
  std::string revision_id;
  boost::json::value observation_json;
  // The text of `observation_json` as given, kept only when it names a key twice.
  std::optional<std::string> observation_text;
};

Result<std::filesystem::path> visual_observation_path(const ProjectWorkspace& workspace,
                                                      std::string_view video_project_id,
                                                      std::string_view revision_id);

// Checked without the content hash, then under the lock against the current revision.
// Answers the written path.
Result<std::filesystem::path> commit_visual_observation(
    const ProjectWorkspace& workspace, const VideoProjectVisualObservationCommitInput& input);

// The stored observation, checked for its project and revision; none when no file is there.
Result<std::optional<boost::json::value>> read_visual_observation(const ProjectWorkspace& workspace,
                                                                  std::string_view video_project_id,
                                                                  std::string_view revision_id);

}  // namespace nuvra::domain::video_editor::project_store
