// The loudness of a timeline mix before encoding: -14 LUFS integrated, the true peak held by a
// -3 dBFS limiter. The mix is measured with ffmpeg's loudnorm, a gain derived, and the gained,
// limited mix measured again until it lands within 0.25 LU or five passes are spent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/video_editor/native_audio_mix.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor::audio_mix_ffmpeg {

inline constexpr double kTargetLoudnessLufs = -14.0;
inline constexpr int kMaxCalibrationPasses = 5;

struct LoudnessMeasurement {
  double integrated = 0;  // LUFS
  double true_peak = 0;   // dBTP
};

// One ffmpeg run of `graph` (ending in an unlabelled audio chain) through loudnorm; none when
// the integrated loudness is "-inf" (silence or very short audio). Errors: the runner's text,
// "video_audio_loudness_analysis_failed: <stderr>", "video_audio_loudness_measurement_missing",
// "video_audio_loudness_measurement_invalid".
Result<std::optional<LoudnessMeasurement>> measure_timeline_loudness(
    const std::string& ffmpeg, const std::vector<std::string>& inputs, std::string_view graph,
    std::string_view stage);

// The loudnorm block of ffmpeg's standard error: the text from its last "{" to the first "}"
// after it.
Result<std::optional<LoudnessMeasurement>> parse_loudness_measurement(std::string_view stderr_text);

// `mix` ends in "[aout]". Answers the graph to encode with, its output label ("[normalized]",
// or "[aout]" with the mix unchanged when it is unmeasurable) and a note for the render log.
Result<AudioMixLoudnessPlan> calibrate_timeline_loudness(const std::string& ffmpeg,
                                                         const std::vector<std::string>& inputs,
                                                         std::string mix);

// From here on the native audio mix calibrates its loudness with the step above.
void install_timeline_loudness_calibration();

}  // namespace nuvra::commands::video_editor::audio_mix_ffmpeg
