// Code component sources committed with a video project document: each file checked against
// the components the document declares and against what is already on disk, and the files to
// write listed; nothing is written here.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/video_editor/project_store/project_store.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::video_editor {

struct VideoProjectComponentFileInput {
  std::string relative_path;
  std::string content;
  std::string sha256;  // "sha256:" and 64 lower-case hexadecimal digits
  friend bool operator==(const VideoProjectComponentFileInput&,
                         const VideoProjectComponentFileInput&) = default;
};
NUVRA_RECORD(VideoProjectComponentFileInput, "VideoProjectComponentFileInput",
             field("relativePath", &T::relative_path), field("content", &T::content),
             field("sha256", &T::sha256))

// The (target, content) pairs in input order. Errors: "video_rvml_component_source_files_invalid",
// "video_rvml_component_source_path_invalid", "video_rvml_component_source_digest_mismatch",
// "video_rvml_component_source_conflict" and the document read's.
Result<std::vector<std::pair<std::filesystem::path, std::string>>> prepare_component_source_files(
    const domain::video_editor::project_store::ProjectWorkspace& workspace,
    std::string_view video_project_id, const boost::json::value& document,
    const std::vector<VideoProjectComponentFileInput>& files);

}  // namespace nuvra::commands::video_editor
