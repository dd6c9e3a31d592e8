// Character candidates: the clip's streams, frame rate, duration and size checked with their
// codes, real clips made and probed by ffmpeg, and a job that changes during the probe.
#include "commands/capability_runtime/character_candidate.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/execution_ledger/run_test_fixture.h"
#include "platform/process.h"

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;
namespace sh = domain::shared_helpers;
namespace wc = domain::workflow_capabilities;

// The smallest document the check accepts: one asset with nothing but its location, so the other
// members seen later were added by the annotation.
bj::value candidate_with(std::string uri) {
  return bj::object{{"assets", bj::array{bj::object{{"uri", std::move(uri)}}}}};
}

// Builds a probe result with the given number of identical video streams followed by one audio
// stream. The audio rate "0/0" would be refused if it were read, so a passing row also shows that
// only video streams are judged. Even with no videos the stream list is not empty.
sh::ProbedMedia probe(std::string rate, std::optional<double> duration, std::uint32_t width = 64,
                      std::uint32_t height = 48, int videos = 1) {
  sh::ProbedMedia p;
  for (int i = 0; i < videos; ++i) p.streams.push_back({"video", rate, width, height});
  p.streams.push_back({"audio", "0/0", std::nullopt, std::nullopt});
  p.duration_seconds = duration;
  return p;
}

// Walks both sides of the limits without any file. 60/1 for 60 seconds is the highest accepted
// pair, while 60.5 seconds, 61/1 and 1/2 (half a frame per second) fall outside.
TEST(CharacterCandidateChecks, StreamsRatesAndDurations) {
  struct Case {
    sh::ProbedMedia probe;
    std::string want;  // "ok" or the code
  };
  // "0/0" has two readable numbers and fails as an unsupported format, because the quotient is not
  // finite. "30" and "30/x" fail earlier, as rates that cannot be read.
  const Case cases[] = {
      {probe("60/1", 60.0), "ok"},
      {probe("60/1", 60.5), "character_candidate_format_unsupported"},
      {probe("61/1", 10.0), "character_candidate_format_unsupported"},
      {probe("1/2", 10.0), "character_candidate_format_unsupported"},
      {probe("0/0", 10.0), "character_candidate_format_unsupported"},
      {probe("30", 10.0), "character_candidate_frame_rate_invalid"},
      {probe("30/x", 10.0), "character_candidate_frame_rate_invalid"},
      {probe("30/1", std::nullopt), "character_candidate_duration_missing"},
      {probe("30/1", 0.0), "character_candidate_format_unsupported"},
      {probe("30/1", 5.0, 0, 48), "character_candidate_format_unsupported"},
      {probe("30/1", 5.0, 64, 48, 2), "character_candidate_video_stream_required"},
      {probe("30/1", 5.0, 64, 48, 0), "character_candidate_video_stream_required"},
  };
  // Each row gets a fresh document, because a successful check writes into the one it is given.
  for (const Case& c : cases) {
    bj::value doc = candidate_with("/clip.mp4");
    const Status got = annotate_character_candidate(doc, c.probe);
    EXPECT_EQ(got ? std::string("ok") : got.error().text(), c.want)
        << c.probe.streams[0].avg_frame_rate.value_or("-");
  }
  // Pins the rounding: 30000/1001 is 29.97003 and becomes 29.97, and 2.0021 seconds are 2002.1
  // milliseconds and become 2002.
  bj::value doc = candidate_with("/clip.mp4");
  ASSERT_TRUE(annotate_character_candidate(doc, probe("30000/1001", 2.0021)));
  EXPECT_EQ(doc, bj::parse(R"({"assets":[{"uri":"/clip.mp4","fps":29.97,"durationMs":2002,)"
                           R"("width":64,"height":48}]})"));
  // The probe is valid here, so the refusal can come only from the empty asset list.
  bj::value no_assets = bj::object{{"assets", bj::array{}}};
  EXPECT_EQ(annotate_character_candidate(no_assets, probe("30/1", 1.0)).error().text(),
            "character_candidate_path_invalid");
}

// Stores one ready job before each test and makes real clips in the fixture's temporary directory.
// The tests rely on the app database opened by the tested code being the one behind db_.
class CharacterCandidateJobs : public domain::execution_ledger::RunFixture {
 protected:
  // The base setup must run first, since db_ is used for the insert below.
  void SetUp() override {
    RunFixture::SetUp();
    wc::MediaJobRecord j;
    j.id = "job-clip";
    j.capability_id = "video.generate";
    j.kind = "video";
    j.status = "ready";
    j.display_state = "ready";
    j.prompt = "a wave";
    j.provider_id = "p";
    j.artifact_id = "media-clip";
    auto inserted = wc::insert_media_job(db_, j);
    ASSERT_TRUE(inserted) << inserted.error().text();
  }
  // A clip from ffmpeg's test sources.
  std::string clip(const std::string& name, const std::string& rate, const std::string& seconds,
                   bool two_videos = false) {
    // The clip has a 64x48 test picture and a sine tone of the same length, so there is an audio
    // stream beside the video as well.
    const std::string path = (temp_path() / name).string();
    platform::SpawnRequest r;
    r.program = "ffmpeg";
    r.args = {"-nostdin", "-loglevel",
              "error",    "-y",
              "-f",       "lavfi",
              "-i",       "testsrc=size=64x48:rate=" + rate + ":duration=" + seconds,
              "-f",       "lavfi",
              "-i",       "sine=duration=" + seconds};
    // By default ffmpeg picks one video stream for an output, so a third input alone would not
    // give two. The explicit maps keep both pictures and the tone.
    if (two_videos) {
      r.args.insert(r.args.end(), {"-f", "lavfi", "-i", "testsrc=size=32x32:rate=10:duration=1",
                                   "-map", "0", "-map", "1", "-map", "2"});
    }
    // The output path goes last because ffmpeg applies the options before a file name to that
    // file.
    r.args.push_back(path);
    // A run that fails is recorded with EXPECT, as ASSERT cannot be used in a function that
    // returns a value. The path is returned all the same, so the caller carries on after the
    // failure.
    auto run = platform::run_captured(r, std::chrono::seconds(45));
    EXPECT_TRUE(run && run->status.success()) << (run ? run->err : run.error().message);
    return path;
  }
};

// Takes files through the real probe, one accepted and two refused. Each refused clip breaks a
// single rule, so its code can have only one cause.
TEST_F(CharacterCandidateJobs, RealClipsAreProbedAndAnnotated) {
  const std::string good = clip("good.mp4", "30000/1001", "2");
  auto prepared = prepare_character_candidate(
      "job-clip",
      [&](const wc::MediaJobRecord&) -> Result<bj::value> { return candidate_with(good); });
  ASSERT_TRUE(prepared) << prepared.error().text();
  const bj::object& asset = prepared->at("assets").at(0).as_object();
  EXPECT_EQ(asset.at("fps"), 29.97);
  // The encoded length need not be exactly the two seconds asked for, hence the tolerance of 100
  // ms. The frame rate can be compared exactly because it is rounded to three decimals.
  EXPECT_NEAR(double(asset.at("durationMs").as_int64()), 2000.0, 100.0);
  EXPECT_EQ(asset.at("width"), 64);
  EXPECT_EQ(asset.at("height"), 48);

  // 25 frames per second for one second is within the limits, which leaves the second video stream
  // as the reason.
  const std::string two = clip("two.mkv", "25", "1", true);
  EXPECT_EQ(prepare_character_candidate(
                "job-clip",
                [&](const wc::MediaJobRecord&) -> Result<bj::value> { return candidate_with(two); })
                .error()
                .text(),
            "character_candidate_video_stream_required");
  // 61 is one frame per second above the limit, with one video stream and a short duration.
  const std::string fast = clip("fast.mp4", "61", "1");
  EXPECT_EQ(prepare_character_candidate("job-clip",
                                        [&](const wc::MediaJobRecord&) -> Result<bj::value> {
                                          return candidate_with(fast);
                                        })
                .error()
                .text(),
            "character_candidate_format_unsupported");
}

// Covers the refusals that do not depend on the clip's format. The shared clip runs at 24 frames
// per second for one second and would pass if the probe were reached.
TEST_F(CharacterCandidateJobs, MissingJobsPathsAndChangedJobs) {
  const std::string good = clip("good.mp4", "24", "1");
  const auto build = [&](const wc::MediaJobRecord&) -> Result<bj::value> {
    return candidate_with(good);
  };
  // The missing job is found before the builder is called, so the valid clip makes no difference.
  EXPECT_EQ(prepare_character_candidate("job-none", build).error().text(),
            "character_candidate_missing");
  // A number in place of the location stops the preparation before anything is probed.
  EXPECT_EQ(prepare_character_candidate(
                "job-clip",
                [](const wc::MediaJobRecord&) -> Result<bj::value> {
                  return bj::value(bj::object{{"assets", bj::array{bj::object{{"uri", 7}}}}});
                })
                .error()
                .text(),
            "character_candidate_path_invalid");
  // The builder's own code comes back as it is, without a "character_candidate" prefix.
  EXPECT_EQ(prepare_character_candidate("job-clip",
                                        [](const wc::MediaJobRecord&) -> Result<bj::value> {
                                          return fail("video_project_missing");
                                        })
                .error()
                .text(),
            "video_project_missing");
  // The job changes while its clip is looked at.
  EXPECT_EQ(prepare_character_candidate("job-clip",
                                        [&](const wc::MediaJobRecord&) -> Result<bj::value> {
                                          // The builder runs between the two reads of the job, so
                                          // changing the metadata here makes the second record
                                          // differ from the first. The clip is valid, so only that
                                          // comparison can refuse it.
                                          EXPECT_TRUE(wc::update_media_job_metadata(
                                              db_, std::nullopt, "job-clip",
                                              bj::object{{"touched", true}}));
                                          return candidate_with(good);
                                        })
                .error()
                .text(),
            "character_candidate_changed");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
