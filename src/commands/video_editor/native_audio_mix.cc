// The native audio mix over the shared clip chains and ducking decision of the audio mix
// records.
#include "commands/video_editor/native_audio_mix.h"

#include <algorithm>

#include <fmt/format.h>

#include "commands/video_editor/render_encode_options.h"
#include "commands/video_editor/render_jobs.h"
#include "platform/override.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor {

namespace fs = std::filesystem;
namespace vr = domain::video_records;

namespace {

class UnmeasuredLoudness final : public AudioMixLoudness {
 public:
  Result<AudioMixLoudnessPlan> calibrate(const std::string&, const VideoEditorAudioMixRequest&,
                                         std::string filter) const override {
    return AudioMixLoudnessPlan{std::move(filter), "[aout]",
                                "loudness not calibrated: no loudness measurement available"};
  }
};

const AudioMixLoudness& loudness() {
  static const UnmeasuredLoudness standin;
  return platform::current_or<const AudioMixLoudness>(standin);
}

std::string role_sum(const VideoEditorAudioMixRequest& request, std::string_view role,
                     std::string_view name) {
  std::string labels;
  std::size_t count = 0;
  for (std::size_t k = 0; k < request.clips.size(); ++k) {
    if (request.clips[k].audio_role && *request.clips[k].audio_role == role) {
      labels += fmt::format("[a{}]", k);
      ++count;
    }
  }
  return fmt::format(
      "{}amix=inputs={}:duration=longest:normalize=0,apad=whole_dur={:.6f},"
      "atrim=duration={:.6f}[{}];",
      labels, count, request.duration_seconds, request.duration_seconds, name);
}

}  // namespace

fs::path audio_mix_cache_path(const VideoEditorAudioMixRequest& request) {
  if (request.output_path) return fs::path(*request.output_path);
  const std::string request_digest = sha256_hex_of_bytes(to_json_text(request)).substr(0, 24);
  const std::string project_digest = sha256_hex_of_bytes(trim(request.project_id)).substr(0, 24);
  return storage_plane::temp_dir() / "video-audio-mix" / project_digest /
         fmt::format("{}.m4a", request_digest);
}

std::string native_audio_mix_filter(const VideoEditorAudioMixRequest& request) {
  const bool ducking = vr::has_music_and_narration(request);
  std::string filter;
  for (std::size_t k = 0; k < request.clips.size(); ++k) {
    filter += vr::audio_clip_filter_chain(request.clips[k], k);
    filter += ";";
  }
  std::vector<std::string> labels;
  if (ducking) {
    filter += role_sum(request, "music", "music");
    filter += role_sum(request, "narration", "voice");
    filter +=
        "[voice]asplit=2[narration][control];[music][control]sidechaincompress=threshold=0.02:"
        "ratio=8:attack=15:release=300:makeup=1:mix=0.75[ducked];";
    for (std::size_t k = 0; k < request.clips.size(); ++k) {
      const auto& role = request.clips[k].audio_role;
      if (!role || (*role != "music" && *role != "narration"))
        labels.push_back(fmt::format("[a{}]", k));
    }
    labels.push_back("[narration]");
    labels.push_back("[ducked]");
  } else {
    for (std::size_t k = 0; k < request.clips.size(); ++k)
      labels.push_back(fmt::format("[a{}]", k));
  }
  const double total = std::max(request.duration_seconds, 0.05);
  std::string joined;
  for (const auto& label : labels) joined += label;
  filter += fmt::format(
      "{}amix=inputs={}:duration=longest:dropout_transition=0:normalize=0,apad=whole_dur={:.6f},"
      "atrim=duration={:.6f},asetpts=PTS-STARTPTS[aout]",
      joined, labels.size(), total, total);
  return filter;
}

Result<NativeAudioMixResult> mix_timeline_audio_native(const VideoEditorAudioMixRequest& request,
                                                       const std::string& ffmpeg) {
  const fs::path output = audio_mix_cache_path(request);
  std::error_code ec;
  if (output.has_parent_path()) fs::create_directories(output.parent_path(), ec);
  if (ec) return fail("create audio mix dir failed: {}", ec.message());
  NUVRA_TRY(ensure_ffmpeg_filters(
      ffmpeg, {"atrim", "asetpts", "aformat", "volume", "afade", "adelay", "apad", "amix"},
      "native audio mix"));
  const bool ducking = vr::has_music_and_narration(request);
  if (ducking) {
    NUVRA_TRY(
        ensure_ffmpeg_filters(ffmpeg, {"asplit", "sidechaincompress"}, "narration music ducking"));
  }
  NUVRA_TRY_LET(AudioMixLoudnessPlan plan,
                loudness().calibrate(ffmpeg, request, native_audio_mix_filter(request)));
  platform::SpawnRequest spawn;
  spawn.program = ffmpeg;
  spawn.args = {"-y", "-nostdin", "-hide_banner", "-loglevel", "error"};
  for (const auto& clip : request.clips) {
    spawn.args.push_back("-i");
    spawn.args.push_back(clip.path);
  }
  spawn.args.insert(spawn.args.end(),
                    {"-filter_complex", plan.filter, "-map", plan.label, "-vn", "-c:a", "aac",
                     "-b:a", "192k", "-ar", std::to_string(request.sample_rate.value_or(48000)),
                     "-ac", std::to_string(request.channels.value_or(2)), output.string()});
  NUVRA_TRY_LET(auto run, run_render_stage_process(std::move(spawn), "mix-timeline-audio",
                                                   std::nullopt, std::nullopt));
  if (run.exit_code != 0 || !fs::exists(output, ec)) {
    return fail("native audio ffmpeg mix failed: {}", trim(run.err));
  }
  NativeAudioMixResult result;
  result.output_path = output.string();
  result.notes = {"native audio mix rendered with ffmpeg", plan.note};
  if (ducking) {
    result.notes.push_back(
        "music ducked under narration: sidechain threshold=0.02 ratio=8 attack=15ms "
        "release=300ms mix=0.75 (maximum attenuation 12dB)");
  }
  result.duration_seconds = request.duration_seconds;
  result.clip_count = request.clips.size();
  return result;
}

}  // namespace nuvra::commands::video_editor
