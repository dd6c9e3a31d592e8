// Clip face sampling with ffmpeg; this platform has no face detector, so every face list is
// empty and the call still succeeds.
#include "commands/video_editor/clip_faces/clip_faces.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "commands/video_editor/frame_scoring.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "utils/ids.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor::clip_faces {

namespace fs = std::filesystem;

namespace {

// Removes the call's folder whatever the outcome.
struct FolderGuard {
  fs::path path;
  ~FolderGuard() {
    // The overload with an error code keeps file system errors from being thrown out of a
    // destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

}  // namespace

// Runs ffmpeg once per usable range, lists the pictures it wrote and gives each one a time. The
// width and height are accepted but not used here. A failure in one range fails the whole call,
// and the samples gathered before it are dropped.
Result<std::vector<VideoEditorClipFaceSample>> sample_clip_faces(
    const fs::path& source, std::uint32_t, std::uint32_t,
    const std::vector<VideoEditorClipFaceRange>& ranges) {
  std::error_code ec;
  if (!fs::exists(source, ec)) return fail("source video is unavailable: " + source.string());
  // The guard exists before the folder does, so each return from here on removes whatever was
  // written.
  FolderGuard folder{fs::temp_directory_path(ec) / ("nuvra-clip-faces-" + new_uuid_v4())};
  fs::create_directories(folder.path, ec);
  if (ec) return fail(ec.message());
  const std::string ffmpeg = platform::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg");

  std::vector<VideoEditorClipFaceSample> samples;
  // Ranges beyond the limit are ignored without an error.
  const std::size_t count = std::min(ranges.size(), kMaxClipFaceRanges);
  for (std::size_t i = 0; i < count; ++i) {
    const double start = std::max(ranges[i].start_seconds, 0.0);
    // The end is measured from the clamped start, so -3 to 1 becomes one second from 0, and 10 to
    // 5 comes out as 0 and is skipped.
    const double duration = std::clamp(ranges[i].end_seconds - start, 0.0, kMaxClipFaceRangeSeconds);
    // Written as a negation so that a duration that is not a number is skipped as well.
    if (!(duration > 0)) continue;
    // All ranges share one folder, and the prefix keeps the frames of one from being counted for
    // another.
    const std::string prefix = fmt::format("range-{:03}-", i);
    platform::SpawnRequest request;
    request.program = ffmpeg;
    // Seeking and duration stand before -i and so apply to the input. The filter takes two frames
    // a second, 480 wide with an even height that keeps the proportions.
    request.args = {"-y", "-v", "error", "-ss", fmt::format("{:.3f}", start), "-t",
                    fmt::format("{:.3f}", duration), "-i", source.string(), "-vf",
                    "fps=2,scale=480:-2", "-q:v", "4", (folder.path / (prefix + "%04d.jpg")).string()};
    auto run = platform::run_captured(request, std::nullopt);
    if (!run) {
      return fail(fmt::format("{} clip-faces failed: {}",
                              run.error().kind == platform::CaptureFailure::Kind::kStart ? "spawn"
                                                                                         : "wait for",
                              run.error().message));
    }
    if (!run->status.success()) return fail(std::string(trim(utf8_lossy(run->err))));
    std::vector<fs::path> frames;
    fs::directory_iterator it(folder.path, ec);
    if (ec) return fail(ec.message());
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return fail(ec.message());
      if (it->path().filename().string().starts_with(prefix)) frames.push_back(it->path());
    }
    // A directory is listed in no fixed order. The numbers are padded to four digits, and 120
    // seconds give about 240 frames, so sorting by name is sorting by time.
    std::sort(frames.begin(), frames.end());
    std::vector<domain::video_records::VideoEditorIngestFilmstripFrame> sampled;
    for (std::size_t k = 0; k < frames.size(); ++k) {
      // Each frame stands for half a second and is dated to its middle: a range from 2.5 gives
      // 2.75 and 3.25.
      sampled.push_back({static_cast<std::uint32_t>(k), start + (static_cast<double>(k) + 0.5) * 0.5,
                         frames[k].string()});
    }
    // No face detector on this platform: the map stays empty and every frame has no faces.
    FrameFaceMap faces;
    std::vector<SampleFrameFaces> paired;
    collect_sample_frame_faces(sampled, faces, paired);
    for (auto& sample : paired) samples.push_back({sample.time_seconds, std::move(sample.faces)});
  }
  return samples;
}

}  // namespace nuvra::commands::video_editor::clip_faces
