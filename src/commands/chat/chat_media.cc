/*
 * Backs three chat commands: storing a web image for a page, taking the sound track out of a local
 * video, and copying a received desktop frame into the workspace. The image command first resolves
 * the run's location through the chat store, which yields the project folder that the download
 * goes into. The sound command opens no database here: its cache folder is derived from the
 * video's path, size and modification time. The frame command settles session, folder, name and
 * picture before it creates anything in the workspace, so a refusal on those grounds leaves no
 * trace there.
 */
#include "commands/chat/chat_media.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/core.h>

#include "domain/chat_store/chat_rows.h"
#include "domain/chat_store/controlled_model_input.h"
#include "domain/chat_store/file_checkpoints.h"
#include "domain/shared_helpers/sandbox_desktop_storage.h"
#include "domain/shared_helpers/video_media.h"
#include "invoke/handler_frame.h"
#include "storage/app_database.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::commands::chat {
namespace {

namespace fs = std::filesystem;
namespace cs = domain::chat_store;

constexpr std::string_view kLocationFailed = "analysis_run_location_failed";
constexpr std::string_view kAudioPathRefused =
    "audio_extract_track takes the absolute path of a video file";

// The run id becomes a folder name under "analysis", so neither a slash nor a dot is let in: "r.1"
// and ".." both fail. Length counts bytes: 128 pass, 129 do not.
bool valid_analysis_run_id(std::string_view run_id) {
  if (run_id.empty() || run_id.size() > 128) return false;
  for (char c : run_id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Takes the extension without its dot. GIF is the fallback, so a fourth image type accepted by the
// fetch needs its own line here or it is reported as GIF.
std::string image_mime_type(std::string_view extension) {
  if (extension == "png") return "image/png";
  if (extension == "jpg") return "image/jpeg";
  if (extension == "webp") return "image/webp";
  return "image/gif";
}

// Looks at the name alone, after lowercasing: "clip.MP4" passes, and so does a folder called
// "folder.mp4", which the caller's file type check has to refuse.
bool is_video_extension(const fs::path& path) {
  const std::string ext = ascii_lowercase(path.extension().string());
  return ext == ".mp4" || ext == ".mov" || ext == ".m4v" || ext == ".webm" || ext == ".mkv";
}

// The suffix is compared case-sensitively, so "a.PNG" is refused. Spaces fall outside the allowed
// set as well.
bool valid_frame_name(std::string_view name) {
  if (name.size() < 4 || name.size() > 80 || !name.ends_with(".png")) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// "Artifacts" and then "vm-screenshots", each made when missing and refused when it is not a
// plain folder.
Result<fs::path> ensure_keep_folder(const fs::path& workspace_root) {
  fs::path folder = workspace_root;
  for (const char* part : {"Artifacts", "vm-screenshots"}) {
    folder /= part;
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link is refused even when it points to a
    // folder. Otherwise the copy could land outside the workspace.
    if (::lstat(folder.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return fail("sandbox_desktop_keep_folder_invalid");
      continue;
    }
    if (errno != ENOENT) return fail("sandbox_desktop_keep_unavailable");
    // EEXIST is tolerated because another process may make the folder after the first lstat. The
    // second lstat then decides whether what stands there now is a real folder.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail("sandbox_desktop_keep_unavailable");
    }
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return fail("sandbox_desktop_keep_folder_invalid");
    }
  }
  return folder;
}

std::string local_time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

}  // namespace

Result<ChatRunAnalysisLocation> resolve_chat_run_analysis_location(std::string_view thread_id,
                                                                   std::string_view run_id) {
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(fs::path session, cs::resolve_controlled_session_folder(c, thread_id, run_id));
  auto root = cs::read_project_workspace_root_opt(c, thread_id);
  if (!root) return fail(std::string(kLocationFailed));
  // The project folder lies two levels above the session: "/p/Chat/s" gives "/p". A session at
  // "/s" has "/" as its parent, which is its own parent, so no project folder can be told and the
  // call is refused.
  const fs::path parent = session.parent_path();
  if (parent.empty() || parent == session || parent.parent_path().empty() ||
      parent.parent_path() == parent) {
    return fail(std::string(kLocationFailed));
  }
  auto project_id =
      cs::query_text(c, "SELECT project_id FROM chat_threads WHERE thread_id = ?1", {thread_id});
  if (!project_id) return fail(std::string(kLocationFailed));
  // Comes after the store's lookups, so an unknown run answers with the store's own text, and this
  // code is left for stored runs whose id cannot serve as a folder name.
  if (!valid_analysis_run_id(run_id)) return fail(std::string(kLocationFailed));
  ChatRunAnalysisLocation location{.analysis_folder = session / "analysis" / std::string(run_id),
                                   .workspace_root = std::move(*root),
                                   .project_folder = parent.parent_path()};
  // Two layers: an empty outer value was refused above, while a null or blank project id just
  // leaves the field unset.
  if (*project_id && !is_blank(**project_id)) location.project_id = std::string(trim(**project_id));
  return location;
}

Result<PageWebImageResult> page_fetch_web_image(const PageWebImageInput& input) {
  NUVRA_TRY_LET(auto location,
                resolve_chat_run_analysis_location(trim(input.session_id), trim(input.run_id)));
  auto fetched = domain::shared_helpers::fetch_web_media_to_artifacts(location.project_folder,
                                                                      input.url, "image");
  if (!fetched) {
    std::string text = fetched.error().text();
    // The fetch helper words its errors for its own command. Swapping the first prefix keeps the
    // rest, so "video_web_media_private_address" becomes "page_web_image_private_address".
    if (auto at = text.find("video_web_media"); at != std::string::npos) {
      text.replace(at, std::string_view("video_web_media").size(), "page_web_image");
    }
    return fail(std::move(text));
  }
  // The file is already on disk when its size is judged, so a refusal has to remove it. Exactly
  // 12582912 bytes (12 * 1024 * 1024) still pass.
  if (fetched->bytes > kMaxPageWebImageBytes) {
    std::error_code ec;
    fs::remove(fetched->path, ec);
    return fail("page_web_image_too_large: images in a page are limited to 12 MB");
  }
  return PageWebImageResult{.path = utf8_lossy(fetched->path.string()),
                            .mime_type = image_mime_type(fetched->extension),
                            .bytes = fetched->bytes};
}

fs::path audio_track_cache_folder(const fs::path& temp_dir, std::string_view path,
                                  std::uint64_t size, std::int64_t modified_ms) {
  // A changed size or time gives another folder, so a track taken from an older state of the video
  // is not mistaken for the current one. "/v/a.mp4" with 1000 bytes and time -5 is hashed as
  // "/v/a.mp4\n1000\n0".
  const std::string key_text =
      fmt::format("{}\n{}\n{}", path, size, modified_ms < 0 ? 0 : modified_ms);
  return temp_dir / "audio-tracks" / sha256_hex_bytes(key_text).substr(0, 24);
}

Result<std::string> audio_extract_track(std::string_view path_text) {
  const fs::path path(path_text);
  if (!path.is_absolute() || !is_video_extension(path)) return fail(std::string(kAudioPathRefused));
  std::error_code ec;
  // A link counts as "not a file", as a reparse point does on Windows.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return fail(std::string(path_text) + " is not there");
  if (!fs::is_regular_file(status)) return fail(std::string(path_text) + " is not a file");
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return fail(std::string(path_text) + " is not there");
  const auto modified = fs::last_write_time(path, ec);
  std::int64_t modified_ms = 0;
  // A time that cannot be read does not stop the extraction: it stays 0 in the key, and path and
  // size still tell videos apart.
  if (!ec) {
    modified_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::file_clock::to_sys(modified).time_since_epoch())
                      .count();
  }
  const fs::path folder =
      audio_track_cache_folder(storage_plane::temp_dir(), path_text, size, modified_ms);
  auto wav = domain::shared_helpers::extract_audio_wav(path, folder);
  if (!wav) return fail("could not take the sound out of the video: " + wav.error().text());
  return utf8_lossy(wav->string());
}

Result<std::string> sandbox_desktop_keep_frame(const SandboxDesktopKeepFrameInput& input) {
  namespace sh = domain::shared_helpers;
  // Has to come before the session is joined to a path below: a malformed session name or a
  // missing mailbox ends the call here.
  NUVRA_TRY_LET(auto mailbox,
                sh::sandbox_desktop_mailbox_path(input.workspace_root, input.session));
  std::error_code ec;
  const fs::path frames =
      fs::canonical(storage_plane::runtime_state_dir() / "vm-desktop" / input.session, ec);
  if (ec) return fail("sandbox_desktop_frame_missing");
  const fs::path frame(input.frame_path);
  if (!valid_frame_name(frame.filename().string())) return fail("sandbox_desktop_frame_invalid");
  // Resolving both sides makes the comparison below one of real folders: "<frames>/../desk-0002"
  // turns into the other session's folder and no longer matches.
  const fs::path parent = fs::canonical(frame.parent_path(), ec);
  if (ec) {
    return fail(ec == std::errc::no_such_file_or_directory ? "sandbox_desktop_frame_missing"
                                                           : "sandbox_desktop_frame_invalid");
  }
  if (parent != frames && parent != frames / "browser-captures") {
    return fail("sandbox_desktop_frame_invalid");
  }
  auto bytes = sh::read_regular_file_bounded(parent / frame.filename(), kMaxKeptFrameBytes);
  if (!bytes || !domain::shared_helpers::png_dimensions(*bytes))
    return fail("sandbox_desktop_frame_invalid");
  NUVRA_TRY_LET(fs::path folder, ensure_keep_folder(input.workspace_root));
  const fs::path kept =
      folder / ("vm-" + local_time_stamp() + "-" + sha256_hex_bytes(*bytes).substr(0, 8) + ".png");
  // O_EXCL refuses an existing name instead of overwriting it. The name holds the second and the
  // content hash, so keeping the same frame twice within one second fails the second time.
  const int fd = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail("sandbox_desktop_keep_unavailable");
  std::size_t written = 0;
  // write may take fewer bytes than offered or be interrupted by a signal, so the loop goes on
  // from the count reached.
  while (written < bytes->size()) {
    const ssize_t n = ::write(fd, bytes->data() + written, bytes->size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // close can report a write error that came late, so its failure counts like a short write and
  // the incomplete copy is removed.
  const bool closed = ::close(fd) == 0;
  if (written != bytes->size() || !closed) {
    fs::remove(kept, ec);
    return fail("sandbox_desktop_keep_unavailable");
  }
  return utf8_lossy(kept.string());
}

Status register_chat_media_commands(invoke::CommandTable& table) {
  // The keep-frame input is read from the parsed arguments: a key that its text names twice counts
  // once, with its last value.
  invoke::CommandTable last_value = table.doubled_keys_last_value();
  NUVRA_TRY(invoke::add_blocking_command(
      last_value, "sandbox_desktop_keep_frame", "sandbox_desktop_keep_frame",
      [](SandboxDesktopKeepFrameInput input) { return sandbox_desktop_keep_frame(input); },
      invoke::json_arg<SandboxDesktopKeepFrameInput>("input")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "page_fetch_web_image", "page_fetch_web_image_root",
      [](PageWebImageInput input) { return page_fetch_web_image(input); },
      invoke::json_arg<PageWebImageInput>("input")));
  return invoke::add_blocking_command(
      table, "audio_extract_track", "audio_extract_track",
      [](std::string path) { return audio_extract_track(path); },
      invoke::json_arg<std::string>("path"));
}

}  // namespace nuvra::commands::chat
