// The video editor's drafts: one unsaved editor state per video project, kept whole in
// "<data>/state/video-editor/drafts/<stem>.json", and the commands over them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "invoke/command_family.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::video_editor_drafts {

inline constexpr std::size_t kMaxDraftBytes = 67108864;
inline constexpr std::size_t kMaxVideoProjectIdBytes = 200;

struct VideoEditorDraftEntry {
  std::string video_project_id;
  std::string draft;
};
NUVRA_RECORD(VideoEditorDraftEntry, "VideoEditorDraftEntry",
             field("videoProjectId", &T::video_project_id), field("draft", &T::draft))

std::filesystem::path video_editor_drafts_dir();

// Letters, digits, "_" and "-" stay; every other byte is "%XX" (upper-case hex). None for an
// id of 0 or more than 200 bytes.
std::optional<std::string> encode_draft_stem(std::string_view video_project_id);
// "%XX" in either case back to its byte; none for a broken escape or text that is not UTF-8.
std::optional<std::string> decode_draft_stem(std::string_view stem);

Result<std::vector<VideoEditorDraftEntry>> list_video_editor_drafts();
// Checked whole before the disk is touched; each write goes through a temporary file of its
// own, so two writes of one draft leave one of them whole.
Status write_video_editor_draft(std::string_view video_project_id, std::string_view draft);
Status remove_video_editor_draft(std::string_view video_project_id);

invoke::CommandFamily video_editor_draft_command_family();

}  // namespace nuvra::commands::video_editor_drafts
