// ffmpeg writes into a work folder of its own, so a poster name only ever holds a finished
// JPEG; two callers racing for one video both end with the poster in place.
#include "domain/design_boards/video_posters.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <sys/stat.h>

#include "domain/design_boards/store_paths.h"
#include "domain/shared_helpers/video_media.h"
#include "platform/process.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::domain::design_boards {

namespace fs = std::filesystem;

namespace {

// A poster request first derives the cache name from the video's stat data and returns at once if
// that file exists. Otherwise ffmpeg writes into a fresh work folder, the frame is renamed into
// the cache and the folder is removed. The public cover functions only choose the cache folder,
// the tool and the kind. The duration probe stands apart: it runs ffprobe and caches nothing.
bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<fs::path> make_work_folder(const fs::path& cache) {
  // Only a name collision is worth another try; any other mkdir error ends the search. mkdir fails
  // on an existing folder, so a returned folder belongs to this caller alone. The cache folder
  // must already exist.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto suffix = random_name_suffix();
    if (!suffix) return std::nullopt;
    const fs::path dir = cache / (".tmp" + *suffix);
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> poster_arguments(std::string_view video, const fs::path& out,
                                          VideoPosterKind kind) {
  std::vector<std::string> args{"-nostdin", "-y", "-v", "error"};
  // ffmpeg applies options to the next file named, so the seek and the input limits have to stand
  // before "-i".
  if (kind == VideoPosterKind::kBoard) {
    args.insert(args.end(), {"-ss", "0.1"});
  } else {
    args.insert(args.end(), {"-protocol_whitelist", "file", "-format_whitelist",
                             "mov,matroska,webm", "-max_pixels", "33554432"});
  }
  args.insert(args.end(), {"-i", std::string(video)});
  if (kind == VideoPosterKind::kBoard) {
    // The height follows the aspect ratio, rounded to an even number: 320x240 becomes 640x480.
    args.insert(args.end(), {"-frames:v", "1", "-vf", "scale=640:-2"});
  } else {
    // "V" leaves out attached cover pictures. Frames 0, 1 and 2 are selected, and "-update 1"
    // writes each over the same file, so the third remains, or the last one of a shorter clip. The
    // backslash keeps the comma from ending the filter. A 240x480 video is fitted to 320x640.
    args.insert(args.end(),
                {"-map", "0:V:0", "-vf",
                 "select=lte(n\\,2),scale=640:640:force_original_aspect_ratio=decrease:force_"
                 "divisible_by=2",
                 "-frames:v", "3", "-fps_mode", "passthrough", "-update", "1"});
  }
  args.insert(args.end(), {"-q:v", "4", "-f", "image2", out.string()});
  return args;
}

}  // namespace

std::optional<fs::path> extract_video_poster(const fs::path& cache, std::string_view video_path,
                                             std::string_view ffmpeg, VideoPosterKind kind) {
  const std::string video(video_path);
  struct stat st {};
  if (video.empty() || ::stat(video.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  // A time before 1970 is refused, since the unsigned cast below would turn it into a huge number.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  const std::uint64_t millis = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                               static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  // Newlines keep the three parts apart. A time of 5 s and 250,000,000 ns enters as 5250. The
  // poster kind is not part of the key, so the two kinds need separate cache folders or one would
  // be served for the other.
  const std::string key =
      video + "\n" + std::to_string(st.st_size) + "\n" + std::to_string(millis);
  const fs::path poster = cache / (sha256_hex_of_bytes(key).substr(0, 32) + ".jpg");
  if (regular_file(poster)) return poster;
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return std::nullopt;
  // Being inside the cache folder, the work folder lets the frame be moved by a plain rename
  // instead of a copy.
  auto work = make_work_folder(cache);
  if (!work) return std::nullopt;
  const fs::path frame = *work / "poster.jpg";
  platform::SpawnRequest request{.program = std::string(ffmpeg),
                                 .args = poster_arguments(video, frame, kind)};
  auto run = platform::run_captured(request, std::nullopt);
  std::optional<fs::path> result;
  // Success alone is not enough: ffmpeg can exit with 0 without having written a frame, as when
  // the seek passes the end of the clip.
  if (run && run->status.success() && regular_file(frame)) {
    fs::rename(frame, poster, ec);
    // A failed rename still counts when a poster of that name is there, because the same key
    // stands for the same video state.
    if (!ec || regular_file(poster)) result = poster;
  }
  // This runs after failures too, and its own error does not change the result.
  fs::remove_all(*work, ec);
  return result;
}

std::optional<std::string> board_video_cover(std::string_view video_path) {
  auto poster = extract_video_poster(storage_plane::cache_dir() / "board-covers", video_path,
                                     shared_helpers::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg"),
                                     VideoPosterKind::kBoard);
  if (!poster) return std::nullopt;
  return utf8_lossy(poster->string());
}

std::optional<fs::path> video_record_cover(std::string_view video_path) {
  return extract_video_poster(storage_plane::cache_dir() / "video-record-covers", video_path,
                              shared_helpers::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg"),
                              VideoPosterKind::kRecord);
}

std::optional<std::string> design_board_video_still(std::string_view video_path) {
  // Only the last extension counts, in any case: "CLIP.MOV" is accepted, "clip.avi.png" is not.
  const std::string ext = ascii_lowercase(fs::path(std::string(video_path)).extension().string());
  if (ext != ".webm" && ext != ".mp4" && ext != ".mov" && ext != ".m4v") return std::nullopt;
  return board_video_cover(video_path);
}

std::optional<double> probe_media_duration(std::string_view path) {
  std::error_code ec;
  if (!fs::exists(fs::path(std::string(path)), ec)) return std::nullopt;
  platform::SpawnRequest request{
      .program = shared_helpers::media_tool_path("NUVRA_VIDEO_FFPROBE", "ffprobe"),
      .args = {"-v", "error", "-select_streams", "V:0", "-show_entries",
               "stream=duration:format=duration", "-of", "default=noprint_wrappers=1:nokey=1",
               std::string(path)}};
  auto run = platform::run_captured(request, std::chrono::seconds(30));
  if (!run || !run->status.success()) return std::nullopt;
  // A video prints its stream's duration and then the container's; an audio file only the
  // container's. The first usable line counts.
  std::string_view rest = run->out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // Without a final newline `end` is npos, and substr then takes all that is left.
    const std::string line(trim(rest.substr(0, end)));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    char* stop = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old value would spoil the
    // test below.
    errno = 0;
    const double seconds = std::strtod(line.c_str(), &stop);
    // The whole line must be a number. For "N/A" and then "12.48", the first line stops strtod at
    // its start and is skipped, and 12.48 is returned. strtod also reads "inf" and "nan", hence
    // the finite test.
    if (!line.empty() && stop == line.c_str() + line.size() && errno == 0 &&
        std::isfinite(seconds) && seconds > 0) {
      return seconds;
    }
  }
  return std::nullopt;
}

}  // namespace nuvra::domain::design_boards
