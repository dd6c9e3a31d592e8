// Render jobs run by the worker with the real ffmpeg and ffprobe: clips with sound, stills,
// LUTs, fades and xfade transitions, text layers, the duration check, audio export off, the
// cancel during the encode, two jobs at once, refusals, and the move into place.
#include "commands/video_editor/render_worker.h"

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/video_editor/render_test_media.h"
#include "storage/atomic_file.h"
#include "testing/test_environment.h"
#include "testing/time_scale.h"
#include "utils/hash.h"
#include "utils/record.h"
#include "utils/runtime.h"

namespace nuvra::commands::video_editor {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace testing;

class RenderWorkerTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    clear_render_jobs_for_testing();
    media_ = temp_path() / "media";
    fs::create_directories(media_);
  }
  // A cancelled job's worker may still be winding down; it must end before the test's files go.
  void TearDown() override {
    EXPECT_TRUE(wait_for_render_workers(std::chrono::seconds(30)));
    TestEnvironment::TearDown();
  }

  VideoEditorStartRenderJobInput request(const XmlDocument& doc, const std::string& name,
                                         std::optional<double> frames = std::nullopt) {
    VideoEditorStartRenderJobInput in;
    in.project_id = "video-project-1";
    in.output_path = (temp_path() / "out" / name).string();
    in.render_xml = doc.text();
    in.fps = doc.fps;
    in.timeline_duration_frames = frames;
    VideoEditorRenderEncodeOptions options;
    options.encoder_preset = "ultrafast";
    in.render_options = options;
    return in;
  }

  VideoEditorRenderJobRecord finish(const std::string& job_id) {
    for (int i = 0; i < 1200; ++i) {
      auto job = find_render_job(job_id);
      if (job && (job->status == "succeeded" || job->status == "failed" || job->status == "cancelled")) {
        // The worker lets go of the job lock last; wait for that too.
        return *job;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "render job did not finish: " << job_id;
    return {};
  }

  VideoEditorRenderJobRecord render(const VideoEditorStartRenderJobInput& in) {
    auto started = start_render_job(in, 1, std::nullopt);
    EXPECT_TRUE(started) << started.error().text();
    if (!started) return {};
    EXPECT_EQ(started->status, "queued");
    return finish(started->job_id);
  }

  // Ten minutes of a full-HD still: an encode that keeps ffmpeg busy.
  void long_still(XmlDocument& doc) {
    ASSERT_TRUE(make_picture(media_ / "still.png", "red", 1920, 1080));
    doc.width = 1920;
    doc.height = 1080;
    doc.producers = {{"still", (media_ / "still.png").string()}};
    doc.tracks = {XmlTrack{"v0", "video", {{"still", "s", 0, 17999, 0, 18000}}}};
  }

  fs::path media_;
};

bool has_code(const VideoEditorRenderJobRecord& job, std::string_view code) {
  for (const auto& d : job.diagnostics) {
    if (d.code == code) return true;
  }
  return false;
}

TEST_F(RenderWorkerTest, ClipWithSoundStillAndTextRenderToACheckedFile) {
  ASSERT_TRUE(make_clip(media_ / "red.mp4", "red", 1.0, 320, 240));
  ASSERT_TRUE(make_clip(media_ / "green.mp4", "0x00FF00", 1.0, 320, 240));
  ASSERT_TRUE(make_picture(media_ / "blue.png", "blue", 160, 120));
  XmlDocument doc;
  doc.producers = {{"red", (media_ / "red.mp4").string()},
                   {"green", (media_ / "green.mp4").string()},
                   {"blue", (media_ / "blue.png").string()}};
  doc.audio_required = {"red", "green"};
  // Two sounding clips one after the other, a half-size still above the second one.
  // Higher track indexes lie below lower ones.
  doc.tracks = {XmlTrack{"v1", "video", {{"red", "c1", 0, 29, 0, 30}, {"green", "c2", 0, 29, 30, 30}}, 1},
                XmlTrack{"v0", "image", {{"blue", "still", 0, 29, 30, 30}}, 0}};
  doc.tractor_properties = {
      {"nuvra_composition_graph_refs", R"([{"clipId":"still","transform":{"scale":0.5}}])"},
      {"nuvra_timeline_text_layer_refs",
       R"([{"text":"Hello: it's [a], b; c\\d","startFrame":30,"durationFrames":30,"style":{"fontSize":20,"color":"yellow"}}])"}};
  const auto job = render(request(doc, "clip.mp4", 60));
  ASSERT_EQ(job.status, "succeeded") << job.error.value_or("");
  EXPECT_EQ(job.stage, "completed");
  EXPECT_EQ(job.progress_percent, 100);
  EXPECT_FALSE(job.retryable);
  ASSERT_TRUE(job.validation);
  EXPECT_TRUE(job.validation->passed);
  EXPECT_EQ(job.validation->video_streams, 1u);
  EXPECT_EQ(job.validation->audio_streams, 1u);
  ASSERT_TRUE(job.validation->duration_seconds);
  EXPECT_NEAR(*job.validation->duration_seconds, 2.0, 0.1);
  const fs::path out = temp_path() / "out" / "clip.mp4";
  EXPECT_EQ(job.output_path, out.string());
  EXPECT_EQ(job.validation->output_sha256, sha256_hex_of_file(out.string()).value_or(""));
  EXPECT_EQ(job.output_bytes, fs::file_size(out));
  EXPECT_FALSE(fs::exists(job.partial_output_path.value_or("x")));
  EXPECT_TRUE(near_colour(pixel_at(out, 0.5, 10, 10), {255, 0, 0})) << "first clip";
  EXPECT_TRUE(near_colour(pixel_at(out, 1.5, 10, 10), {0, 255, 0})) << "second clip";
  EXPECT_TRUE(near_colour(pixel_at(out, 1.5, 160, 100), {0, 0, 255})) << "still in the middle";
  EXPECT_TRUE(near_colour(pixel_at(out, 0.5, 160, 100), {255, 0, 0})) << "still before its start";
  EXPECT_FALSE(near_colour(pixel_at(out, 1.5, 160, 187), {0, 255, 0}, 60)) << "text box missing";
  EXPECT_TRUE(near_colour(pixel_at(out, 0.5, 160, 187), {255, 0, 0})) << "text before its start";
  for (const char* code : {"render-job-queued", "render-encode-options", "render-process-started",
                           "render-timeline-filter-graph", "render-job-succeeded"}) {
    EXPECT_TRUE(has_code(job, code)) << code;
  }
  // The job file reads back as the record, and the stage events were logged.
  auto file = from_json_text<VideoEditorRenderJobRecord>(
      storage::read_file_if_exists(render_job_file_path(job.job_id))->value_or(""));
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, job);
  const std::string events = storage::read_file_if_exists(*job.event_log_path)->value_or("");
  EXPECT_NE(events.find("\"stage\":\"parse-render-xml\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"stage\":\"render\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"stage\":\"validate\""), std::string::npos) << events;
}

TEST_F(RenderWorkerTest, FadesXfadeAndLutChangeTheColoursTheyShould) {
  ASSERT_TRUE(make_clip(media_ / "red.mp4", "red", 2.0, 320, 240, false));
  ASSERT_TRUE(make_clip(media_ / "green.mp4", "0x00FF00", 2.0, 320, 240, false));
  // A two-point table that swaps red and blue.
  {
    std::ofstream cube(media_ / "swap.cube");
    cube << "TITLE \"swap\"\nLUT_3D_SIZE 2\n";
    for (int b = 0; b < 2; ++b)
      for (int g = 0; g < 2; ++g)
        for (int r = 0; r < 2; ++r) cube << b << " " << g << " " << r << "\n";
  }
  const struct {
    const char* kind;
    bool xfade;
  } kinds[] = {{"crossfade", false}, {"wipe-left", true}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.kind);
    XmlDocument doc;
    doc.producers = {{"red", (media_ / "red.mp4").string()}, {"green", (media_ / "green.mp4").string()}};
    doc.tracks = {XmlTrack{"v0", "video", {{"red", "a", 0, 44, 0, 45}, {"green", "b", 0, 44, 45, 45}}}};
    doc.tractor_properties = {
        {"nuvra_transition_graph_refs",
         fmt::format(R"([{{"id":"t1","kind":"{}","trackId":"v0","fromClipId":"a","toClipId":"b","cutFrame":45,"durationFrames":30}}])",
                     kind.kind)},
        {"nuvra_composition_graph_refs",
         fmt::format(R"([{{"clipId":"b","effects":[{{"kind":"nuvra-lut","params":{{"cubeResourcePath":"{}"}}}}]}}])",
                     (media_ / "swap.cube").string())}};
    const auto job = render(request(doc, std::string(kind.kind) + ".mp4", 90));
    ASSERT_EQ(job.status, "succeeded") << job.error.value_or("");
    const fs::path out = job.output_path;
    EXPECT_TRUE(near_colour(pixel_at(out, 0.3, 160, 120), {255, 0, 0}));
    // Green through the swap table stays green; the table is proven on the mixed frame below.
    EXPECT_TRUE(near_colour(pixel_at(out, 2.7, 160, 120), {0, 255, 0}));
    // Without motion handles each side plays only its own frames inside the window (30..60).
    if (kind.xfade) {
      // wipeleft: early on the left still shows the first clip, the right the second's
      // (not yet started, so clear) canvas; late on the right shows the second clip.
      EXPECT_TRUE(near_colour(pixel_at(out, 1.2, 10, 120), {255, 0, 0}, 60));
      EXPECT_TRUE(near_colour(pixel_at(out, 1.2, 300, 120), {0, 0, 0}, 60));
      EXPECT_TRUE(near_colour(pixel_at(out, 1.8, 300, 120), {0, 255, 0}, 60));
      EXPECT_TRUE(near_colour(pixel_at(out, 1.8, 10, 120), {0, 0, 0}, 60));
    } else {
      // The first clip fades out over frames 30..45, the second fades in from frame 45.
      const auto out_fade = pixel_at(out, 1.35, 160, 120);
      const auto in_fade = pixel_at(out, 1.9, 160, 120);
      ASSERT_TRUE(out_fade && in_fade);
      EXPECT_GT((*out_fade)[0], 50);
      EXPECT_LT((*out_fade)[0], 225);
      EXPECT_GT((*in_fade)[1], 30);
      EXPECT_LT((*in_fade)[1], 225);
    }
  }
  // The swap table on a red clip gives blue.
  XmlDocument lut;
  lut.producers = {{"red", (media_ / "red.mp4").string()}};
  lut.tracks = {XmlTrack{"v0", "video", {{"red", "r", 0, 29, 0, 30}}}};
  lut.tractor_properties = {
      {"nuvra_composition_graph_refs",
       fmt::format(R"([{{"clipId":"r","effects":[{{"kind":"nuvra-lut","params":{{"cubeResourcePath":"{}","intensity":100}}}}]}}])",
                   (media_ / "swap.cube").string())}};
  const auto job = render(request(lut, "lut.mp4", 30));
  ASSERT_EQ(job.status, "succeeded") << job.error.value_or("");
  EXPECT_TRUE(near_colour(pixel_at(job.output_path, 0.5, 160, 120), {0, 0, 255}));
}

TEST_F(RenderWorkerTest, KaraokeCaptionHighlightsTheSpokenWord) {
  ASSERT_TRUE(make_clip(media_ / "blue.mp4", "blue", 2.0, 320, 240, false));
  XmlDocument doc;
  doc.producers = {{"blue", (media_ / "blue.mp4").string()}};
  doc.tracks = {XmlTrack{"v0", "video", {{"blue", "c", 0, 59, 0, 60}}}};
  // Word one spoken over frames 0..30, word two over 30..60; the caption sits at mid height.
  doc.tractor_properties = {
      {"nuvra_timeline_text_layer_refs",
       R"([{"text":"MMMM WWWW","startFrame":0,"durationFrames":60,"transform":{"y":0},)"
       R"("style":{"fontSize":40,"color":"#FFFFFF"},"animation":{"kind":"karaoke",)"
       R"("highlightColor":"#00FF00","words":[{"text":"MMMM","from":0,"to":30},{"text":"WWWW","from":30,"to":60}]}}])"}};
  const auto job = render(request(doc, "karaoke.mp4", 60));
  ASSERT_EQ(job.status, "succeeded") << job.error.value_or("");
  auto greens = [&](double t) {
    std::pair<int, int> count{0, 0};
    for (int y = 110; y <= 130; y += 5) {
      const auto row = row_at(job.output_path, t, y, 320);
      for (std::size_t x = 0; x < row.size(); ++x) {
        const bool green = row[x][1] > 150 && row[x][0] < 100 && row[x][2] < 100;
        if (green) (x < 160 ? count.first : count.second)++;
      }
    }
    return count;
  };
  const auto early = greens(0.5);
  const auto late = greens(1.5);
  EXPECT_GT(early.first, 10);
  EXPECT_EQ(early.second, 0);
  EXPECT_EQ(late.first, 0);
  EXPECT_GT(late.second, 10);
}

TEST_F(RenderWorkerTest, DurationMismatchAndAudioOffAreCheckedAfterTheEncode) {
  ASSERT_TRUE(make_clip(media_ / "red.mp4", "red", 1.0, 320, 240));
  XmlDocument doc;
  doc.producers = {{"red", (media_ / "red.mp4").string()}};
  doc.tracks = {XmlTrack{"v0", "video", {{"red", "c1", 0, 29, 0, 30}}}};
  // The request promises 3 s; the timeline gives 1 s.
  auto mismatch = render(request(doc, "long.mp4", 90));
  ASSERT_EQ(mismatch.status, "failed");
  EXPECT_EQ(mismatch.error.value_or("").rfind("Rendered duration 1.", 0), 0u) << *mismatch.error;
  EXPECT_NE(mismatch.error->find("does not match timeline duration 3.000s."), std::string::npos);
  EXPECT_TRUE(has_code(mismatch, "render-output-duration-mismatch"));
  ASSERT_TRUE(mismatch.validation);
  EXPECT_FALSE(mismatch.validation->passed);
  EXPECT_EQ(mismatch.failure_category, "render_failed");

  auto in = request(doc, "silent.mp4", 30);
  in.render_options->audio_enabled = false;
  auto silent = render(in);
  ASSERT_EQ(silent.status, "succeeded") << silent.error.value_or("");
  EXPECT_EQ(silent.validation->audio_streams, 0u);
}

TEST_F(RenderWorkerTest, BadInputFailsWithReadableErrors) {
  XmlDocument empty;
  const struct {
    std::string xml;
    std::string error_start;
  } cases[] = {
      {"<mlt><profile", "parse render XML failed: "},
      {"<?xml version=\"1.0\"?><!DOCTYPE mlt [<!ENTITY a \"aaaa\">]><mlt/>",
       "parse render XML failed: document type declarations are refused"},
      {"<mlt><tractor><property name=\"nuvra_canvas_background\">#12345</property></tractor></mlt>",
       "render-background-invalid: expected a six-digit hex color"},
      {empty.text(), "Render XML contains no video timeline segments."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    auto in = request(empty, "bad.mp4");
    in.render_xml = c.xml;
    const auto job = render(in);
    ASSERT_EQ(job.status, "failed");
    EXPECT_EQ(job.error.value_or("").rfind(c.error_start, 0), 0u) << *job.error;
    EXPECT_EQ(job.stage, "failed");
    EXPECT_TRUE(has_code(job, "render-job-failed"));
  }
  // A missing source: ffmpeg's own words, category asset_missing; the file may yet appear, so
  // a retry stays on offer.
  XmlDocument missing;
  missing.producers = {{"gone", (media_ / "gone.mp4").string()}};
  missing.tracks = {XmlTrack{"v0", "video", {{"gone", "g", 0, 29, 0, 30}}}};
  const auto job = render(request(missing, "gone.mp4"));
  ASSERT_EQ(job.status, "failed");
  EXPECT_EQ(job.error->rfind("ffmpeg timeline render graph failed: ", 0), 0u) << *job.error;
  EXPECT_EQ(job.failure_category, "asset_missing");
  EXPECT_TRUE(job.retryable);
  EXPECT_FALSE(fs::exists(temp_path() / "out" / "gone.mp4"));
  // A lock without its snapshot is refused rather than rendered unbound.
  auto locked = request(missing, "locked.mp4");
  locked.metadata_json = bj::object{{"videoProjectId", "vp"}, {"videoProjectRevisionId", "r1"}};
  const auto refused = render(locked);
  ASSERT_EQ(refused.status, "failed");
  EXPECT_EQ(refused.error, "video_render_lock_invalid");
}

TEST_F(RenderWorkerTest, CancelDuringTheEncodeEndsFfmpegAndMovesNothing) {
  ASSERT_TRUE(make_clip(media_ / "red.mp4", "red", 1.0, 320, 240));
  XmlDocument doc;
  doc.width = 1920;
  doc.height = 1080;
  doc.producers = {{"red", (media_ / "red.mp4").string()}};
  // One second of source looped over ten minutes of still frames keeps ffmpeg busy.
  ASSERT_TRUE(make_picture(media_ / "still.png", "red", 1920, 1080));
  doc.producers.push_back({"still", (media_ / "still.png").string()});
  doc.tracks = {XmlTrack{"v0", "video", {{"still", "s", 0, 17999, 0, 18000}}}};
  auto in = request(doc, "cancelled.mp4");
  in.render_options->encoder_preset = "veryslow";
  auto started = start_render_job(in, 1, std::nullopt);
  ASSERT_TRUE(started);
  std::optional<std::uint32_t> pid;
  for (int i = 0; i < 600 && !pid; ++i) {
    auto job = find_render_job(started->job_id);
    if (job && job->stage == "render" && job->process_id) pid = job->process_id;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(pid) << "the encode never started";
  auto cancelled = cancel_render_job(started->job_id);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_TRUE(has_code(*cancelled, "render-job-cancelled"));
  const auto job = finish(started->job_id);
  EXPECT_EQ(job.status, "cancelled");
  EXPECT_EQ(job.stage, "cancelled");
  EXPECT_FALSE(job.error) << *job.error;
  // ffmpeg is gone within seconds and nothing reached the output path.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !fs::exists(fmt::format("/proc/{}", *pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(in.output_path));
  EXPECT_EQ(find_render_job(started->job_id)->status, "cancelled");
  // Cancel is final: the retry makes a new job that points back.
  auto retry = retry_render_job(started->job_id);
  ASSERT_TRUE(retry) << retry.error().text();
  EXPECT_EQ(retry->retry_of_job_id, started->job_id);
  EXPECT_EQ(retry->attempt, 2u);
  (void)cancel_render_job(retry->job_id);
  (void)finish(retry->job_id);
}

// A cancel ends the job's work wherever it lands: while a tool it runs first is at work, between
// two tools, or as the encode is being started. The worker is done within seconds then, instead
// of encoding on for minutes under a job that reads as cancelled.
TEST_F(RenderWorkerTest, ACancelAtAnyPointBeforeTheEncodeRunsEndsTheWork) {
  XmlDocument doc;
  ASSERT_NO_FATAL_FAILURE(long_still(doc));
  int made = 0;
  const auto start = [&] {
    auto in = request(doc, fmt::format("cancelled-{}.mp4", made++));
    in.render_options->encoder_preset = "veryslow";
    auto started = start_render_job(in, 1, std::nullopt);
    EXPECT_TRUE(started) << started.error().text();
    return started ? started->job_id : std::string();
  };
  // How long this build takes from the start to the running encode.
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::string> jobs{start()};
  bool encoding = false;
  for (int i = 0; i < 3000 && !encoding; ++i) {
    auto job = find_render_job(jobs[0]);
    encoding = job && job->stage == "render" && job->process_id;
    if (!encoding) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(encoding) << "the encode never started";
  const auto lead = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(cancel_render_job(jobs[0]));
  // Cancels spread over that time land before, during and after each step that starts a tool.
  constexpr int kSteps = 20;
  for (int step = 0; step < kSteps; ++step) {
    jobs.push_back(start());
    std::this_thread::sleep_for(lead * step / kSteps);
    ASSERT_TRUE(cancel_render_job(jobs.back()));
  }
  EXPECT_TRUE(wait_for_render_workers(nuvra::testing::scaled(std::chrono::seconds(20))))
      << "an encode went on after its job's cancel";
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    EXPECT_EQ(find_render_job(jobs[k])->status, "cancelled") << k;
    EXPECT_FALSE(fs::exists(temp_path() / "out" / fmt::format("cancelled-{}.mp4", k))) << k;
  }
}

// A worker is blocking work of the shared runtime: the program's stop returns only once the
// encode under way has ended (a detached worker ran on into the exit), and a job asked for after
// the stop has begun runs nothing and reads interrupted, as the next start would read it.
TEST_F(RenderWorkerTest, TheRuntimesStopAwaitsTheWorkerAndRefusesTheNext) {
  XmlDocument doc;
  ASSERT_NO_FATAL_FAILURE(long_still(doc));
  auto in = request(doc, "stopped.mp4");
  in.render_options->encoder_preset = "veryslow";
  auto started = start_render_job(in, 1, std::nullopt);
  ASSERT_TRUE(started) << started.error().text();
  bool encoding = false;
  for (int i = 0; i < 3000 && !encoding; ++i) {
    auto job = find_render_job(started->job_id);
    encoding = job && job->stage == "render" && job->process_id;
    if (!encoding) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(encoding) << "the encode never started";
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)cancel_render_job(started->job_id);
  });
  runtime::Runtime::shared().stop();
  const bool ended_with_the_stop = wait_for_render_workers(std::chrono::milliseconds(0));
  canceller.join();
  auto refused = start_render_job(request(doc, "refused.mp4"), 1, std::nullopt);
  const bool refused_ended = wait_for_render_workers(std::chrono::milliseconds(0));
  runtime::Runtime::shared().start();
  EXPECT_TRUE(ended_with_the_stop) << "the stop returned with the worker still running";
  EXPECT_EQ(finish(started->job_id).status, "cancelled");
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_TRUE(refused_ended);
  const auto job = find_render_job(refused->job_id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->status, "failed");
  EXPECT_EQ(job->stage, "interrupted");
  EXPECT_TRUE(job->retryable);
  EXPECT_FALSE(job->process_id);
  EXPECT_FALSE(fs::exists(temp_path() / "out" / "refused.mp4"));
}

TEST_F(RenderWorkerTest, TwoRendersAtOnceBothFinishWithTheirOwnOutput) {
  ASSERT_TRUE(make_clip(media_ / "red.mp4", "red", 1.0, 320, 240));
  ASSERT_TRUE(make_clip(media_ / "blue.mp4", "blue", 1.0, 320, 240));
  XmlDocument a, b;
  a.producers = {{"m", (media_ / "red.mp4").string()}};
  b.producers = {{"m", (media_ / "blue.mp4").string()}};
  a.tracks = b.tracks = {XmlTrack{"v0", "video", {{"m", "c", 0, 29, 0, 30}}}};
  auto ja = start_render_job(request(a, "a.mp4", 30), 1, std::nullopt);
  auto jb = start_render_job(request(b, "b.mp4", 30), 1, std::nullopt);
  ASSERT_TRUE(ja && jb);
  const auto ra = finish(ja->job_id);
  const auto rb = finish(jb->job_id);
  ASSERT_EQ(ra.status, "succeeded") << ra.error.value_or("");
  ASSERT_EQ(rb.status, "succeeded") << rb.error.value_or("");
  EXPECT_TRUE(near_colour(pixel_at(ra.output_path, 0.5, 10, 10), {255, 0, 0}));
  EXPECT_TRUE(near_colour(pixel_at(rb.output_path, 0.5, 10, 10), {0, 0, 255}));
  EXPECT_NE(ra.working_dir, rb.working_dir);
}

TEST_F(RenderWorkerTest, RetryFollowsTheRecordsRules) {
  XmlDocument empty;
  const auto failed = render(request(empty, "none.mp4"));
  ASSERT_EQ(failed.status, "failed");
  EXPECT_TRUE(failed.retryable);
  auto retry = retry_render_job(failed.job_id);
  ASSERT_TRUE(retry) << retry.error().text();
  EXPECT_EQ(retry->request, failed.request);
  const auto second = finish(retry->job_id);
  EXPECT_EQ(second.attempt, 2u);
  EXPECT_EQ(retry_render_job("video-render-nope").error().text(),
            "Video editor render job not found: video-render-nope");
  // A job that failed for good, or one still running, is refused.
  VideoEditorRenderJobRecord done = failed;
  done.job_id = "video-render-done";
  done.retryable = false;
  done.failure_category = "permission";
  done.error = "encoder exploded";
  register_render_job(done);
  EXPECT_EQ(retry_render_job(done.job_id).error().text(),
            "Video editor render job is not retryable: encoder exploded.");
  done.job_id = "video-render-running";
  done.status = "running";
  register_render_job(done);
  EXPECT_EQ(retry_render_job(done.job_id).error().text(),
            "Video editor render job is not retryable from status running.");
}

TEST(RenderMoveIntoPlace, PartialNamesAndTheMove) {
  const struct {
    std::optional<std::string> container;
    std::string output;
    std::string partial;
  } cases[] = {{std::nullopt, "/x/a.MOV", "partial.mov"},
               {std::nullopt, "/x/a", "partial.mp4"},
               {"MKV", "/x/a.mp4", "partial.MKV"},
               {std::nullopt, "/x/a.", "partial.mp4"}};
  for (const auto& c : cases) {
    VideoEditorStartRenderJobInput in;
    in.container = c.container;
    in.output_path = c.output;
    EXPECT_EQ(partial_output_name(in), c.partial) << c.output;
    EXPECT_EQ("partial." + render_job_container(in), c.partial) << c.output;
  }
}

TEST_F(RenderWorkerTest, MoveIntoPlaceReplacesTheOutputWhole) {
  const fs::path partial = temp_path() / "partial.mp4";
  const fs::path output = temp_path() / "o" / "final.mp4";
  fs::create_directories(output.parent_path());
  std::ofstream(partial) << "new bytes";
  std::ofstream(output) << "old";
  ASSERT_TRUE(move_into_place(partial, output));
  EXPECT_EQ(storage::read_file_if_exists(output)->value_or(""), "new bytes");
  EXPECT_FALSE(fs::exists(partial));
  // A partial that is not there fails both ways and leaves the old output as it was.
  auto missing = move_into_place(partial, output);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("move rendered MP4 into place failed: ", 0), 0u);
  EXPECT_EQ(storage::read_file_if_exists(output)->value_or(""), "new bytes");
  std::size_t leftovers = 0;
  for (const auto& e : fs::directory_iterator(output.parent_path())) leftovers += e.path() != output;
  EXPECT_EQ(leftovers, 0u);
}

}  // namespace
}  // namespace nuvra::commands::video_editor
