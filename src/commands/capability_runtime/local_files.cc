/*
 * Turns path strings from the interface into canonical paths and then opens, reveals, copies or
 * reads the files. Opening and copying resolve the path with canonicalize_existing_local_path and
 * report a bad one as an error; deliverables must also be regular files with a listed extension.
 * Previews take another way through previewable, which answers none for a path that has nothing to
 * show, and compare the size with a limit before reading. No state is kept between calls, so each
 * call resolves its path again.
 */
#include "commands/capability_runtime/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <system_error>

#include <boost/json.hpp>

#include "commands/capability_runtime/image_thumbnail.h"
#include "commands/capability_runtime/media_content.h"
#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_graphs.h"
#include "domain/shared_helpers/local_paths.h"
#include "domain/shared_helpers/open_with_handlers.h"
#include "utils/ids.h"
#include "utils/ordered_json.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace sh = domain::shared_helpers;

namespace {

// Lower case and without the dot, as lower_extension returns them. The array's size has to match
// the number of entries: a larger size would leave empty views at the end, and these would match
// files without an extension.
constexpr std::array<std::string_view, 40> kDeliverableExtensions = {
    "docx", "doc",  "xlsx", "xls",  "pptx",     "ppt",  "odt", "ods",  "odp",  "rtf",
    "pdf",  "html", "htm",  "md",   "markdown", "txt",  "csv", "tsv",  "json", "png",
    "jpg",  "jpeg", "gif",  "webp", "svg",      "heic", "bmp", "tif",  "tiff", "mp4",
    "mov",  "m4v",  "webm", "mp3",  "wav",      "m4a",  "aac", "flac", "ogg",  "zip"};

// "report.PDF" gives "pdf"; "README" and ".profile" give an empty string. The empty case is
// handled first because substr(1) on an empty view throws.
std::string lower_extension(const fs::path& path) {
  const std::string extension = path.extension().string();
  return extension.empty() ? std::string() : ascii_lowercase(std::string_view(extension).substr(1));
}

// The trimmed path resolved, or none when the preview has nothing to show.
std::optional<fs::path> previewable(std::string_view raw) {
  const fs::path path{std::string(trim(raw))};
  if (path.empty() || !path.is_absolute()) return std::nullopt;
  std::error_code ec;
  // Links are resolved before the folder check, so a link inside an allowed folder is judged by
  // where it leads.
  fs::path canonical = fs::canonical(path, ec);
  if (ec || !is_path_in_allowed_workspace(canonical)) return std::nullopt;
  return canonical;
}

Result<std::string> read_whole(const fs::path& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
  // A file that could not be opened leaves the stream in the fail state, neither good nor at its
  // end. An empty file passes and gives an empty string.
  if (!in.good() && !in.eof()) {
    return fail("{}({}): {}", what, path.string(), std::system_category().message(errno));
  }
  return bytes;
}

// Copies `source` to a new file beside `destination`, flushed to disk, then renamed over it.
Status replace_with_copy(const fs::path& source, const fs::path& destination) {
  const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  // The temporary file is in the destination's own folder because a rename cannot cross file
  // systems. The UUID keeps parallel saves of one name apart: "clip.mp4" is first written as
  // ".clip.mp4.nuvra-save-", the UUID and ".tmp".
  const fs::path temporary =
      folder / ("." + destination.filename().string() + ".nuvra-save-" + new_uuid_v4() + ".tmp");
  auto cleanup = [&] {
    // A separate error code, so that removing the file does not overwrite the error that is about
    // to be reported.
    std::error_code ignored;
    fs::remove(temporary, ignored);
  };
  std::error_code ec;
  // With these options an existing file of that name is an error and is not overwritten. The steps
  // after this one run only while ec is clear, so the first failure is the one reported.
  fs::copy_file(source, temporary, fs::copy_options::none, ec);
  if (!ec) {
    // copy_file leaves no descriptor behind, so the copy is opened again for the flush. Without it
    // the rename could reach the disk before the data, and a power loss could leave a damaged file
    // under the destination's name. errno is stored before close, which may change it.
    const int fd = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) ec = std::error_code(errno, std::system_category());
    if (fd >= 0) ::close(fd);
  }
  // Replaces an existing destination in one step: a reader finds either the old file or the
  // complete new one.
  if (!ec) fs::rename(temporary, destination, ec);
  if (ec) {
    cleanup();
    return fail("另存为失败({} -> {}): {}", source.string(), destination.string(), ec.message());
  }
  return ok();
}

// The size of a regular file; none for anything else.
Result<std::optional<std::uint64_t>> regular_file_size(const fs::path& path,
                                                       std::string_view failure) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!ec && !fs::is_regular_file(status)) return std::optional<std::uint64_t>();
  // The size is asked for only if the status was read, so the first error is kept for the message.
  const std::uint64_t size = ec ? 0 : fs::file_size(path, ec);
  if (ec) return fail("{}({}): {}", failure, path.string(), ec.message());
  return std::optional<std::uint64_t>(size);
}

}  // namespace

Result<fs::path> canonicalize_existing_local_path(std::string_view raw) {
  const std::string_view trimmed = trim(raw);
  if (trimmed.empty()) return fail("路径不能为空");
  const fs::path path{std::string(trimmed)};
  // A relative path would depend on the process's working directory, so it is refused and not
  // completed.
  if (!path.is_absolute()) return fail("只支持打开本地绝对路径");
  std::error_code ec;
  // Requires that the path exists, and removes links and ".." parts, so callers compare and open
  // the real location.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail("本地路径不存在或无法访问({}): {}", trimmed, ec.message());
  return canonical;
}

Result<fs::path> resolve_deliverable_file(std::string_view raw) {
  if (raw.find("://") != std::string_view::npos) return fail("只能打开本机文件");
  NUVRA_TRY_LET(fs::path canonical, canonicalize_existing_local_path(raw));
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(canonical, ec);
  if (ec) return fail("读取文件失败({}): {}", canonical.string(), ec.message());
  if (!fs::is_regular_file(status)) return fail("不是文件: {}", canonical.string());
  // Taken from the resolved path: a link "report.pdf" that leads to "tool.exe" is judged as "exe".
  const std::string extension = lower_extension(canonical);
  if (std::find(kDeliverableExtensions.begin(), kDeliverableExtensions.end(), extension) ==
      kDeliverableExtensions.end()) {
    return fail("这类文件不能直接打开: {}", canonical.string());
  }
  return canonical;
}

std::uint64_t text_preview_size_limit(const fs::path& path) {
  const std::string extension = lower_extension(path);
  // 96 MiB for HTML and 256 KiB for other files, decided by the extension alone.
  return extension == "html" || extension == "htm" ? kHtmlPreviewBytes : kTextPreviewBytes;
}

// Cleans a requested name in three passes: forbidden characters become hyphens, runs of white
// space become one hyphen, and the ends are stripped. " my/clip:final .mp4 " turns into "
// my-clip-final .mp4 " and then "my-clip-final-.mp4". The fallback is returned as given, without
// cleaning.
std::string safe_output_file_name(const std::optional<std::string>& requested,
                                  std::string_view fallback) {
  if (!requested || is_blank(*requested)) return std::string(fallback);
  std::string replaced;
  for (std::size_t i = 0; i < requested->size();) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(*requested, i);
    // Path separators, the colon, and the control characters up to 0x1F and from 0x7F to 0x9F.
    // Tabs and line breaks are among them, so each gives its own hyphen here and never reaches the
    // white-space pass.
    if (c == U'/' || c == U':' || c == U'\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      replaced.push_back('-');
    } else {
      replaced.append(*requested, start, i - start);
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < replaced.size();) {
    const std::size_t start = i;
    const char32_t c = next_utf8_scalar(replaced, i);
    if (is_unicode_white_space(c)) {
      // The byte 0x01 marks a run of white space. It cannot come from the name, since the first
      // pass replaced it, so a marker is never confused with a hyphen the user typed. Leading
      // white space sets no marker.
      if (!joined.empty() && !joined.ends_with('\x01')) joined.push_back('\x01');
    } else {
      joined.append(replaced, start, i - start);
    }
  }
  if (joined.ends_with('\x01')) joined.pop_back();
  std::replace(joined.begin(), joined.end(), '\x01', '-');
  std::string_view name = joined;
  // Stripping dots and hyphens at the front means the result is no hidden file and not "..". A
  // name such as " . - " has nothing left and gives the fallback.
  while (!name.empty() && (name.front() == '-' || name.front() == '.' || name.front() == ' ')) {
    name.remove_prefix(1);
  }
  while (!name.empty() && (name.back() == '-' || name.back() == '.' || name.back() == ' ')) {
    name.remove_suffix(1);
  }
  if (name.empty()) return std::string(fallback);
  if (fs::path(std::string(name)).has_extension()) return std::string(name);
  const fs::path fallback_path{std::string(fallback)};
  // The fallback lends its extension: "cover" with "out.png" becomes "cover.png". A name like
  // "v1.2" already counts as having one and stays.
  if (fallback_path.has_extension()) return std::string(name) + fallback_path.extension().string();
  return std::string(name);
}

std::optional<std::string> image_preview_mime_type(const fs::path& path,
                                                   const std::optional<std::string>& declared) {
  if (declared) {
    const std::string type = ascii_lowercase(trim(*declared));
    // The prefix is enough; the subtype is not looked at. Another declared type, such as
    // "text/plain", is passed over in favour of the extension.
    if (type.starts_with("image/")) return type;
  }
  const std::string extension = lower_extension(path);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"},
      {"gif", "image/gif"},  {"webp", "image/webp"}, {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},  {"tif", "image/tiff"},  {"tiff", "image/tiff"}};
  for (auto [ext, type] : kTypes) {
    if (extension == ext) return std::string(type);
  }
  return std::nullopt;
}

Status open_local_path(std::string_view path) {
  NUVRA_TRY_LET(fs::path canonical, canonicalize_existing_local_path(path));
  return sh::open_path_with_default_app(canonical);
}

Status reveal_local_path(std::string_view path) {
  NUVRA_TRY_LET(fs::path canonical, canonicalize_existing_local_path(path));
  return sh::reveal_path_in_file_manager(canonical);
}

Status open_deliverable_file(std::string_view path) {
  NUVRA_TRY_LET(fs::path canonical, resolve_deliverable_file(path));
  return sh::open_path_with_default_app(canonical);
}

Result<OrderedJson> list_deliverable_open_apps(std::string_view path) {
  NUVRA_TRY_LET(fs::path canonical, resolve_deliverable_file(path));
  return to_ordered_json(sh::list_open_with_apps(canonical));
}

Status open_deliverable_file_with(std::string_view path, std::string_view app_path) {
  // Does the full check again, so it does not depend on an earlier call that listed the programs.
  NUVRA_TRY_LET(fs::path canonical, resolve_deliverable_file(path));
  return sh::open_file_with_app(canonical, app_path);
}

Status copy_local_file_to_path(std::string_view source_path, std::string_view destination_path) {
  NUVRA_TRY_LET(fs::path source, canonicalize_existing_local_path(source_path));
  std::error_code ec;
  const fs::file_status status = fs::status(source, ec);
  if (ec) return fail("读取源文件元数据失败({}): {}", source.string(), ec.message());
  if (!fs::is_regular_file(status)) {
    return fail("只支持另存为文件，当前路径不是文件: {}", source.string());
  }
  const fs::path destination{std::string(trim(destination_path))};
  // Comes before the folders are created, so a relative destination leaves nothing behind on disk.
  if (!destination.is_absolute()) return fail("另存为目标路径必须是绝对路径");
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) {
      return fail("创建目标目录失败({}): {}", destination.parent_path().string(), ec.message());
    }
  }
  if (destination == source) return ok();
  // Another spelling of the source (a link, "a/../a") is the same file: copying it onto itself
  // would truncate it.
  struct stat source_stat {};
  struct stat destination_stat {};
  // stat follows links, and device and inode together identify a file, so hard links are
  // recognised too. If the destination does not exist yet, its stat fails and the copy goes ahead.
  if (::stat(source.c_str(), &source_stat) == 0 &&
      ::stat(destination.c_str(), &destination_stat) == 0 &&
      source_stat.st_dev == destination_stat.st_dev &&
      source_stat.st_ino == destination_stat.st_ino) {
    return ok();
  }
  return replace_with_copy(source, destination);
}

Result<std::optional<std::string>> read_local_text_preview(std::string_view path) {
  auto canonical = previewable(path);
  if (!canonical) return std::optional<std::string>();
  NUVRA_TRY_LET(auto size, regular_file_size(*canonical, "读取文本预览元数据失败"));
  // The limit is applied before reading, so an oversized file is not loaded into memory.
  if (!size || *size > text_preview_size_limit(*canonical)) return std::optional<std::string>();
  NUVRA_TRY_LET(std::string bytes, read_whole(*canonical, "读取文本预览失败"));
  // Invalid bytes do not make the preview fail; they are replaced.
  return std::optional<std::string>(utf8_lossy(bytes));
}

Result<std::optional<std::string>> read_local_image_preview_data_url(
    std::string_view path, const std::optional<std::string>& mime_type) {
  auto canonical = previewable(path);
  if (!canonical) return std::optional<std::string>();
  NUVRA_TRY_LET(auto size, regular_file_size(*canonical, "读取图片预览元数据失败"));
  if (!size || *size > kImagePreviewBytes) return std::optional<std::string>();
  NUVRA_TRY_LET(std::string bytes, read_whole(*canonical, "读取图片预览失败"));
  auto type = image_preview_mime_type(*canonical, mime_type);
  // The content is sniffed last, when neither the declared type nor the extension names an image:
  // a GIF called "pic.bin" is still shown.
  if (!type) type = comfyui::sniff_image_mime(bytes);
  if (!type) return std::optional<std::string>();
  return std::optional<std::string>(media_data_uri(bytes, *type));
}

}  // namespace nuvra::commands::capability_runtime
