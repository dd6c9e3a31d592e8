// The native audio mix over the shared clip chains and ducking decision of the audio mix
// records.
#include "commands/video_editor/native_audio_mix.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "commands/video_editor/cache/ingest_cache.h"
#include "commands/video_editor/render_encode_options.h"
#include "commands/video_editor/render_jobs.h"
#include "commands/video_editor/render_worker_audio.h"
#include "domain/shared_helpers/video_media.h"
#include "invoke/asset_scope_grants.h"
#include "platform/override.h"
#include "utils/hash.h"
#include "utils/ids.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor {

namespace fs = std::filesystem;
namespace vr = domain::video_records;

namespace {

// Builds one ffmpeg filter graph for a timeline's sound, runs it and manages the resulting file.
// The full mix drops clips that cannot be heard, refuses missing sources, then lets the native mix
// write to a partial path that is renamed onto the cache path. The native mix checks the needed
// filters, passes the graph through the loudness step and starts ffmpeg with one input per clip.
// The preview entry reuses an earlier mix of the same request before it asks for a new one, then
// grants the file to the web view. The loudness step is looked up at run time, with this class
// standing in when none is installed.
class UnmeasuredLoudness final : public AudioMixLoudness {
 public:
  // Hands the filter back unchanged with its own output label, and a note that ends up in the
  // result so the caller can tell the mix was not measured.
  Result<AudioMixLoudnessPlan> calibrate(const std::string&, const VideoEditorAudioMixRequest&,
                                         std::string filter) const override {
    return AudioMixLoudnessPlan{std::move(filter), "[aout]",
                                "loudness not calibrated: no loudness measurement available"};
  }
};

// The fallback is static because a reference to it leaves the function.
const AudioMixLoudness& loudness() {
  static const UnmeasuredLoudness standin;
  return platform::current_or<const AudioMixLoudness>(standin);
}

// Sums the clips of one role into a single named stream. The index k counts over the whole
// request, not within the role, since it must match the labels the clip chains produced: clips
// with roles music, narration, narration give "[a1][a2]amix=inputs=2" for narration. At least one
// clip must have the role, because amix needs an input. Turning normalize off keeps amix from
// lowering each clip as the count grows, and the pad followed by the trim fixes the length.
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
  // The digest covers the serialized request, so two requests that differ in one clip or in
  // duration get separate files.
  const std::string request_digest = sha256_hex_of_bytes(to_json_text(request)).substr(0, 24);
  return cache::hashed_temp_cache_path("video-audio-mix", request.project_id) /
         fmt::format("{}.m4a", request_digest);
}

// Emits one chain per clip, then either sums them directly or ducks the music first. It expects at
// least one clip; mix_timeline_audio sends an empty list to the silent soundtrack instead.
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
    // A filter label can be consumed once, so the voice is split: one copy is heard and the other
    // drives the compressor. With mix=0.75 a quarter of the untouched music always remains, and
    // 0.25 is about -12 dB, which bounds how far the music can sink.
    filter +=
        "[voice]asplit=2[narration][control];[music][control]sidechaincompress=threshold=0.02:"
        "ratio=8:attack=15:release=300:makeup=1:mix=0.75[ducked];";
    // Music and narration labels were already consumed by their role sums, so just the remaining
    // clips go into the final mix directly.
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
  // The floor keeps the pad and trim from getting a zero length; a duration of 0 becomes 0.05 s.
  const double total = std::max(request.duration_seconds, 0.05);
  std::string joined;
  for (const auto& label : labels) joined += label;
  filter += fmt::format(
      "{}amix=inputs={}:duration=longest:dropout_transition=0:normalize=0,apad=whole_dur={:.6f},"
      "atrim=duration={:.6f},asetpts=PTS-STARTPTS[aout]",
      joined, labels.size(), total, total);
  return filter;
}

// Runs the mix for the clips exactly as given and writes straight to the path the request names.
// Dropping unheard clips, checking sources and the partial file are the work of
// mix_timeline_audio.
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
  // The ducking filters are checked separately, so an ffmpeg without them can still mix a timeline
  // that needs no ducking.
  if (ducking) {
    NUVRA_TRY(
        ensure_ffmpeg_filters(ffmpeg, {"asplit", "sidechaincompress"}, "narration music ducking"));
  }
  NUVRA_TRY_LET(AudioMixLoudnessPlan plan,
                loudness().calibrate(ffmpeg, request, native_audio_mix_filter(request)));
  platform::SpawnRequest spawn;
  spawn.program = ffmpeg;
  spawn.args = {"-y", "-nostdin", "-hide_banner", "-loglevel", "error"};
  // Input order must equal clip order, because the chain of clip k reads ffmpeg input k.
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
  // Both the exit code and the file are checked; ffmpeg's trimmed stderr becomes the reason.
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

namespace {

// A sibling of `target` that shares its extension, so that ffmpeg picks the same container.
fs::path partial_path_for(const fs::path& target) {
  // Staying in the same folder lets the later rename replace the target in one step, and the fresh
  // id keeps two mixes of the same request from writing to one file. For example, "ab.m4a" becomes
  // "ab.<id>.partial.m4a".
  return target.parent_path() /
         fmt::format("{}.{}.partial{}", target.stem().string(), new_uuid_v4(),
                     target.extension().string());
}

// The partial file is removed when the rename fails, so no stray file stays beside the cache.
Status move_into_place(const fs::path& partial, const fs::path& target) {
  std::error_code ec;
  fs::rename(partial, target, ec);
  if (!ec) return {};
  fs::remove(partial, ec);
  return fail("native audio ffmpeg mix failed: {}", ec.message());
}

// Writes a WAV of silence under the cache path with its extension changed to "wav", so the
// result's path differs from the one passed in. The clip count stays 0.
Result<NativeAudioMixResult> write_silent_soundtrack(const fs::path& cache_path, double total) {
  fs::path target = cache_path;
  target.replace_extension("wav");
  const fs::path partial = partial_path_for(target);
  const auto frames = static_cast<std::uint64_t>(std::ceil(48000.0 * total));
  // Four bytes a frame are two channels of 16-bit samples. Two seconds make 96000 frames and
  // 384000 bytes.
  const std::uint64_t bytes = frames * 4;
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    Status header = write_wav_header(out, bytes, 48000, 2);
    // Closing flushes the header before the file is resized by path, and a failed flush shows up
    // in the stream state.
    out.close();
    std::error_code ec;
    // Growing the file past its 44-byte header fills the rest with zeros, which is silence in
    // 16-bit PCM, so no samples need to be written.
    if (header && out) fs::resize_file(partial, 44 + bytes, ec);
    if (!header || !out || ec) {
      fs::remove(partial, ec);
      return fail("video_render_audio_silence_failed: {}",
                  !header ? header.error().text()
                          : ec ? ec.message() : std::string("write failed"));
    }
  }
  std::error_code ec;
  fs::rename(partial, target, ec);
  if (ec) {
    // A second error code keeps the rename's own error for the message below.
    std::error_code ignored;
    fs::remove(partial, ignored);
    return fail("video_render_audio_silence_failed: {}", ec.message());
  }
  NativeAudioMixResult result;
  result.output_path = target.string();
  result.duration_seconds = total;
  result.notes = {"nothing on the timeline is audible; wrote a silent soundtrack"};
  return result;
}

}  // namespace

Result<NativeAudioMixResult> mix_timeline_audio(const VideoEditorAudioMixRequest& request) {
  // Taken from the request as it came, before clips are dropped, so mix_preview_audio finds the
  // file under the path it computes from the same request.
  const fs::path target = audio_mix_cache_path(request);
  VideoEditorAudioMixRequest kept = request;
  kept.clips.clear();
  std::string missing;
  for (const auto& clip : request.clips) {
    // This test comes before the one for existence, so a muted clip whose file is gone does not
    // fail the mix. The finite check also drops NaN durations, which would pass the comparison.
    if (clip.muted || !std::isfinite(clip.duration_seconds) || clip.duration_seconds <= 0.001) {
      continue;
    }
    std::error_code ec;
    if (!fs::exists(fs::path(clip.path), ec)) {
      // Paths are collected rather than returned at the first one, so the error names each missing
      // source.
      if (!missing.empty()) missing += ", ";
      missing += clip.path;
      continue;
    }
    kept.clips.push_back(clip);
  }
  if (!missing.empty()) return fail("video_render_audio_source_missing: {}", missing);
  const fs::path ffprobe =
      domain::shared_helpers::media_tool_path("NUVRA_VIDEO_FFPROBE", "ffprobe");
  // A source that has no sound (a silent clip, a still) is left out rather than failing the
  // mix; a source ffprobe cannot read stays in and fails in ffmpeg with its own words.
  std::erase_if(kept.clips, [&](const auto& clip) {
    Result<double> probed = probe_audio_duration(ffprobe, fs::path(clip.path));
    return !probed && probed.error().text() == "video_render_audio_stream_missing";
  });
  const double total = std::max(request.duration_seconds, 0.05);
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) return fail("create audio mix dir failed: {}", ec.message());
  if (kept.clips.empty()) return write_silent_soundtrack(target, total);
  const fs::path partial = partial_path_for(target);
  // Setting the output path makes audio_mix_cache_path return the partial file inside the native
  // mix, so ffmpeg writes there.
  kept.output_path = partial.string();
  const std::string ffmpeg =
      domain::shared_helpers::media_tool_path("NUVRA_VIDEO_FFMPEG", "ffmpeg");
  Result<NativeAudioMixResult> mixed = mix_timeline_audio_native(kept, ffmpeg);
  if (!mixed) {
    fs::remove(partial, ec);
    return mixed;
  }
  NUVRA_TRY(move_into_place(partial, target));
  // The native result still names the partial file, which no longer exists after the rename, and
  // the unclamped duration. Both are corrected here.
  mixed->output_path = target.string();
  mixed->duration_seconds = total;
  return mixed;
}

Result<NativeAudioMixResult> mix_preview_audio(VideoEditorAudioMixRequest request) {
  // Must come before the path is computed, since an output path would otherwise win over the cache
  // path.
  request.output_path.reset();
  const fs::path cache = audio_mix_cache_path(request);
  NativeAudioMixResult result;
  std::error_code ec;
  // The error code is tested last because a failing file_size returns the largest value, which
  // would pass the size test.
  if (fs::is_regular_file(cache, ec) && fs::file_size(cache, ec) > 0 && !ec) {
    result.output_path = cache.string();
    result.duration_seconds = request.duration_seconds;
    result.clip_count = request.clips.size();
    result.notes = {"preview soundtrack reused from the mix cache"};
  } else {
    NUVRA_TRY_ASSIGN(result, mix_timeline_audio(request));
  }
  // The grant is made for the resolved path, without symlinks or relative parts. If resolving or
  // granting fails the call fails even though the soundtrack exists, as the web view could not
  // load it.
  const fs::path canonical = fs::canonical(fs::path(result.output_path), ec);
  if (ec || !invoke::grant_asset_file(canonical)) {
    return fail(std::string("video_audio_preview_scope_failed"));
  }
  return result;
}

}  // namespace nuvra::commands::video_editor
