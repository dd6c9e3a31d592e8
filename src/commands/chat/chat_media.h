// Files a chat stores beside its runs: where a run's side products go, web images fetched into
// a page, and the sound track of a local video.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::chat {

struct ChatRunAnalysisLocation {
  std::filesystem::path analysis_folder;
  std::filesystem::path workspace_root;
  std::filesystem::path project_folder;
  std::optional<std::string> project_id;
};

// The run's analysis folder ("<session folder>/analysis/<run id>"), the project's workspace
// root and folder, and the thread's project id. Refusals read "analysis_run_location_failed";
// the database's and chat store's own texts pass through. Nothing is created.
Result<ChatRunAnalysisLocation> resolve_chat_run_analysis_location(std::string_view thread_id,
                                                                   std::string_view run_id);

struct PageWebImageInput {
  std::string session_id;
  std::string run_id;
  std::string url;
};
NUVRA_RECORD(PageWebImageInput, "PageWebImageInput", field("sessionId", &T::session_id),
             field("runId", &T::run_id), field("url", &T::url))

struct PageWebImageResult {
  std::string path;
  std::string mime_type;
  std::uint64_t bytes = 0;
};
NUVRA_RECORD(PageWebImageResult, "PageWebImageResult", field("path", &T::path),
             field("mimeType", &T::mime_type), field("bytes", &T::bytes))

inline constexpr std::uint64_t kMaxPageWebImageBytes = 12582912;

Result<PageWebImageResult> page_fetch_web_image(const PageWebImageInput& input);

// "<temp>/audio-tracks/<key>": 24 hex digits of SHA-256 over path, size and modification time
// in milliseconds (0 before 1970), one a line.
std::filesystem::path audio_track_cache_folder(const std::filesystem::path& temp_dir,
                                               std::string_view path, std::uint64_t size,
                                               std::int64_t modified_ms);

Result<std::string> audio_extract_track(std::string_view path);

struct SandboxDesktopKeepFrameInput {
  std::string workspace_root;
  std::string session;
  std::string frame_path;
};
NUVRA_RECORD(SandboxDesktopKeepFrameInput, "SandboxDesktopKeepFrameInput",
             field("workspaceRoot", &T::workspace_root), field("session", &T::session),
             field("framePath", &T::frame_path))

inline constexpr std::size_t kMaxKeptFrameBytes = 16777216;

// Copies one received desktop frame (a checked PNG from the session's frame folder) to
// "<workspace>/Artifacts/vm-screenshots/vm-<local time>-<8 hex>.png"; answers the path or a
// bare error code.
Result<std::string> sandbox_desktop_keep_frame(const SandboxDesktopKeepFrameInput& input);

Status register_chat_media_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::chat
