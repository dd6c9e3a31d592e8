// The sound of a whole timeline in one ffmpeg run: every clip trimmed, levelled, faded, delayed
// and padded, music ducked under narration, the sum brought to the target loudness.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "domain/video_records/audio_mix.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor {

using domain::video_records::VideoEditorAudioMixRequest;

struct NativeAudioMixResult {
  std::string output_path;
  std::vector<std::string> notes;
  double duration_seconds = 0;
  std::size_t clip_count = 0;
};

// The request's "outputPath", else "video-audio-mix/<project digest>/<request digest>.m4a" in
// the data temp folder, so one request always names one file.
std::filesystem::path audio_mix_cache_path(const VideoEditorAudioMixRequest& request);

// What the loudness step hands back: the filter text to run, the label to map, its note.
struct AudioMixLoudnessPlan {
  std::string filter;
  std::string label;
  std::string note;
};
// The loudness step over a mix filter whose output label is "[aout]". Its owner installs the
// measuring one with platform::ScopedOverride; without it the mix runs unmeasured and says so.
class AudioMixLoudness {
 public:
  virtual ~AudioMixLoudness() = default;
  virtual Result<AudioMixLoudnessPlan> calibrate(const std::string& ffmpeg,
                                                 const VideoEditorAudioMixRequest& request,
                                                 std::string filter) const = 0;
};

// The whole filter text up to the "[aout]" label.
std::string native_audio_mix_filter(const VideoEditorAudioMixRequest& request);
Result<NativeAudioMixResult> mix_timeline_audio_native(const VideoEditorAudioMixRequest& request,
                                                       const std::string& ffmpeg);

// The timeline's soundtrack: muted and zero-length clips dropped, a missing source refused
// ("video_render_audio_source_missing: {paths}"), sources without an audio stream left out,
// and a silent 48 kHz stereo WAV beside the cache path when nothing is left to hear. The file
// appears at its path whole or not at all, so a reader never takes a torn mix for a finished
// one.
Result<NativeAudioMixResult> mix_timeline_audio(const VideoEditorAudioMixRequest& request);

// The preview player's soundtrack: always the mix cache (any output path is dropped), reused
// when a non-empty file is there, and granted to the web view's asset scope.
Result<NativeAudioMixResult> mix_preview_audio(VideoEditorAudioMixRequest request);

}  // namespace nuvra::commands::video_editor
