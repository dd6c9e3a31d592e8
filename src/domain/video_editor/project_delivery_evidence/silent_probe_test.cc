// The silent candidate probe: the judgement of ffmpeg's measurements, and real ffmpeg runs
// over made clips through a sidecar ffmpeg of the runtime folder.
#include "domain/video_editor/project_delivery_evidence/silent_probe.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "storage/runtime_root.h"
#include "storage_plane/roots.h"
#include "storage_plane/state_layout.h"
#include "testing/test_environment.h"
#include "tool_launch/tool_runners.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Checks the silent candidate probe at two levels. The first test hands made-up PCM bytes and
// ffmpeg log text straight to the judgement, so number parsing and limits are settled without
// running a tool. The fixture then drives the whole probe over small generated clips, with a
// wrapper script standing where the sidecar's ffmpeg belongs. The clips must exist before the
// probe runs, and the wrapper is installed after the first probe call, because that call expects
// the missing-ffmpeg error.
TEST(SilentProbeJudgementTest, SilenceSimilarityAndCoverage) {
  // The luma score comes before the overall one and the frame count is padded with spaces, so the
  // judgement has to pick 0.995 after "All:" and read 120 across the gap.
  const std::string stats = "[Parsed_ssim_4] SSIM Y:0.99 All:0.995 (23.0)\nframe=  120 fps=0.0";
  struct Case {
    std::optional<std::string> pcm;
    std::string stderr_text;
    std::string code;  // empty: passes
  };
  // Each row bends one input. Three zero bytes are refused although all are zero, since they do
  // not make whole 16-bit samples. The similarity limit includes its end: 0.99 passes and 0.989
  // fails. A missing or non-numeric score counts as a visual mismatch, and a missing,
  // signed-negative or malformed frame count as a coverage mismatch.
  const Case cases[] = {
      {std::string(4, '\0'), stats, ""},
      {std::nullopt, stats, ""},
      {std::string(3, '\0'), stats, "video_silent_candidate_output_not_silent"},
      {std::string("\0\0\0\1", 4), stats, "video_silent_candidate_output_not_silent"},
      {std::nullopt, "All:0.989 (19.6)\nframe=120", "video_silent_candidate_visual_mismatch"},
      {std::nullopt, "All:0.99 (20.0)\nframe=120", ""},
      {std::nullopt, "All:  1.000000 (inf)\nframe=120", ""},
      {std::nullopt, "All:nan\nframe=120", "video_silent_candidate_visual_mismatch"},
      {std::nullopt, "frame=120", "video_silent_candidate_visual_mismatch"},
      {std::nullopt, "All:0.995 frame=+120 q=0", ""},
      {std::nullopt, "All:0.995 frame=-120", "video_silent_candidate_frame_coverage_mismatch"},
      {std::nullopt, "All:0.995 frame=12a", "video_silent_candidate_frame_coverage_mismatch"},
      {std::nullopt, "All:0.995 frame=+", "video_silent_candidate_frame_coverage_mismatch"},
      {std::nullopt, "All:0.995 frame=119", "video_silent_candidate_frame_coverage_mismatch"},
      {std::nullopt, "All:0.995", "video_silent_candidate_frame_coverage_mismatch"},
  };
  for (const auto& c : cases) {
    // 120 is the expected frame count for all rows, so the row with frame=119 fails by a single
    // frame.
    auto judged = judge_silent_candidate_probe(c.pcm, c.stderr_text, 120);
    if (c.code.empty()) {
      ASSERT_TRUE(judged) << c.stderr_text << ": " << judged.error().text();
      EXPECT_EQ(judged->at("visual").at("comparedFrames"), bj::value(120));
      EXPECT_EQ(judged->at("asr"), bj::value("not_applicable_no_speech"));
      if (c.pcm) {
        // Two bytes make one sample: the four-byte row must report 2 samples.
        EXPECT_EQ(judged->at("audio").at("samples"), bj::value(c.pcm->size() / 2));
      } else {
        EXPECT_EQ(judged->at("audio").at("status"), bj::value("no_audio_stream"));
      }
    } else {
      ASSERT_FALSE(judged) << c.stderr_text;
      EXPECT_EQ(judged.error().text(), c.code) << c.stderr_text;
    }
  }
}

// Fixture for real ffmpeg runs. It needs a POSIX shell and an ffmpeg that can be found by name,
// both for making clips and for the wrapper script.
class SilentProbeTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The base SetUp has to run first, as the runtime root is asked for here.
    sidecar_ = storage_plane::video_runtime_dir(storage::runtime_root()) / "render-sidecar";
  }

  void install_ffmpeg(const fs::path& at) {
    fs::create_directories(at.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the script is fully
    // written before it is made executable and run. exec passes on ffmpeg's own exit code.
    std::ofstream(at) << "#!/bin/sh\nexec ffmpeg \"$@\"\n";
    fs::permissions(at, fs::perms::owner_all);
  }

  // A ten-frame clip of the test pattern, with a silent or a sounding track.
  fs::path clip(const std::string& name, const std::string& audio) {
    const fs::path path = work_root() / name;
    fs::create_directories(path.parent_path());
    // Ten frames a second for one second gives the 10 frames the tests expect.
    std::vector<std::string> args{"-hide_banner", "-y", "-f", "lavfi", "-i",
                                  "testsrc=size=160x120:rate=10:duration=1"};
    if (!audio.empty()) {
      // Both audio sources used here run without end, so -shortest is what stops the file with the
      // one-second picture.
      args.insert(args.end(), {"-f", "lavfi", "-i", audio, "-shortest", "-c:a", "pcm_s16le"});
    }
    args.insert(args.end(), {"-c:v", "mjpeg", "-q:v", "2", path.string()});
    auto run = tool_launch::run_command_with_node_path("ffmpeg", args, std::chrono::seconds(60));
    // A fatal assertion cannot be used in a function that returns a value, so a failed encode is
    // recorded and the path is still returned.
    EXPECT_TRUE(run && run->exit_code == 0) << (run ? run->stderr_bytes : run.error().message);
    return path;
  }

  bool probe_folders_left() {
    std::error_code ec;
    // With the error code given, a missing temp folder yields an empty walk and the answer is
    // false.
    for (const auto& entry : fs::directory_iterator(storage_plane::temp_dir(), ec)) {
      if (entry.path().filename().string().starts_with("video-delivery-probe-")) return true;
    }
    return false;
  }

  fs::path sidecar_;
};

TEST_F(SilentProbeTest, MeasuresARenderAgainstItsReference) {
  const fs::path reference = clip("reference.avi", "");
  const fs::path silent = clip("silent.avi", "anullsrc=r=8000:cl=mono");
  const fs::path sounding = clip("sounding.avi", "sine=frequency=440:sample_rate=8000");
  // clip() has already run an ffmpeg by name, so this error shows that the probe does not fall
  // back to that one.
  EXPECT_EQ(probe_silent_candidate(reference, silent, 10, 1).error().text(),
            "video_silent_candidate_ffmpeg_missing");
  // Only the sidecar folder's own ffmpeg: it is used.
  install_ffmpeg(sidecar_ / "ffmpeg.exe");

  auto measured = probe_silent_candidate(reference, silent, 10, 1);
  ASSERT_TRUE(measured) << measured.error().text();
  EXPECT_EQ(measured->at("audio").at("status"), bj::value("decoded_silence"));
  // A second of 8 kHz mono at least (the silent source comes in whole blocks).
  EXPECT_GE(measured->at("audio").at("samples").to_number<std::uint64_t>(), 800u);
  EXPECT_GE(measured->at("visual").at("ssim").as_double(), 0.99);
  EXPECT_FALSE(probe_folders_left());

  EXPECT_EQ(probe_silent_candidate(reference, sounding, 10, 1).error().text(),
            "video_silent_candidate_output_not_silent");
  // The clip has 10 frames against 9 expected: extra frames are refused as well as missing ones.
  EXPECT_EQ(probe_silent_candidate(reference, silent, 9, 0).error().text(),
            "video_silent_candidate_frame_coverage_mismatch");
  // The same sounding clip passes once the caller states zero audio streams: the stated count
  // decides whether sound is judged.
  auto without_audio = probe_silent_candidate(reference, sounding, 10, 0);
  ASSERT_TRUE(without_audio) << without_audio.error().text();
  EXPECT_EQ(without_audio->at("audio").at("audioStreams"), bj::value(0));
  // No such file was made, so ffmpeg itself fails and there is nothing to judge.
  EXPECT_EQ(probe_silent_candidate(reference, work_root() / "none.avi", 10, 1).error().text(),
            "video_silent_candidate_measurement_failed");
  // Checked again here because the refusals and the failed run must also remove their folders.
  EXPECT_FALSE(probe_folders_left());
}

}  // namespace
}  // namespace nuvra::domain::video_editor::project_delivery_evidence
