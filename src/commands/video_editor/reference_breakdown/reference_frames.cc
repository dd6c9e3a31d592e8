// ffmpeg runs that hand back small frames of a video.
#include "commands/video_editor/reference_breakdown/reference_frames.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "platform/environment.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor::reference_breakdown {

// Builds ffmpeg command lines, runs them to completion and cuts their raw output into equally
// sized frames. A run that starts but exits with a failure still counts as a result here, so
// run_for_output and extract_reference_frame test the exit status themselves and report ffmpeg's
// error text. The motion samplers name the input first and sample_gray_frames appends the filter
// and output options, an order ffmpeg depends on. The stage name is accepted but not used by the
// runner.
Result<StageRun> run_ingest_stage_process(const platform::SpawnRequest& command,
                                          std::string_view) {
  auto run = platform::run_captured(command, std::nullopt);
  if (!run) return fail(run.error().message);
  return StageRun{run->status, std::move(run->out), std::move(run->err)};
}

std::string trimmed_error_output(const StageRun& run) {
  return std::string(trim(utf8_lossy(run.err)));
}

platform::SpawnRequest ffmpeg_base_command() {
  platform::SpawnRequest request;
  request.program = platform::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg");
  request.args = {"-hide_banner", "-nostdin", "-v", "error"};
  return request;
}

namespace {

// Negative times become 0, which matters because the frames around a cut near the start are asked
// for from before the video begins.
std::string seconds_text(double seconds) { return fmt::format("{:.4f}", std::max(seconds, 0.0)); }

Result<std::string> run_for_output(const platform::SpawnRequest& command, std::string_view stage) {
  NUVRA_TRY_LET(auto run, run_ingest_stage_process(command, stage));
  if (!run.status.success()) return fail(trimmed_error_output(run));
  return std::move(run.out);
}

}  // namespace

Result<std::string> read_raw_video_frames(const fs::path& video, double start, std::uint32_t count,
                                          std::string_view filter, std::string_view pixel_format,
                                          std::string_view stage) {
  auto command = ffmpeg_base_command();
  // With -ss ahead of -i, ffmpeg seeks in the input instead of decoding and discarding everything
  // before `start`.
  command.args.insert(command.args.end(),
                      {"-ss", seconds_text(start), "-i", video.string(), "-an", "-sn", "-dn",
                       "-frames:v", std::to_string(count), "-vf", std::string(filter), "-pix_fmt",
                       std::string(pixel_format), "-f", "rawvideo", "-"});
  return run_for_output(command, stage);
}

Status extract_reference_frame(const fs::path& video, double time, const fs::path& output) {
  auto command = ffmpeg_base_command();
  // The longer side is capped at 640 without enlarging small videos, and -2 derives an even other
  // side: 1920x1080 becomes 640x360 and 1080x1920 becomes 360x640. An existing output file is
  // overwritten.
  command.args.insert(
      command.args.end(),
      {"-y", "-ss", seconds_text(time), "-i", video.string(), "-an", "-frames:v", "1", "-vf",
       "scale='if(gte(iw,ih),min(640,iw),-2)':'if(gte(iw,ih),-2,min(640,ih))'", "-q:v", "4", "-f",
       "image2", output.string()});
  NUVRA_TRY_LET(auto run, run_ingest_stage_process(command, "reference-frame"));
  std::error_code ec;
  // ffmpeg can exit successfully without writing an image, for instance when `time` is past the
  // end, so the file itself is checked too.
  if (!run.status.success() || !fs::exists(output, ec)) return fail(trimmed_error_output(run));
  return {};
}

std::vector<std::vector<std::uint8_t>> split_frames(std::string_view bytes,
                                                    std::size_t frame_size) {
  std::vector<std::vector<std::uint8_t>> frames;
  // A zero size would never advance the loop below.
  if (frame_size == 0) return frames;
  for (std::size_t at = 0; at + frame_size <= bytes.size(); at += frame_size) {
    frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                        bytes.begin() + static_cast<std::ptrdiff_t>(at + frame_size));
  }
  return frames;
}

Result<MotionFrames> sample_gray_frames(platform::SpawnRequest command, double rate,
                                        std::uint32_t width, std::uint32_t height) {
  command.args.insert(command.args.end(),
                      {"-an", "-sn", "-dn", "-vf",
                       fmt::format("fps={:.4f},scale={}:{}", rate, width, height), "-pix_fmt",
                       "gray", "-f", "rawvideo", "-"});
  NUVRA_TRY_LET(auto out, run_for_output(command, "reference-motion"));
  // Grey output has one byte per pixel, so width times height is the frame size; widening before
  // the multiplication avoids 32-bit overflow.
  MotionFrames frames{width, height, rate,
                      split_frames(out, static_cast<std::size_t>(width) * height)};
  // Motion is a difference between neighbours, so a single frame measures nothing.
  if (frames.frames.size() < 2) return fail("too few frames to measure motion");
  return frames;
}

namespace {

// Up to 120 s the rate is 15; beyond that it falls to hold about 1800 samples, but not below 4. A
// 300 s video gets 6, a 600 s one gets 4 and thus about 2400 samples. The video's own rate, taken
// as at least 1, is the upper limit.
double motion_rate(double duration, double fps) {
  const double base = duration <= 120 ? 15.0 : std::max(1800.0 / duration, 4.0);
  return std::min(base, std::max(fps, 1.0));
}

}  // namespace

double reference_motion_rate(double duration, double fps) { return motion_rate(duration, fps); }

Result<MotionFrames> sample_reference_motion_frames(const fs::path& video, double duration,
                                                    double fps) {
  auto command = ffmpeg_base_command();
  command.args.insert(command.args.end(), {"-i", video.string()});
  return sample_gray_frames(std::move(command), motion_rate(duration, fps), 64, 36);
}

// For 1920x1080 the ratio 1.78 times 54 rounds to 96, giving 192x108. Doubling after rounding
// keeps the side even, and the limits 108 and 432 hold very long shapes to 4:1. A zero dimension
// does not divide by zero.
SequenceSize sequence_motion_size(std::uint32_t width, std::uint32_t height) {
  const double shorter = std::max<std::uint32_t>(std::min(width, height), 1);
  const double longer = std::max(width, height);
  double side = 2 * std::round(longer / shorter * 54);
  if (side < 109) side = 108;
  if (side >= 432) side = 432;
  const auto value = static_cast<std::uint32_t>(side);
  return width >= height ? SequenceSize{value, 108} : SequenceSize{108, value};
}

Result<MotionFrames> sample_frame_sequence_motion(const fs::path& folder, double frames_per_second,
                                                  std::uint32_t frame_count, std::uint32_t width,
                                                  std::uint32_t height) {
  auto command = ffmpeg_base_command();
  // -framerate and -start_number describe the image sequence and must therefore come before its
  // -i.
  command.args.insert(command.args.end(), {"-framerate", fmt::format("{:.4f}", frames_per_second),
                                           "-start_number", "0", "-i",
                                           (folder / "%06d.png").string()});
  // Rates below 1 count as 1 so the duration stays finite; 300 frames at 30 per second make 10 s,
  // sampled at 15.
  const double fps = std::max(frames_per_second, 1.0);
  const double duration = frame_count / fps;
  const auto size = sequence_motion_size(width, height);
  return sample_gray_frames(std::move(command), motion_rate(duration, fps), size.width,
                            size.height);
}

}  // namespace nuvra::commands::video_editor::reference_breakdown
