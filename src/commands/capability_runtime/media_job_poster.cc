// Video job posters.
#include "commands/capability_runtime/media_job_poster.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <boost/json.hpp>

#include "commands/capability_runtime/image_thumbnail.h"
#include "commands/capability_runtime/media_source_checks.h"
#include "commands/config/media_route_kinds.h"
#include "commands/workflow/media_job_titles.h"
#include "platform/process.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime {

namespace fs = std::filesystem;

// Turns a media job's video into a small inline picture by running ffmpeg for one frame and
// packing the JPEG into a data URL. The poster path resolves the job's file, checks it against the
// allowed workspace, has a temporary still written to the cache, then reads that still through the
// same preview function that serves ordinary pictures. Unusable input mostly ends as an empty
// optional, while errors are kept for failures such as a job lookup or metadata read that went
// wrong.
Result<std::optional<std::string>> image_preview_data_url(std::string_view raw,
                                                          std::optional<std::string_view> mime) {
  const std::string path(trim(raw));
  if (path.empty()) return std::optional<std::string>();
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::optional<std::string>();
  const fs::path canonical = fs::canonical(path, ec);
  if (ec || !is_path_in_allowed_workspace(canonical)) return std::optional<std::string>();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return fail("读取图片预览元数据失败({}): {}", path, std::strerror(errno));
  }
  // Because lstat looks at the path itself, a symlink fails here even when its target is an
  // allowed picture. The limit is inclusive: 12582912 bytes pass, 12582913 give none.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kImagePreviewByteLimit) {
    return std::optional<std::string>();
  }
  std::ifstream file(canonical, std::ios::binary);
  if (!file) return std::optional<std::string>();
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return std::optional<std::string>("data:" + std::string(mime.value_or("image/jpeg")) +
                                    ";base64," + base64_encode(bytes));
}

Result<fs::path> extract_video_record_cover(const fs::path& video) {
  const fs::path folder = storage_plane::cache_dir() / "video-record-covers";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("创建视频封面目录失败: {}", ec.message());
  // A fresh name per call keeps concurrent extractions of one video from overwriting or deleting
  // each other's still.
  const fs::path cover = folder / (new_uuid_v4() + ".jpg");
  const char* configured = std::getenv("NUVRA_VIDEO_FFMPEG");
  platform::SpawnRequest request;
  // A variable holding only whitespace counts as unset, so "ffmpeg" is used.
  request.program = configured && !is_blank(configured) ? std::string(trim(configured)) : "ffmpeg";
  request.args = {"-hide_banner", "-loglevel", "error", "-y", "-i",          video.string(),
                  "-frames:v",    "1",         "-q:v",  "3",  cover.string()};
  auto run = platform::run_captured(request, std::chrono::seconds(30));
  if (!run) return fail("视频封面提取失败: ffmpeg 无法运行");
  // A successful exit without a file is a failure too. The removal clears any partial still, and a
  // file that was never written is no problem for it.
  if (!run->status.success() || !fs::is_regular_file(cover, ec)) {
    fs::remove(cover, ec);
    return fail("视频封面提取失败: {}", trim(run->err));
  }
  return cover;
}

Result<std::optional<std::string>> read_media_job_video_poster(std::string_view job_id) {
  NUVRA_TRY_LET(auto job, workflow::delivery_media_job_with_title(job_id));
  if (!job || job->kind != "video" || job->status != "ready") return std::optional<std::string>();
  // The storage document's member when it has one, else the preview's; either must be a text.
  const auto member = [](const boost::json::value* document) {
    const boost::json::object* o = document ? document->if_object() : nullptr;
    return o ? o->if_contains("absolutePath") : nullptr;
  };
  const boost::json::value* path = member(job->storage ? &*job->storage : nullptr);
  // The preview is consulted only when storage has no such member. A storage value of 7 is found,
  // so it blocks the fallback and then fails the string test.
  if (!path) path = member(&job->preview);
  if (!path || !path->is_string()) return std::optional<std::string>();
  auto canonical = config::canonicalize_existing_local_path(std::string(path->get_string()));
  if (!canonical || !is_path_in_allowed_workspace(*canonical)) {
    return std::optional<std::string>();
  }
  auto cover = extract_video_record_cover(*canonical);
  // An extraction error becomes "no poster" here, so callers can't tell it from a job without a
  // usable file.
  if (!cover) return std::optional<std::string>();
  // Each call extracts its own still; once read it is not needed again.
  auto url = image_preview_data_url(cover->string(), "image/jpeg");
  // With an error code, a failed removal neither throws nor replaces the URL already built.
  std::error_code ec;
  fs::remove(*cover, ec);
  return url;
}

}  // namespace nuvra::commands::capability_runtime
