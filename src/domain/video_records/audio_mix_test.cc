// One mix input's filter chain for plain, clamped and faded clips, and the ducking decision
// over audible and inaudible music and narration.
#include "domain/video_records/audio_mix.h"

#include <limits>

#include <gtest/gtest.h>

namespace nuvra::domain::video_records {
namespace {

// Pins the exact filter string built for one mix input and the rule that decides whether narration
// ducks the music, then the JSON form of the clip and request records. The chain and ducking tests
// build clips through one helper that takes role, timeline start, source start and duration and
// adds a fixed id and path; volume, mute and fades keep their defaults until a test changes them.
// Chains are compared as whole strings, so filter order, number format and labels are all fixed.
// The record tests go through the JSON text functions instead.
VideoEditorAudioMixClip clip(std::optional<std::string> role, double start, double source,
                             double duration) {
  VideoEditorAudioMixClip c;
  c.audio_role = std::move(role);
  c.clip_id = "c";
  c.path = "/m.wav";
  c.timeline_start_seconds = start;
  c.source_start_seconds = source;
  c.duration_seconds = duration;
  return c;
}

TEST(AudioClipFilterChainTest, FiltersInOrderWithSixDecimals) {
  struct Case {
    VideoEditorAudioMixClip clip;
    std::size_t n;
    std::string chain;
  };
  // A start of 1.5 s becomes a delay of 1500 ms, given once for each stereo channel, and the
  // padding reaches 1.5 + 2 = 3.5 s. With no volume set the gain is 1.
  VideoEditorAudioMixClip plain = clip("music", 1.5, 0.25, 2);
  // The source start of -3 comes out as 0, the duration of 0 as 0.001 and the delay as 0 ms. The
  // padding uses the unclamped numbers: -0.5 + 0 = -0.5.
  VideoEditorAudioMixClip clamped = clip(std::nullopt, -0.5, -3, 0);
  // Comes out as 2, the upper bound; the -0.5 of the faded clip below comes out as 0, the lower
  // one.
  clamped.volume = 7;
  clamped.fade_in_seconds = -1;
  clamped.fade_out_seconds = 0.001;  // not above 0.001: no fade
  // 0.0125 s is 12.5 ms, which rounds to a delay of 13, while the padding keeps the exact 0.0125 +
  // 1 = 1.0125 s.
  VideoEditorAudioMixClip faded = clip("narration", 0.0125, 0, 1);
  faded.volume = -0.5;
  faded.fade_in_seconds = 0.5;
  faded.fade_out_seconds = 1.5;  // longer than the clip: starts at 0
  VideoEditorAudioMixClip half = clip("x", 0.0005, 0, 1);  // 0.5 ms rounds away from zero
  for (const Case& c : std::vector<Case>{
           {plain, 0,
            "[0:a]atrim=start=0.250000:duration=2.000000,asetpts=PTS-STARTPTS,"
            "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo,"
            "volume=1.000000,adelay=1500|1500,apad=whole_dur=3.500000[a0]"},
           {clamped, 3,
            "[3:a]atrim=start=0.000000:duration=0.001000,asetpts=PTS-STARTPTS,"
            "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo,"
            "volume=2.000000,adelay=0|0,apad=whole_dur=-0.500000[a3]"},
           {faded, 12,
            "[12:a]atrim=start=0.000000:duration=1.000000,asetpts=PTS-STARTPTS,"
            "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo,"
            "volume=0.000000,afade=t=in:st=0:d=0.500000,afade=t=out:st=0.000000:d=1.500000,"
            "adelay=13|13,apad=whole_dur=1.012500[a12]"},
           {half, 1,
            "[1:a]atrim=start=0.000000:duration=1.000000,asetpts=PTS-STARTPTS,"
            "aformat=sample_fmts=fltp:sample_rates=48000:channel_layouts=stereo,"
            "volume=1.000000,adelay=1|1,apad=whole_dur=1.000500[a1]"},
       }) {
    EXPECT_EQ(audio_clip_filter_chain(c.clip, c.n), c.chain);
  }
}

TEST(HasMusicAndNarrationTest, BothRolesMustBeAudible) {
  const auto request = [](std::vector<VideoEditorAudioMixClip> clips) {
    VideoEditorAudioMixRequest r;
    r.project_id = "p";
    r.clips = std::move(clips);
    return r;
  };
  VideoEditorAudioMixClip music = clip("music", 0, 0, 1);
  VideoEditorAudioMixClip narration = clip("narration", 0, 0, 1);
  EXPECT_TRUE(has_music_and_narration(request({music, narration})));
  EXPECT_FALSE(has_music_and_narration(request({music, music})));
  EXPECT_FALSE(has_music_and_narration(request({})));
  // Each variant changes one property of the audible narration, which isolates the rule under
  // test.
  VideoEditorAudioMixClip muted = narration;
  muted.muted = true;
  VideoEditorAudioMixClip silent = narration;
  silent.volume = 0;
  VideoEditorAudioMixClip instant = narration;
  // A length of exactly 0.001 s is still inaudible, as it has to be above the limit.
  instant.duration_seconds = 0.001;
  VideoEditorAudioMixClip padded = narration;
  padded.audio_role = "narration ";
  VideoEditorAudioMixClip no_role = narration;
  no_role.audio_role.reset();
  for (const auto& other : {muted, silent, instant, padded, no_role}) {
    EXPECT_FALSE(has_music_and_narration(request({music, other})));
  }
  // An audible narration among inaudible ones is enough.
  EXPECT_TRUE(has_music_and_narration(request({muted, music, silent, narration})));
}

TEST(AudioMixRecordsTest, ReadsTheClipKeysWithMutedDefaulted) {
  auto r = from_json_text<VideoEditorAudioMixRequest>(
      R"({"projectId":"p","durationSeconds":2,"clips":[{"clipId":"c","path":"/a.wav",)"
      R"("timelineStartSeconds":0,"sourceStartSeconds":0,"durationSeconds":2,"volume":null}]})");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->clips.size(), 1u);
  EXPECT_FALSE(r->clips[0].muted);
  // The null reads as an absent volume; audioRole, assetId and the fade keys are missing
  // altogether, which does not fail the read either.
  EXPECT_FALSE(r->clips[0].volume);
  // Fails for want of durationSeconds, which has no default.
  EXPECT_FALSE(from_json_text<VideoEditorAudioMixRequest>(R"({"projectId":"p","clips":[]})"));
}

TEST(AudioMixRecordsTest, AClipWritesEveryKeyAbsentOnesAsNull) {
  VideoEditorAudioMixClip bare;
  bare.clip_id = "c";
  bare.path = "/a.wav";
  bare.duration_seconds = 2;
  EXPECT_EQ(to_json_text(bare),
            R"({"audioRole":null,"clipId":"c","assetId":null,"path":"/a.wav",)"
            R"("timelineStartSeconds":0.0,"sourceStartSeconds":0.0,"durationSeconds":2.0,)"
            R"("volume":null,"muted":false,"fadeInSeconds":null,"fadeOutSeconds":null})");
  VideoEditorAudioMixClip full = bare;
  full.audio_role = "music";
  full.asset_id = "a1";
  // JSON has no NaN, so it is written as null and would read back as an absent volume.
  full.volume = std::numeric_limits<double>::quiet_NaN();
  full.muted = true;
  full.fade_in_seconds = 0.5;
  full.fade_out_seconds = 1.0;
  EXPECT_EQ(to_json_text(full),
            R"({"audioRole":"music","clipId":"c","assetId":"a1","path":"/a.wav",)"
            R"("timelineStartSeconds":0.0,"sourceStartSeconds":0.0,"durationSeconds":2.0,)"
            R"("volume":null,"muted":true,"fadeInSeconds":0.5,"fadeOutSeconds":1.0})");
}

}  // namespace
}  // namespace nuvra::domain::video_records
