// The native audio mix: its filter text with and without ducking, the cache path, and real
// ffmpeg runs that mix tones into one AAC file of the asked length.
#include "commands/video_editor/native_audio_mix.h"

#include <gtest/gtest.h>

#include "commands/video_editor/render_test_media.h"
#include "platform/override.h"
#include "platform/process.h"
#include "testing/test_environment.h"
#include "utils/text.h"

namespace nuvra::commands::video_editor {
namespace {

namespace fs = std::filesystem;
using domain::video_records::VideoEditorAudioMixClip;

// Checks the audio mix on two levels: as filter text and cache paths, which need no tools, and as
// real ffmpeg runs over generated tones. This helper builds the clips for both, with the path
// doubling as clip id. The text tests look for the exact labels and lengths that join one filter
// to the next, while the run test measures the finished file with ffprobe and then breaks one
// source to see the error. The run test installs its own loudness step first, so its notes and
// length depend on the mix alone.
VideoEditorAudioMixClip clip(std::optional<std::string> role, std::string path, double start,
                             double duration, bool muted = false) {
  VideoEditorAudioMixClip c;
  c.audio_role = std::move(role);
  // Copied before the path is moved from on the next line; the other order would leave the id with
  // a moved-from string.
  c.clip_id = path;
  c.path = std::move(path);
  c.timeline_start_seconds = start;
  c.duration_seconds = duration;
  c.muted = muted;
  return c;
}

class NativeAudioMixTest : public nuvra::testing::TestEnvironment {};

TEST_F(NativeAudioMixTest, FilterSumsEveryClipAndDucksMusicOnlyUnderAudibleNarration) {
  VideoEditorAudioMixRequest request;
  request.project_id = "p";
  request.duration_seconds = 0;
  // The narration is muted, so it must not trigger ducking, yet the filter builder still sums it.
  // Dropping muted clips is left to mix_timeline_audio.
  request.clips = {clip("music", "m.m4a", 0, 2), clip("narration", "n.m4a", 1.5, 1, true)};
  std::string filter = native_audio_mix_filter(request);
  EXPECT_NE(filter.find("[1:a]atrim=start=0.000000:duration=1.000000"), std::string::npos);
  // A start of 1.5 s becomes 1500 ms, given once for each of the two channels.
  EXPECT_NE(filter.find("adelay=1500|1500"), std::string::npos);
  EXPECT_EQ(filter.find("sidechaincompress"), std::string::npos);
  // The request's duration of 0 shows up as the 0.05 s floor in both the pad and the trim.
  EXPECT_TRUE(filter.ends_with(
      "[a0][a1]amix=inputs=2:duration=longest:dropout_transition=0:normalize=0,"
      "apad=whole_dur=0.050000,atrim=duration=0.050000,asetpts=PTS-STARTPTS[aout]"))
      << filter;

  // A second, audible narration clip: both narration clips are summed into the voice.
  request.duration_seconds = 3;
  // The indexes are now 0 for music, 1 for muted narration, 2 for audible narration and, after the
  // next line, 3 for a clip without a role. The labels expected below follow from these.
  request.clips.push_back(clip("narration", "n2.m4a", 0, 1));
  request.clips.push_back(clip(std::nullopt, "fx.m4a", 0, 1));
  filter = native_audio_mix_filter(request);
  EXPECT_NE(
      filter.find("[a1][a2]amix=inputs=2:duration=longest:normalize=0,apad=whole_dur=3.000000,"
                  "atrim=duration=3.000000[voice];"),
      std::string::npos)
      << filter;
  // Even a single music clip goes through a sum of one input, so the compressor always finds the
  // label "music".
  EXPECT_NE(filter.find("[a0]amix=inputs=1:duration=longest:normalize=0,"), std::string::npos);
  EXPECT_NE(filter.find("[voice]asplit=2[narration][control];[music][control]sidechaincompress="),
            std::string::npos);
  // The last sum has three inputs although there are four clips: the clip without a role, the
  // voice and the ducked music. Clips 0 to 2 must not appear again, as their labels are used up.
  EXPECT_NE(filter.find("[a3][narration][ducked]amix=inputs=3:"), std::string::npos) << filter;
}

TEST_F(NativeAudioMixTest, CachePathNamesOneFilePerRequestUnlessAnOutputIsGiven) {
  VideoEditorAudioMixRequest a;
  a.project_id = " p ";
  a.duration_seconds = 1;
  VideoEditorAudioMixRequest b = a;
  b.duration_seconds = 2;
  const fs::path pa = audio_mix_cache_path(a);
  EXPECT_EQ(pa, audio_mix_cache_path(a));
  EXPECT_NE(pa, audio_mix_cache_path(b));
  // Both requests share a project, so their files share a folder and differ in name only.
  EXPECT_EQ(pa.parent_path(), audio_mix_cache_path(b).parent_path());
  // 24 hex digits of the digest plus the four characters of ".m4a".
  EXPECT_EQ(pa.filename().string().size(), 24u + 4u);
  EXPECT_EQ(pa.parent_path().parent_path().filename(), "video-audio-mix");
  a.output_path = "/x/y.m4a";
  EXPECT_EQ(audio_mix_cache_path(a), fs::path("/x/y.m4a"));
}

// Returns -1 when ffprobe fails, which no expected length comes near, so the comparison in the
// test fails instead of crashing.
double probed_duration(const fs::path& file) {
  platform::SpawnRequest probe;
  probe.program = "ffprobe";
  // The csv form without section names prints the bare number, which is what stod needs after
  // trimming.
  probe.args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()};
  auto run = platform::run_captured(probe, std::chrono::seconds(30));
  if (!run || !run->status.success()) return -1;
  return std::stod(std::string(trim(run->out)));
}

// The mix as it stands, whatever loudness calibration another test of this program installed
// for the whole process.
class UncalibratedLoudness final : public AudioMixLoudness {
 public:
  Result<AudioMixLoudnessPlan> calibrate(const std::string&, const VideoEditorAudioMixRequest&,
                                         std::string filter) const override {
    return AudioMixLoudnessPlan{std::move(filter), "[aout]", "not calibrated"};
  }
};

TEST_F(NativeAudioMixTest, RealFfmpegMixesMusicUnderNarrationToTheAskedLength) {
  static const UncalibratedLoudness uncalibrated;
  // The override lasts for this test's scope and refers to a static object, so the reference
  // cannot dangle.
  const platform::ScopedOverride<const AudioMixLoudness> mix_only(uncalibrated);
  const fs::path music = temp_path() / "music.m4a";
  const fs::path voice = temp_path() / "voice.m4a";
  ASSERT_TRUE(testing::run_ffmpeg(
      {"-f", "lavfi", "-i", "sine=frequency=220:duration=3", "-c:a", "aac", music.string()}));
  ASSERT_TRUE(testing::run_ffmpeg(
      {"-f", "lavfi", "-i", "sine=frequency=660:duration=1", "-c:a", "aac", voice.string()}));
  VideoEditorAudioMixRequest request;
  request.project_id = "p";
  // Shorter than the 3 s music clip, so the measured length shows that the final trim works and
  // the longest input does not decide.
  request.duration_seconds = 2.5;
  request.clips = {clip("music", music.string(), 0, 3), clip("narration", voice.string(), 0.5, 1)};
  auto mixed = mix_timeline_audio_native(request, "ffmpeg");
  ASSERT_TRUE(mixed) << mixed.error().text();
  EXPECT_EQ(mixed->output_path, audio_mix_cache_path(request).string());
  EXPECT_EQ(mixed->clip_count, 2u);
  // One note for the render, one from the loudness step and one for ducking. The count is asserted
  // because the next line reads index 2.
  ASSERT_EQ(mixed->notes.size(), 3u);
  EXPECT_TRUE(mixed->notes[2].starts_with("music ducked under narration"));
  // The tolerance leaves room for AAC, which stores whole frames of 1024 samples, about 21 ms at
  // 48 kHz.
  EXPECT_NEAR(probed_duration(mixed->output_path), 2.5, 0.1);

  // The native mix does not check its sources, so the missing file reaches ffmpeg and the error
  // carries ffmpeg's own prefix. The changed path also changes the digest, so the earlier output
  // cannot be mistaken for this one.
  request.clips[1].path = (temp_path() / "missing.m4a").string();
  auto failed = mix_timeline_audio_native(request, "ffmpeg");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("native audio ffmpeg mix failed: "))
      << failed.error().text();
}

}  // namespace
}  // namespace nuvra::commands::video_editor
