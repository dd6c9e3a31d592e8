// Files staged for a chat message before it is sent: one file handed over as base64 by the
// page, or what the system clipboard holds (copied files are only granted to the chat, see
// `granted_attachment_paths`; a bitmap is saved as a PNG). Every staged file gets a folder of its own below "<data>/temp/chat-attachments".
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "invoke/command_family.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::chat_attachments {

inline constexpr std::size_t kMaxAttachmentNameBytes = 240;
inline constexpr std::size_t kMaxAttachmentTypeBytes = 128;
inline constexpr std::size_t kMaxAttachmentBase64Chars = 69'905'068;
inline constexpr std::size_t kMaxAttachmentBytes = 52'428'800;
inline constexpr std::size_t kMaxClipboardFiles = 20;

struct ChatStageAttachmentInput {
  std::string name;
  std::string mime_type;
  std::string data_base64;
};
NUVRA_RECORD(ChatStageAttachmentInput, "ChatStageAttachmentInput", field("name", &T::name),
             field("mimeType", &T::mime_type), field("dataBase64", &T::data_base64))

struct StagedAttachment {
  std::string path;
  std::uint64_t bytes = 0;
  std::string mime_type;
};
NUVRA_RECORD(StagedAttachment, "StagedAttachment", field("path", &T::path),
             field("bytes", &T::bytes), field("mimeType", &T::mime_type))

// The codes: "attachment_invalid_name", "attachment_invalid_type", "attachment_invalid_data",
// "attachment_too_large", "attachment_staging_failed"; the read-only guard's refusal first.
Result<StagedAttachment> stage_chat_attachment(const ChatStageAttachmentInput& input);
Result<StagedAttachment> write_staged_attachment(const std::filesystem::path& root,
                                                 std::string_view name, std::string_view mime_type,
                                                 std::string_view content);
Result<std::vector<std::string>> stage_desktop_clipboard_attachments();

// Puts a text of 1..65,536 UTF-8 bytes on the desktop clipboard as its Unicode text.
Status write_desktop_clipboard_text(const std::string& text);

// An image, video, audio or PDF extension (ASCII case-insensitive) of the final component; a
// name without a dot, or whose only dot leads it, has none.
bool has_previewable_extension(const std::filesystem::path& path);

// chat_stage_attachment ("input") and chat_stage_desktop_clipboard_attachments, on the
// blocking pool under their own names.
invoke::CommandFamily chat_attachment_command_family();

}  // namespace nuvra::commands::chat_attachments
