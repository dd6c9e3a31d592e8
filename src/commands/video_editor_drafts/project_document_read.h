// The video project document as the editor opens it: the stored snapshot, with the media its
// assets reference granted to the web view so the editor can play them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::video_editor_drafts {

struct VideoProjectDocumentSnapshot {
  std::string project_id;
  std::string video_project_id;
  std::string path;
  bool exists = false;
  OrderedJson project_json;  // the document as stored, members in its own order
  std::optional<std::string> revision_id;
  std::optional<std::string> content_hash;
};
NUVRA_RECORD(VideoProjectDocumentSnapshot, "VideoProjectDocumentSnapshot",
             field("projectId", &T::project_id), field("videoProjectId", &T::video_project_id),
             field("path", &T::path), field("exists", &T::exists),
             field("projectJson", &T::project_json), field("revisionId", &T::revision_id),
             field("contentHash", &T::content_hash))

// Item by item, the first refusal ends the walk: the file a picture, sound or video item names
// inside the workspace ("video_project_media_preview_scope_failed"), then a code component
// item's frame set ("video_component_preview_scope_failed").
Status allow_project_media_previews(const std::filesystem::path& workspace_root,
                                    const std::filesystem::path& folder,
                                    const boost::json::array& assets);

// The document loader's errors pass through; a document with an assets list needs the
// project's workspace root ("video_project_workspace_root_missing"). A refused music, sound
// or web media grant is only logged; a refused code component frame grant fails the read.
Result<VideoProjectDocumentSnapshot> read_video_project_document_with_previews(
    std::string_view project_id, std::string_view video_project_id);

}  // namespace nuvra::commands::video_editor_drafts
