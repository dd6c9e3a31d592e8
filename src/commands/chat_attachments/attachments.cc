/*
 * Puts chat attachments where the app can reach them and writes text to the desktop clipboard.
 * Both staging functions ask the read-only guard before anything else. A base64 file is checked,
 * decoded and handed to write_staged_attachment; a clipboard bitmap is checked, encoded as PNG and
 * handed to the same function. Copied files take another path: they stay where they are, and their
 * paths are granted to the chat and returned. The registration function binds this work to command
 * names, and the command family at the end exposes it.
 */
#include "commands/chat_attachments/attachments.h"

#include "commands/chat_attachments/channel_media_download.h"
#include "commands/chat_attachments/image_staging.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <system_error>
#include <thread>

#include "commands/page_playtest/image_intake.h"
#include "domain/chat_store/granted_attachment_paths.h"
#include "invoke/handler_frame.h"
#include "platform/clipboard.h"
#include "platform/file_system.h"
#include "storage/read_only_guard.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::commands::chat_attachments {

namespace fs = std::filesystem;

namespace {

Error code(std::string_view text) { return Error(std::string(text)); }

// The second range is DEL and the C1 controls, so U+0085 is refused as well as tab and newline.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// Any control character; bytes that are not UTF-8 count as one (they cannot name a file here).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (is_control(next_utf8_scalar(text, i))) return true;
  }
  return false;
}

// The name becomes the last component of a path, so separators and the two dot names are refused,
// as they would lead out of the new folder. A colon is refused too, since Windows gives it a
// meaning in paths. Length counts bytes, and blanks around a name are kept.
bool valid_name(std::string_view name) {
  if (is_blank(name) || name == "." || name == ".." || name.size() > kMaxAttachmentNameBytes) {
    return false;
  }
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  return !has_control(name);
}

}  // namespace

// Checks the size but not the name: callers pass a name that is already a single path component.
// The result is <root>/clipboard/attachment-<uuid>/<name>.
Result<StagedAttachment> write_staged_attachment(const fs::path& root, std::string_view name,
                                                 std::string_view mime_type,
                                                 std::string_view content) {
  if (content.size() > kMaxAttachmentBytes) return std::unexpected(code("attachment_too_large"));
  std::error_code ec;
  const fs::path clipboard = root / "clipboard";
  fs::create_directories(clipboard, ec);
  // Only the error code counts here, since create_directories also returns false when the folders
  // already exist.
  if (ec) return std::unexpected(code("attachment_staging_failed"));
  const fs::path folder = clipboard / ("attachment-" + new_uuid_v4());
  // Here false is a failure as well: it means the folder was already there, and each staging must
  // own a new one so that equal names never overwrite each other.
  if (!fs::create_directory(folder, ec) || ec) {
    return std::unexpected(code("attachment_staging_failed"));
  }
  const fs::path file = folder / std::string(name);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing comes before the check because buffered bytes may reach the disk only now. A full
    // disk can show up at this point, and close() then sets the stream's fail bit.
    out.close();
    if (!out) return std::unexpected(code("attachment_staging_failed"));
  }
  return StagedAttachment{utf8_lossy(file.string()), content.size(), std::string(mime_type)};
}

Result<StagedAttachment> stage_chat_attachment(const ChatStageAttachmentInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("chat.stage_attachment"));
  if (!valid_name(input.name)) return std::unexpected(code("attachment_invalid_name"));
  if (input.mime_type.size() > kMaxAttachmentTypeBytes || has_control(input.mime_type)) {
    return std::unexpected(code("attachment_invalid_type"));
  }
  // Tested before decoding, so an overlong text costs no decoding work. The limit is the base64
  // length of 52,428,800 bytes: 17,476,267 groups of four characters. Without padding that many
  // groups decode to 52,428,801 bytes, and the size check in write_staged_attachment catches that
  // one byte.
  if (input.data_base64.size() > kMaxAttachmentBase64Chars) {
    return std::unexpected(code("attachment_too_large"));
  }
  auto content = base64_decode(input.data_base64);
  if (!content) return std::unexpected(code("attachment_invalid_data"));
  return write_staged_attachment(storage_plane::chat_attachments_dir(), input.name, input.mime_type,
                                 *content);
}

bool has_previewable_extension(const fs::path& path) {
  static constexpr std::string_view kPreviewable[] = {
      "png",  "jpg", "jpeg", "gif", "webp", "bmp", "avif", "heic", "mp4",  "m4v",  "mov",
      "webm", "ogv", "mp3",  "wav", "m4a",  "aac", "ogg",  "oga",  "opus", "flac", "pdf"};
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // A dot at index 0 only marks a hidden file, so ".pdf" has no extension, while "..pdf" has its
  // last dot at index 1 and counts as a PDF.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(extension)) return false;
  const std::string lowered = ascii_lowercase(extension);
  return std::ranges::find(kPreviewable, std::string_view(lowered)) != std::end(kPreviewable);
}

Result<std::vector<std::string>> stage_desktop_clipboard_attachments() {
  NUVRA_TRY(storage::guard_read_only_write("chat.stage_desktop_clipboard_attachments"));
  Result<std::vector<fs::path>> files = std::unexpected(Error("clipboard unavailable"));
  // Up to six reads with 5 ms pauses, since a read can fail for a moment while another program has
  // the clipboard open. If all of them fail, the code goes on to look for a bitmap instead of
  // returning an error.
  for (int attempt = 0; attempt < 6; ++attempt) {
    files = platform::read_clipboard_files();
    if (files) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (files && !files->empty()) {
    std::vector<std::string> texts;
    for (const fs::path& f : *files) texts.push_back(utf8_lossy(f.string()));
    // unique only drops neighbours that are equal, so the sort has to come first. It also fixes
    // which paths survive the cut to 20, whatever order the clipboard gave. The grant follows the
    // cut, so only returned paths are granted.
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    if (texts.size() > kMaxClipboardFiles) texts.resize(kMaxClipboardFiles);
    domain::chat_store::grant_staged_attachment_paths({texts.begin(), texts.end()});
    return texts;
  }
  auto image = platform::read_clipboard_image();
  // Neither files nor a bitmap, for example copied text, is an empty list and not an error.
  if (!image) return std::vector<std::string>();
  const std::uint64_t w = image->width, h = image->height;
  // Dividing first finds a product that would wrap in 64 bits. With w at 2^64-1 and h at 2 the
  // quotient is 1, and 2 is more than that. A zero w skips the division and is refused below.
  if (w != 0 && h > std::numeric_limits<std::uint64_t>::max() / w) {
    return std::unexpected(code("attachment_too_large"));
  }
  const std::uint64_t area = w * h;
  // Below 2^62 the multiplication by four still fits in 64 bits; 2^31 by 2^31 pixels is exactly
  // 2^62 and stops here.
  if (area >= (std::uint64_t{1} << 62)) return std::unexpected(code("attachment_too_large"));
  // Four bytes per pixel, so an 8 by 4 bitmap must bring exactly 128 bytes. The size limit applies
  // to the raw pixels, before PNG makes them smaller.
  if (w == 0 || h == 0 || area * 4 > kMaxAttachmentBytes || area * 4 != image->rgba.size()) {
    return std::unexpected(code("attachment_invalid_data"));
  }
  if (w > std::numeric_limits<std::uint32_t>::max() ||
      h > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(code("attachment_too_large"));
  }
  page_playtest::RgbaImage rgba;
  rgba.width = static_cast<std::uint32_t>(w);
  rgba.height = static_cast<std::uint32_t>(h);
  rgba.pixels.assign(image->rgba.begin(), image->rgba.end());
  auto png = page_playtest::encode_png(rgba);
  if (!png) return std::unexpected(code("attachment_staging_failed"));
  NUVRA_TRY_LET(StagedAttachment staged,
                write_staged_attachment(
                    storage_plane::chat_attachments_dir(), "pasted-image.png", "image/png",
                    std::string_view(reinterpret_cast<const char*>(png->data()), png->size())));
  return std::vector<std::string>{staged.path};
}

Status write_desktop_clipboard_text(const std::string& text) {
  constexpr std::size_t kLimit = 65536;
  if (text.empty()) return fail("Clipboard text cannot be empty");
  if (text.size() > kLimit) return fail("Clipboard text exceeds the {} byte limit", kLimit);
  if (Status written = platform::write_clipboard_text(text); !written) {
    return fail(written.error().with_prefix("Could not write to desktop clipboard: "));
  }
  return ok();
}

namespace {

Status register_chat_attachment_commands(invoke::CommandTable& table) {
  // NUVRA_TRY returns at the first command that cannot be added, so the ones after it are then not
  // registered.
  NUVRA_TRY(invoke::add_sync_command(
      table, "channel_runtime_media_download",
      [](ChannelRuntimeMediaDownloadInput input) { return stage_channel_media_download(input); },
      invoke::json_arg<ChannelRuntimeMediaDownloadInput>("input")));
  NUVRA_TRY(invoke::add_sync_command(
      table, "write_desktop_clipboard_text",
      [](std::string text) { return write_desktop_clipboard_text(text); },
      invoke::json_arg<std::string>("text")));
  // The two staging commands decode, write files and may sleep between clipboard reads, so they go
  // to the blocking pool.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "chat_stage_attachment", "chat_stage_attachment",
      [](ChatStageAttachmentInput input) { return stage_chat_attachment(input); },
      invoke::json_arg<ChatStageAttachmentInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(table, "chat_stage_desktop_clipboard_attachments",
                                         "chat_stage_desktop_clipboard_attachments",
                                         [] { return stage_desktop_clipboard_attachments(); }));
  NUVRA_TRY(register_image_staging_command(table));
  return ok();
}

}  // namespace

invoke::CommandFamily chat_attachment_command_family() {
  return invoke::CommandFamily{.name = "chat_attachments",
                               .register_commands = register_chat_attachment_commands};
}

}  // namespace nuvra::commands::chat_attachments
