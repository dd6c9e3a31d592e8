// Loudness calibration of a timeline mix with ffmpeg's loudnorm and a true-peak limiter.
#include "commands/video_editor/audio_mix_ffmpeg/loudness.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/video_editor/render_encode_options.h"
#include "commands/video_editor/render_jobs.h"
#include "platform/override.h"
#include "utils/installed_hooks.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor::audio_mix_ffmpeg {

namespace {

// Brings a timeline mix to the target loudness by measuring, correcting and measuring again.
// calibrate_timeline_loudness runs the plain mix once through loudnorm, derives a gain from the
// reading, then probes the gained and limited mix until a reading is close enough or the passes
// run out. Each reading is a full ffmpeg run whose audio is discarded; only the JSON report on
// standard error is used. An empty measurement means silence and is no error: the mix then comes
// back untouched. The installed hook feeds the clip paths of a mix request into the same routine.
constexpr std::string_view kMeasureFilter = "loudnorm=I=-14:TP=-1.5:LRA=11:print_format=json";
// -3 dBFS in linear scale, 10^(-3/20).
constexpr double kLimiterCeiling = 0.7079457843841379;
// A probe this close to the target ends the loop early.
constexpr double kAcceptWindow = 0.25;
// Wider limit for the last pass only: -14.50 LUFS still passes there, -14.80 fails.
constexpr double kFinalTolerance = 0.75;

// The whole string has to be one number: "-20 LUFS" leaves text behind and is refused. "inf" does
// parse, so the finite check is what rejects it.
std::optional<double> bounded_decimal(const boost::json::value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const std::string_view text = value->get_string();
  double number = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, number);
  if (ec != std::errc() || ptr != end || !std::isfinite(number) || std::fabs(number) > 1000) {
    return std::nullopt;
  }
  return number;
}

// The mix must end in [aout], which this chain takes up. The limiter works at 192 kHz so that it
// sees peaks between the 48 kHz samples, and level=false keeps it from raising the output again.
// The end stays unlabelled so that a caller can append either loudnorm or an output label.
std::string calibration_graph(std::string_view mix, double gain) {
  return fmt::format(
      "{};[aout]volume={:.3f}dB,aresample=192000,alimiter=limit={:.5f}:level=false:latency=true:"
      "attack=5:release=50,aresample=48000",
      mix, gain, kLimiterCeiling);
}

}  // namespace

Result<std::optional<LoudnessMeasurement>> parse_loudness_measurement(std::string_view text) {
  const auto open = text.rfind('{');
  if (open == std::string_view::npos) return fail("video_audio_loudness_measurement_missing");
  const auto close = text.find('}', open);
  if (close == std::string_view::npos) return fail("video_audio_loudness_measurement_invalid");
  auto block = json::parse(text.substr(open, close - open + 1));
  if (!block || !block->is_object()) return fail("video_audio_loudness_measurement_invalid");
  const auto& object = block->get_object();
  const auto* input_i = object.if_contains("input_i");
  // Has to come before bounded_decimal, which would turn "-inf" into an error instead of an empty
  // success.
  if (input_i && input_i->is_string() && input_i->get_string() == "-inf") {
    return std::optional<LoudnessMeasurement>();
  }
  auto integrated = bounded_decimal(input_i);
  if (!integrated) return fail("video_audio_loudness_measurement_invalid");
  auto true_peak = bounded_decimal(object.if_contains("input_tp"));
  if (!true_peak) return fail("video_audio_loudness_measurement_invalid");
  return std::optional<LoudnessMeasurement>(LoudnessMeasurement{*integrated, *true_peak});
}

Result<std::optional<LoudnessMeasurement>> measure_timeline_loudness(
    const std::string& ffmpeg, const std::vector<std::string>& inputs, std::string_view graph,
    std::string_view stage) {
  platform::SpawnRequest request;
  request.program = ffmpeg;
  // loudnorm prints its report at info level; a quieter setting would leave nothing to parse.
  request.args = {"-nostdin", "-hide_banner", "-loglevel", "info"};
  // Input order fixes the indices, such as [0:a] and [1:a], that the graph refers to.
  for (const auto& input : inputs) {
    request.args.push_back("-i");
    request.args.push_back(input);
  }
  request.args.insert(request.args.end(),
                      {"-filter_complex", fmt::format("{},{}[measured]", graph, kMeasureFilter),
                       "-map", "[measured]", "-vn", "-f", "null", "-"});
  NUVRA_TRY_LET(auto run,
                run_render_stage_process(std::move(request), stage, std::nullopt, std::nullopt));
  const std::string err = utf8_lossy(run.err);
  if (run.exit_code != 0) {
    return fail("video_audio_loudness_analysis_failed: " + std::string(trim(err)));
  }
  return parse_loudness_measurement(err);
}

Result<AudioMixLoudnessPlan> calibrate_timeline_loudness(const std::string& ffmpeg,
                                                         const std::vector<std::string>& inputs,
                                                         std::string mix) {
  NUVRA_TRY(ensure_ffmpeg_filters(ffmpeg, {"anull", "aresample", "loudnorm", "alimiter"},
                                  "timeline audio loudness"));
  // anull changes nothing; it gives [aout] an unlabelled chain to which loudnorm can be joined
  // with a comma.
  NUVRA_TRY_LET(auto first, measure_timeline_loudness(ffmpeg, inputs, mix + ";[aout]anull",
                                                      "measure-timeline-loudness"));
  if (!first) {
    return AudioMixLoudnessPlan{
        std::move(mix), "[aout]",
        "integrated loudness is unmeasurable (silence or very short audio); signal preserved"};
  }
  const double input = first->integrated;
  // An input of -20 LUFS starts at +6 dB. The 60 dB bound applies only to later steps.
  double gain = kTargetLoudnessLufs - input;
  std::optional<std::pair<double, double>> previous;  // gain, loudness
  for (int pass = 1;; ++pass) {
    const std::string graph = calibration_graph(mix, gain);
    NUVRA_TRY_LET(auto measured,
                  measure_timeline_loudness(ffmpeg, inputs, graph, "calibrate-timeline-loudness"));
    // The plain mix was measurable, so silence at this point is an error.
    if (!measured) return fail("video_audio_loudness_measurement_invalid");
    const double loudness = measured->integrated;
    const double error = kTargetLoudnessLufs - loudness;
    if (std::fabs(error) <= kAcceptWindow || pass == kMaxCalibrationPasses) {
      if (std::fabs(error) > kFinalTolerance) {
        return fail("video_audio_loudness_calibration_out_of_range: {:.2f} LUFS", loudness);
      }
      return AudioMixLoudnessPlan{
          graph + "[normalized]", "[normalized]",
          fmt::format("loudness: input {:.2f} LUFS; gain {:.2f} dB with a -3 dBFS limiter; {} "
                      "probes, {:.2f} LUFS / {:.2f} dBTP before encoding",
                      input, gain, pass, loudness, measured->true_peak)};
    }
    double slope = 1;
    // Two passes at the same gain, as when both sit at the 60 dB bound, would divide by zero; the
    // slope then stays 1.
    if (previous && std::fabs(gain - previous->first) > 0.000001) {
      slope = std::clamp((loudness - previous->second) / (gain - previous->first), 0.1, 1.5);
    }
    previous = std::pair{gain, loudness};
    // Gains 6 and 7 measured at -15 and -12 give slope 3, held to 1.5; the error of -2 then moves
    // the gain to 5.667. The lower bound of 0.1 keeps the step in the direction of the error and
    // at most ten times its size.
    gain = std::clamp(gain + error / slope, -60.0, 60.0);
  }
}

namespace {

class CalibratedLoudness final : public AudioMixLoudness {
 public:
  Result<AudioMixLoudnessPlan> calibrate(const std::string& ffmpeg,
                                         const VideoEditorAudioMixRequest& request,
                                         std::string filter) const override {
    std::vector<std::string> inputs;
    // Clip order has to match the input indices used in the filter.
    for (const auto& clip : request.clips) inputs.push_back(clip.path);
    return calibrate_timeline_loudness(ffmpeg, inputs, std::move(filter));
  }
};

}  // namespace

void install_timeline_loudness_calibration() {
  // Static, and declared before the override that refers to it, so it is destroyed after it. A
  // second call installs nothing new.
  static const CalibratedLoudness calibrated;
  static const platform::ScopedOverride<const AudioMixLoudness> installed(calibrated);
  note_hook_installed("timeline_loudness_calibration");
}

}  // namespace nuvra::commands::video_editor::audio_mix_ffmpeg
