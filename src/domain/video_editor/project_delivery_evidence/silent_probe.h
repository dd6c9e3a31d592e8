// The silent candidate probe: the rendered output's audio must be digital silence and its
// picture must match the accepted derivative frame for frame, measured by the render
// sidecar's ffmpeg in a probe folder of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

inline constexpr std::uintmax_t kProbePcmLimit = 25'165'824;

// video runtime / "render-sidecar" / "bin" / "ffmpeg.exe", else one folder up; regular files only.
std::optional<std::filesystem::path> locate_probe_ffmpeg();

struct ProbeOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
};
Result<ProbeOutput> run_probe_ffmpeg(const std::filesystem::path& ffmpeg,
                                     const std::vector<std::string>& arguments);

// The measurements, or the first failed judgement.
Result<boost::json::value> judge_silent_candidate_probe(const std::optional<std::string>& pcm,
                                                        std::string_view ffmpeg_stderr,
                                                        std::uint64_t expected_frames);

Result<boost::json::value> probe_silent_candidate(const std::filesystem::path& reference,
                                                  const std::filesystem::path& output,
                                                  std::uint64_t expected_frames,
                                                  std::uint32_t audio_streams);

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
