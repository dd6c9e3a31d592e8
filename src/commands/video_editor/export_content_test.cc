// Export measurement read from ffmpeg's detector log and run on real files, and the audio
// waveform of a file with and without sound.
#include "commands/video_editor/export_content.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/video_editor/render_test_media.h"
#include "storage/atomic_file.h"
#include "testing/test_environment.h"

namespace nuvra::commands::video_editor {
namespace {

namespace fs = std::filesystem;

// Checks the export measurement and the audio waveform at two levels. The log parser, bucket
// count, sample decoder and peaks get hand-made values with exact answers, with no process
// started. The fixture tests make short clips with ffmpeg and run the full path on them, so their
// limits are loose where encoding can shift a value. Failures are checked by error code where the
// code under test sets one, and merely for being non-empty where the words are ffmpeg's.
TEST(ExportContentLog, DurationsIntervalsAndAudio) {
  const struct {
    const char* name;
    std::string log;
    // No value means that the log must be refused for its missing duration.
    std::optional<VideoEditorMeasureExportContentResult> want;
  } cases[] = {
      {"duration with leading spaces",
       "Input #0, mov\n    Duration: 00:01:05.50, start: 0.000000, bitrate: 2500 kb/s\n",
       VideoEditorMeasureExportContentResult{65.5, 0, 0, false, 0}},
      {"N/A then a readable one",
       "  Duration: N/A, bitrate: N/A\n  Duration: 00:00:10.00, start: 0\n",
       VideoEditorMeasureExportContentResult{10, 0, 0, false, 0}},
      {"no duration", "  Duration: N/A\n", std::nullopt},
      {"zero duration", "  Duration: 00:00:00.00\n", std::nullopt},
      {"black intervals",
       "  Duration: 00:00:10.00\n[blackdetect @ 0x1] black_start:0 black_end:0.6 "
       "black_duration:0.6\n"
       "[blackdetect @ 0x1] black_start:2 black_end:3.2 black_duration:1.2\n",
       VideoEditorMeasureExportContentResult{10, 1.8, 1.2, false, 0}},
      {"silence closed and left open",
       "Input #0\n  Duration: 00:00:10.00\n  Stream #0:1: Audio: aac\nOutput #0\n"
       "[silencedetect @ 0x2] silence_start: 1.234\n"
       "[silencedetect @ 0x2] silence_end: 3.5 | silence_duration: 2.266|\n"
       "[silencedetect @ 0x2] silence_start: 8.0\n",
       VideoEditorMeasureExportContentResult{10, 0, 0, true, 4.266}},
      {"audio only in the output section",
       "Input #0\n  Duration: 00:00:10.00\n  Stream #0:0: Video: h264\nStream mapping:\n"
       "  Stream #0:1: Audio: pcm\n[silencedetect @ 0x2] silence_start: 1\n",
       VideoEditorMeasureExportContentResult{10, 0, 0, false, 0}},
      {"sums held to the duration", "  Duration: 00:00:01.00\n black_duration:5\n",
       VideoEditorMeasureExportContentResult{1, 1, 1, false, 0}},
  };
  // The silence row adds the closed 2.266 seconds to the open stretch from 8 to 10, making 4.266.
  // The row with audio in the output section expects no silence at all, since silence counts only
  // when the input has audio.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_export_content_log(c.log);
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "video_export_content_duration_missing");
      // A refused log has no measurement, so the comparisons below must not run.
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_NEAR(got->duration_seconds, c.want->duration_seconds, 1e-9);
    // Sums such as 0.6 + 1.2 are not exact in binary, hence the tolerance.
    EXPECT_NEAR(got->black_seconds, c.want->black_seconds, 1e-9);
    EXPECT_NEAR(got->longest_black_seconds, c.want->longest_black_seconds, 1e-9);
    EXPECT_EQ(got->has_audio, c.want->has_audio);
    EXPECT_NEAR(got->silent_seconds, c.want->silent_seconds, 1e-9);
  }
}

class MediaMeasureTest : public nuvra::testing::TestEnvironment {};

TEST_F(MediaMeasureTest, RealFilesAndRefusals) {
  const fs::path black = temp_path() / "black.mp4";
  // The clip has sound as well as a black picture, so both detectors are exercised on one file.
  ASSERT_TRUE(testing::make_clip(black, "black", 2.0, 160, 120));
  auto m = measure_export_content(black);
  ASSERT_TRUE(m) << m.error().text();
  // An encoded file can come out slightly longer or shorter than asked for.
  EXPECT_NEAR(m->duration_seconds, 2.0, 0.1);
  EXPECT_GT(m->black_seconds, 1.5);
  EXPECT_TRUE(m->has_audio);
  EXPECT_LT(m->silent_seconds, 0.5);  // the tone is not silence
  // temp_path() exists but is a directory, so this covers the other half of the check from the
  // missing file below.
  EXPECT_EQ(measure_export_content(temp_path()).error().text(), "video_export_content_file_missing");
  EXPECT_EQ(measure_export_content(temp_path() / "none.mp4").error().text(),
            "video_export_content_file_missing");
  // The file exists and gets past that check, so the refusal comes from ffmpeg's exit status.
  std::ofstream(temp_path() / "corrupt.mp4") << "not a video";
  EXPECT_EQ(measure_export_content(temp_path() / "corrupt.mp4").error().text(),
            "video_export_content_measure_failed");
}

TEST(AudioWaveform, BucketsAndPeaks) {
  // 0.2 is rounded up to 1 and then raised to the minimum of 24, while 24.5 lies within the range
  // and just rounds up to 25.
  EXPECT_EQ(waveform_bucket_count(0.2), 24u);
  EXPECT_EQ(waveform_bucket_count(24.5), 25u);
  EXPECT_EQ(waveform_bucket_count(1000), 240u);
  EXPECT_EQ(waveform_bucket_count(std::nullopt), 60u);
  // The length 5 is given because the bytes include zeros, at which a plain literal would end. The
  // fifth byte has no partner and is dropped.
  EXPECT_EQ(decode_s16le_samples(std::string("\x00\x80\x00\x40\x01", 5)),
            (std::vector<std::int16_t>{-32768, 16384}));
  std::vector<std::int16_t> samples(100, 0);
  samples[0] = -32768;
  // With 100 samples in 60 buckets each bucket takes 2, so sample 99 lands in bucket 49, and
  // buckets 50 to 59 get no samples.
  samples[99] = 16384;
  const auto peaks = waveform_peaks(samples, 60);
  ASSERT_EQ(peaks.size(), 60u);
  EXPECT_EQ(peaks[0], 1.0);
  // 16384 / 32768 is exactly 0.5 in binary, so equality is fine here.
  EXPECT_EQ(peaks[49], 0.5);
  EXPECT_EQ(peaks[50], 0.0);
  EXPECT_EQ(peaks[59], 0.0);
}

TEST_F(MediaMeasureTest, WaveformOfARealFile) {
  // A 40 Hz tone: decoding at 200 samples a second filters out anything above 100 Hz.
  const fs::path tone = temp_path() / "tone.m4a";
  ASSERT_TRUE(testing::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=40:duration=2", "-c:a", "aac",
                                   tone.string()}));
  // The directory does not exist yet; the call has to create it.
  const fs::path dir = temp_path() / "entry";
  auto w = generate_audio_waveform(tone, dir, 2.0, "2026-01-01T00:00:00Z");
  ASSERT_TRUE(w) << w.error().text();
  // Two seconds would give 2 buckets, which the minimum raises to 24.
  EXPECT_EQ(w->bucket_count, 24u);
  EXPECT_EQ(w->sample_rate, 200u);
  ASSERT_EQ(w->peaks.size(), 24u);
  // About 400 samples in 24 buckets make 17 each, so bucket 5 covers samples 85 to 101, well
  // inside the tone.
  EXPECT_GT(w->peaks[5], 0.1);
  const auto doc = boost::json::parse(storage::read_file_if_exists(dir / "waveform.json")->value_or(""));
  EXPECT_EQ(doc.at("source"), "decoded-audio-peak-v1");
  EXPECT_EQ(doc.at("bucketCount"), 24);
  std::size_t files = 0;
  // The comparison adds 1 for each entry other than the waveform itself.
  for (const auto& e : fs::directory_iterator(dir)) files += e.path().filename() != "waveform.json";
  EXPECT_EQ(files, 0u);  // the temporary PCM is gone
  // Without sound: ffmpeg's own words and no waveform file.
  const fs::path mute = temp_path() / "mute.mp4";
  // The last argument leaves the sound out, so there is no audio stream for ffmpeg to map.
  ASSERT_TRUE(testing::make_clip(mute, "red", 1.0, 160, 120, false));
  const fs::path dir2 = temp_path() / "entry2";
  auto none = generate_audio_waveform(mute, dir2, 1.0, "t");
  ASSERT_FALSE(none);
  // The wording belongs to ffmpeg and may differ between builds, so the test asks only that there
  // is some.
  EXPECT_FALSE(none.error().text().empty());
  // The failure comes before the JSON is written, so no waveform may be left behind.
  EXPECT_FALSE(fs::exists(dir2 / "waveform.json"));
}

}  // namespace
}  // namespace nuvra::commands::video_editor
