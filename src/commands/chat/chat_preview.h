// Which local files the chat may show as previews: the staging folder of attachments, the
// work root's projects, files the user handed over (`granted_attachment_paths`), and paths a
// user message of the thread names; and `chat_attachment_allow_preview`, which opens the asset
// protocol to one previewable file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::chat {

// The canonical staging folder and projects folder, each when it exists.
std::vector<std::filesystem::path> chat_preview_roots();

// Nothing (not admitted), or the canonical path and whether its kind can be previewed.
std::optional<std::pair<std::filesystem::path, bool>> admit_chat_attachment_preview(
    std::string_view path, const std::optional<std::string>& thread_id,
    const std::vector<std::filesystem::path>& allowed_roots);

struct ChatAttachmentPreviewInput {
  std::string path;
  std::optional<std::string> session_id;
};
NUVRA_RECORD(ChatAttachmentPreviewInput, "ChatAttachmentPreviewInput", field("path", &T::path),
             field("sessionId", &T::session_id))

struct ChatAttachmentPreview {
  std::optional<std::string> asset_path;
  std::uint64_t bytes = 0;
};
NUVRA_RECORD(ChatAttachmentPreview, "ChatAttachmentPreview", field("assetPath", &T::asset_path),
             field("bytes", &T::bytes))

// Null for a file the chat may not show; {"assetPath": null} for one it may show but not
// preview; a previewable file is granted to the asset protocol first
// ("chat_attachment_preview_scope_failed" when that is refused).
Result<std::optional<ChatAttachmentPreview>> chat_attachment_allow_preview(
    const ChatAttachmentPreviewInput& input);

Status register_chat_preview_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::chat
