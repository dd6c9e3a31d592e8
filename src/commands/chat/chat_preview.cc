// Chat attachment preview admission.
#include "commands/chat/chat_preview.h"

#include <array>
#include <system_error>

#include "domain/chat_store/granted_attachment_paths.h"
#include "domain/chat_store/lookups.h"
#include "invoke/asset_scope_grants.h"
#include "invoke/handler_frame.h"
#include "platform/file_system.h"
#include "storage_plane/roots.h"
#include "storage_plane/state_layout.h"
#include "utils/paths.h"
#include "utils/text.h"

namespace nuvra::commands::chat {

namespace fs = std::filesystem;

namespace {

// Entries are lower case and without a dot, the form the extension is brought to before the
// search. The array size must equal the number of entries: a larger size would add empty views,
// and those would match a file that has no extension.
constexpr std::array<std::string_view, 22> kPreviewable = {
    "png",  "jpg", "jpeg", "gif", "webp", "bmp", "avif", "heic", "mp4",  "m4v",  "mov",
    "webm", "ogv", "mp3",  "wav", "m4a",  "aac", "ogg",  "oga",  "opus", "flac", "pdf"};

}  // namespace

// The roots are made canonical because the candidate path is too; a root that kept a link in its
// path would not match the files below it. They are worked out on each call, so a folder created
// later counts from then on.
std::vector<fs::path> chat_preview_roots() {
  std::vector<fs::path> roots;
  for (const fs::path& folder :
       {storage_plane::chat_attachments_dir(), storage_plane::projects_dir()}) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) continue;
    if (Result<fs::path> canonical = platform::canonical_path(folder)) roots.push_back(*canonical);
  }
  return roots;
}

std::optional<std::pair<fs::path, bool>> admit_chat_attachment_preview(
    std::string_view raw_path, const std::optional<std::string>& thread_id,
    const std::vector<fs::path>& allowed_roots) {
  const std::string_view path = trim(raw_path);
  if (path.empty() || !fs::path(path).is_absolute()) return std::nullopt;
  // Links and ".." are resolved before any comparison, so "<root>/../other/a.png" is judged as a
  // file outside the root. A path that cannot be resolved is refused.
  Result<fs::path> canonical = platform::canonical_path(std::string(path));
  if (!canonical) return std::nullopt;
  std::error_code ec;
  const fs::file_status status = fs::status(*canonical, ec);
  // A folder is refused even when it lies below an allowed root.
  if (ec || fs::is_directory(status) || fs::is_symlink(fs::symlink_status(*canonical, ec))) {
    return std::nullopt;
  }
  bool admitted = std::any_of(allowed_roots.begin(), allowed_roots.end(),
                              [&](const fs::path& root) { return path_is_under(root, *canonical); });
  // The later sources are asked only when the earlier ones did not admit the file. Remembered
  // grants are looked up by the canonical path.
  if (!admitted) admitted = domain::chat_store::is_granted_attachment_path(*canonical);
  if (!admitted && thread_id && !is_blank(*thread_id)) {
    // The path as the caller wrote it: a message naming it differently does not count.
    admitted = domain::chat_store::thread_user_message_mentions(trim(*thread_id), path);
  }
  if (!admitted) return std::nullopt;
  // "Report.PDF" gives ".pdf" and then "pdf". A name without an extension stays empty and is
  // admitted as not previewable.
  std::string extension = ascii_lowercase(canonical->extension().string());
  if (!extension.empty()) extension.erase(0, 1);
  const bool previewable =
      std::find(kPreviewable.begin(), kPreviewable.end(), extension) != kPreviewable.end();
  return std::pair(*canonical, previewable);
}

Result<std::optional<ChatAttachmentPreview>> chat_attachment_allow_preview(
    const ChatAttachmentPreviewInput& input) {
  auto admitted = admit_chat_attachment_preview(input.path, input.session_id, chat_preview_roots());
  // A refusal is a successful empty answer, so the page can tell it from a failed grant.
  if (!admitted) return std::optional<ChatAttachmentPreview>();
  std::error_code ec;
  const std::uintmax_t bytes = fs::file_size(admitted->first, ec);
  ChatAttachmentPreview preview;
  // A size that cannot be read is given as 0 and does not stop the preview.
  preview.bytes = ec ? 0 : static_cast<std::uint64_t>(bytes);
  if (admitted->second) {
    // The grant comes before the path is filled in, so the page never receives a path that the
    // asset protocol was not opened to.
    if (!invoke::grant_asset_file(admitted->first)) {
      return fail("chat_attachment_preview_scope_failed");
    }
    preview.asset_path = admitted->first.string();
  }
  return std::optional<ChatAttachmentPreview>(std::move(preview));
}

Status register_chat_preview_commands(invoke::CommandTable& table) {
  return invoke::add_blocking_command(
      table, "chat_attachment_allow_preview", "chat_attachment_allow_preview",
      [](ChatAttachmentPreviewInput input) { return chat_attachment_allow_preview(input); },
      invoke::json_arg<ChatAttachmentPreviewInput>("input"));
}

}  // namespace nuvra::commands::chat
