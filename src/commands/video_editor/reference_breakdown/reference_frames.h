// The small media layer of the reference breakdown: ffmpeg asked for small frames read back
// from its standard output, one still image written to a file, and grey frame samplers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor::reference_breakdown {

namespace fs = std::filesystem;

// A finished tool run: its exit and both captured streams.
struct StageRun {
  platform::ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the command to its end outside any ingest job; the error is the system's text for a
// process that cannot be started or waited for.
Result<StageRun> run_ingest_stage_process(const platform::SpawnRequest& command,
                                          std::string_view stage);

// The process's standard error as UTF-8 (bad sequences replaced), trimmed.
std::string trimmed_error_output(const StageRun& run);

// ffmpeg (`NUVRA_VIDEO_FFMPEG`, else "ffmpeg") with "-hide_banner -nostdin -v error".
platform::SpawnRequest ffmpeg_base_command();

// `count` frames from `start` seconds through `filter` as raw `pixel_format` bytes; near the
// end of the video fewer frames than asked may come back.
Result<std::string> read_raw_video_frames(const fs::path& video, double start, std::uint32_t count,
                                          std::string_view filter, std::string_view pixel_format,
                                          std::string_view stage);

// One JPEG still at `time`, the longer side at most 640 pixels.
Status extract_reference_frame(const fs::path& video, double time, const fs::path& output);

struct MotionFrames {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double rate = 0;
  std::vector<std::vector<std::uint8_t>> frames;  // width * height grey bytes each
};

// Cuts raw grey output into complete frames; a trailing partial frame is dropped.
std::vector<std::vector<std::uint8_t>> split_frames(std::string_view bytes, std::size_t frame_size);

// `command` already names its input; it is sampled at `rate` into width x height grey frames.
Result<MotionFrames> sample_gray_frames(platform::SpawnRequest command, double rate,
                                        std::uint32_t width, std::uint32_t height);

// The sampling rate for a video of `duration` seconds whose own rate is `fps`.
double reference_motion_rate(double duration, double fps);

// The whole video at 64 x 36 grey.
Result<MotionFrames> sample_reference_motion_frames(const fs::path& video, double duration,
                                                    double fps);

struct SequenceSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// The sampled size of a frame sequence: the shorter side 108, the longer one in proportion.
SequenceSize sequence_motion_size(std::uint32_t width, std::uint32_t height);

// A folder of "%06d.png" frames numbered from 0.
Result<MotionFrames> sample_frame_sequence_motion(const fs::path& folder, double frames_per_second,
                                                  std::uint32_t frame_count, std::uint32_t width,
                                                  std::uint32_t height);

}  // namespace nuvra::commands::video_editor::reference_breakdown
