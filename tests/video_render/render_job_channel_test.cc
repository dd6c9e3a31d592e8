// Render jobs driven through the desktop's outside test channel with the real ffmpeg and
// ffprobe: a render started, followed and listed; refusals; a cancel during the encode and
// its retry; and a desktop killed mid-render, whose ffmpeg ends with it and whose job reads
// interrupted after the restart, while a second process reading the job file of a live render
// leaves it running.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/video_editor/render_authority.h"
#include "commands/video_editor/render_jobs.h"
#include "commands/video_editor/render_lock_test_fixture.h"
#include "commands/video_editor/render_test_media.h"
#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "platform/process.h"
#include "storage/app_database.h"
#include "storage/atomic_file.h"
#include "storage/read_only_guard.h"
#include "storage/runtime_root.h"
#include "storage_plane/state_layout.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/json_keys.h"
#include "testing/polling.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/record.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace ve = commands::video_editor;
using namespace commands::video_editor::testing;

// The tests share one course: write source media under media_, describe a timeline as an
// XmlDocument, start the desktop, send the document through input(), then poll with wait_for()
// until the job record satisfies a predicate. Starting the desktop is left to each test, because
// some must first set environment variables, a database or project files. The base class supplies
// the channel calls ok() and refused(), the temporary folder and the child's process number pid_.
class RenderJobChannelTest : public nuvra::testing::DesktopChannelTest {
 protected:
  RenderJobChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // The base set-up runs before the media folder is made under temp_path(). No desktop is started
  // here.
  void SetUp() override {
    DesktopChannelTest::SetUp();
    media_ = temp_path() / "media";
    fs::create_directories(media_);
  }

  // Builds the arguments for starting a render. Each job made this way belongs to
  // "video-project-1" and writes to out/<name> under the temporary folder; the helper does not
  // create that folder. The default preset keeps short renders quick, while the cancel, kill and
  // quit tests pass "veryslow" so that the encode is still going when they act on it.
  bj::value input(const XmlDocument& doc, const std::string& name, std::optional<int> frames,
                  const char* preset = "ultrafast") {
    bj::object in{{"projectId", "video-project-1"},
                  {"outputPath", (temp_path() / "out" / name).string()},
                  {"renderXml", doc.text()},
                  {"fps", doc.fps},
                  {"renderOptions", bj::object{{"encoderPreset", preset}}}};
    // Without a frame count the key is left out altogether rather than sent as null. When given,
    // it is the length the output is checked against: 300 frames at 30 a second means 10.000 s.
    if (frames) in["timelineDurationFrames"] = *frames;
    return bj::object{{"input", std::move(in)}};
  }

  // Asks for the job again and again until done() accepts the record, and returns that record. On
  // a failed call or a timeout it returns an empty object, so a caller that reads keys with at()
  // depends on the wait having succeeded; the tests that need a process number assert that the
  // object is not empty first.
  bj::object wait_for(const std::string& job_id, std::function<bool(const bj::object&)> done) {
    // 1200 rounds with a 50 ms pause give a job at least 60 seconds to reach the state.
    for (int i = 0; i < 1200; ++i) {
      bj::value job = ok("video_editor_get_render_job", bj::object{{"jobId", job_id}});
      // HasFailure() covers the whole test so far, so a failure recorded inside ok() ends the wait
      // at once instead of repeating for a minute.
      if (HasFailure() || !job.is_object()) return {};
      if (done(job.as_object())) return job.as_object();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "render job never reached the state: " << job_id;
    return {};
  }
  // An interrupted job counts as ended too, since it is stored with status "failed" and only its
  // stage says "interrupted". A cancelled job can satisfy this while its encoder is still shutting
  // down, which is why the cancel test waits for processId to become null instead.
  static bool terminal(const bj::object& job) {
    const std::string status(job.at("status").as_string());
    return status == "succeeded" || status == "failed" || status == "cancelled";
  }
  // Both conditions are needed: the callers go on to read processId as a number and to watch that
  // process, so the stage alone would not be enough.
  static bool encoding(const bj::object& job) {
    return job.at("stage") == "render" && job.at("processId").is_number();
  }

  // A timeline long enough to be caught in the middle of its encode. It draws a single still
  // picture, so the source is cheap to make although the output is large and long. Failures in
  // here are EXPECTs, which do not stop the calling test.
  XmlDocument long_render() {
    EXPECT_TRUE(make_picture(media_ / "still.png", "red", 1920, 1080));
    XmlDocument doc;
    doc.width = 1920;
    doc.height = 1080;
    doc.producers = {{"still", (media_ / "still.png").string()}};
    // The clip's numbers are its first and last source frame, its place on the timeline and its
    // length. The last frame is inclusive: 0 to 17999 is 18000 frames, ten minutes at 30 frames a
    // second.
    doc.tracks = {XmlTrack{"v0", "video", {{"still", "s", 0, 17999, 0, 18000}}}};
    return doc;
  }

  // One second of a red clip with sound, rendered whole.
  XmlDocument one_second_red() {
    EXPECT_TRUE(make_clip(media_ / "red.mp4", "red", 1.0, 320, 240));
    XmlDocument doc;
    doc.producers = {{"red", (media_ / "red.mp4").string()}};
    // The clip is made with sound and its producer is listed here; StartFollowAndListARender then
    // expects exactly one audio stream in the output.
    doc.audio_required = {"red"};
    // Frames 0 to 29 are the 30 frames that the callers pass to input() as the timeline's length.
    // A different count there would fail the duration check.
    doc.tracks = {XmlTrack{"v0", "video", {{"red", "c1", 0, 29, 0, 30}}}};
    return doc;
  }

  // Folder for the test's source clips and pictures, set in SetUp(). Outputs go elsewhere, to out/
  // beside it.
  fs::path media_;
};

// One job carries the whole test: its start answer, its finished record, its events file, its
// place in the list, and then the refusals. The list is read before the later start requests, so
// exactly one job is expected in it.
TEST_F(RenderJobChannelTest, StartFollowAndListARender) {
  const XmlDocument doc = one_second_red();
  // one_second_red() reports a failed clip with EXPECT, which lets the test run on; this check
  // stops it before a desktop is started for nothing.
  ASSERT_FALSE(HasFailure());
  start_desktop();
  // A fatal assertion inside a helper only returns from that helper, so the test has to look for
  // it and leave by itself. The same check follows every start_desktop() in these tests.
  if (HasFatalFailure()) return;
  bj::value started = ok("video_editor_start_render_job", input(doc, "one.mp4", 30));
  ASSERT_TRUE(started.is_object());
  const std::string id(started.at("jobId").as_string());
  // rfind with position 0 can only match at the very start, so a result of 0 means that the id
  // begins with this prefix.
  EXPECT_EQ(id.rfind("video-render-", 0), 0u);
  EXPECT_EQ(started.at("status"), "queued");
  EXPECT_EQ(started.at("attempt"), 1);
  // The record answers with all of its 33 keys, absent values as null.
  ASSERT_EQ(started.as_object().size(), 33u);
  EXPECT_TRUE(started.at("workerAudioMix").is_null());

  // Waiting for any end state rather than for "succeeded" lets a failed render show its record at
  // once instead of running into the timeout.
  const bj::object job = wait_for(id, terminal);
  ASSERT_EQ(job.at("status"), "succeeded") << bj::serialize(job);
  const bj::object& validation = job.at("validation").as_object();
  EXPECT_EQ(validation.at("passed"), true);
  EXPECT_EQ(validation.at("audioStreams"), 1);
  EXPECT_TRUE(fs::exists(temp_path() / "out" / "one.mp4"));
  // Samples half a second in, at the centre of a 320 by 240 picture. The comparison is approximate
  // because a lossy encode does not give back exact colour values.
  EXPECT_TRUE(near_colour(pixel_at(temp_path() / "out" / "one.mp4", 0.5, 160, 120), {255, 0, 0}));
  // Each step left one line in the job's events file, in order, with its percent.
  std::vector<std::pair<std::string, double>> steps;
  // The file is read only after the job has ended, so no line is still being written. It holds one
  // JSON object per line.
  std::ifstream events(std::string(job.at("eventLogPath").as_string()));
  for (std::string line; std::getline(events, line);) {
    const bj::value event = bj::parse(line);
    EXPECT_EQ(event.at("jobId"), bj::value(id));
    EXPECT_EQ(event.at("status"), "running");
    EXPECT_TRUE(event.at("time").is_string());
    steps.emplace_back(event.at("stage").as_string(), event.at("percent").to_number<double>());
  }
  ASSERT_FALSE(steps.empty());
  // Only the running steps are logged: the first line stands at 16 percent and the last at 88,
  // with no line for the queued state or for the final success.
  EXPECT_EQ(steps.front(), (std::pair<std::string, double>{"parse-render-xml", 16}));
  EXPECT_EQ(steps.back(), (std::pair<std::string, double>{"validate", 88}));
  // The encode's step is looked up by membership, so further steps before or after it do not break
  // the test.
  EXPECT_NE(std::find(steps.begin(), steps.end(), std::pair<std::string, double>{"render", 35}),
            steps.end());

  // A null query lists the jobs of all projects. The filtered query below names a project that has
  // no job, since input() uses "video-project-1", and must answer with an empty array rather than
  // an error.
  bj::value all = ok("video_editor_list_render_jobs", bj::object{{"query", nullptr}});
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.as_array().size(), 1u);
  EXPECT_EQ(all.as_array()[0].at("jobId"), bj::value(id));
  bj::value other = ok("video_editor_list_render_jobs",
                       bj::object{{"query", bj::object{{"projectId", "another"}}}});
  EXPECT_TRUE(other.as_array().empty());

  EXPECT_EQ(refused("video_editor_get_render_job", bj::object{{"jobId", "video-render-x"}}),
            "Video editor render job not found: video-render-x");
  EXPECT_EQ(refused("video_editor_retry_render_job", bj::object{{"jobId", id}}),
            "Video editor render job is not retryable from status succeeded.");
  // Cancelling a finished job is no error and changes nothing.
  bj::value after = ok("video_editor_cancel_render_job", bj::object{{"jobId", id}});
  EXPECT_EQ(after.at("status"), "succeeded");
  // refused() yields "<ok>" when the command went through. Comparing against that asserts only
  // that an empty request is turned down and leaves the wording open.
  EXPECT_NE(refused("video_editor_start_render_job", bj::object{{"input", bj::object{}}}), "<ok>");
  // A remote source is refused before the job is queued.
  XmlDocument remote;
  // The leading spaces and the capital letters of the scheme are deliberate input: the check for
  // remote sources has to see through both. The expected text names the clip "c", not the producer
  // "r".
  remote.producers = {{"r", "  HTTPS://example.invalid/a.mp4"}};
  remote.tracks = {XmlTrack{"v0", "video", {{"r", "c", 0, 29, 0, 30}}}};
  EXPECT_EQ(refused("video_editor_start_render_job", input(remote, "r.mp4", 30))
                .rfind("render-source-materialization-required: c references remote source", 0),
            0u);
}

// The render job, the preview frame, the session and the content measurement answer in their
// records' key order; the job answers in the order its job file holds.
TEST_F(RenderJobChannelTest, AnswersKeepTheRecordsKeyOrder) {
  const XmlDocument doc = one_second_red();
  ASSERT_FALSE(HasFailure());
  start_desktop();
  if (HasFatalFailure()) return;
  const bj::value started = ok("video_editor_start_render_job", input(doc, "keys.mp4", 30));
  ASSERT_TRUE(started.is_object());
  const std::string id(started.at("jobId").as_string());
  // The job must have ended before its file is read below, so that the file is no longer changing
  // and the third call can list a finished job.
  const bj::object finished = wait_for(id, terminal);
  // A missing file turns into empty text, which does not parse, so the assertion below reports it
  // instead of the test reading through an empty optional.
  auto file = json::parse(storage::read_file_if_exists(ve::render_job_file_path(id))->value_or(""));
  ASSERT_TRUE(file) << file.error().text();
  const std::vector<std::string> job_keys = nuvra::testing::keys_of(*file);
  // The key order found on disk becomes the expected order for the start, get and list answers.
  // Only the count and the first six names are written out here, so adding a field to the record
  // means changing the 33 here and in StartFollowAndListARender.
  ASSERT_EQ(job_keys.size(), 33u);
  EXPECT_EQ(std::vector<std::string>(job_keys.begin(), job_keys.begin() + 6),
            (std::vector<std::string>{"schemaVersion", "jobId", "projectId", "status",
                                      "progressPercent", "stage"}));

  const bj::array layers{bj::object{{"assetId", "asset-red"},
                                    {"clipId", "clip-red"},
                                    {"kind", "video"},
                                    {"path", (media_ / "red.mp4").string()},
                                    {"sourceTimeSeconds", 0.5}}};
  // One spec serves two commands: the preview session takes it as it is, the single frame needs a
  // playhead besides.
  const bj::object spec{
      {"projectId", "p"}, {"fps", 30}, {"width", 320}, {"height", 180}, {"layers", layers}};
  bj::object frame_input = spec;
  frame_input["playheadFrame"] = 15;
  const std::vector<std::string> frame_keys{"framePath", "frameDataUrl", "frameMs",
                                            "cacheHit",  "layerCount",   "diagnostics"};
  // The commands run while this table is being built, from the top row down. Only key names and
  // their order are compared, so the start answer can be checked although the job has moved on
  // since it was given.
  const struct {
    const char* what;
    bj::value answer;
    std::vector<std::string> keys;
  } rows[] = {
      {"video_editor_start_render_job", started, job_keys},
      {"video_editor_get_render_job", finished, job_keys},
      {"video_editor_list_render_jobs",
       ok("video_editor_list_render_jobs", bj::object{{"query", nullptr}}).at(0), job_keys},
      {"video_editor_render_preview_frame",
       ok("video_editor_render_preview_frame", bj::object{{"input", frame_input}}), frame_keys},
      {"video_editor_create_preview_session",
       ok("video_editor_create_preview_session", bj::object{{"input", bj::object{{"spec", spec}}}}),
       {"sessionId", "capabilities", "diagnostics"}},
      {"video_editor_measure_export_content",
       ok("video_editor_measure_export_content",
          bj::object{{"path", (media_ / "red.mp4").string()}}),
       {"durationSeconds", "blackSeconds", "longestBlackSeconds", "hasAudio", "silentSeconds"}},
      {"video_editor_write_assembly_bundle",
       ok("video_editor_write_assembly_bundle",
          bj::object{{"input", bj::object{{"outputPath", (temp_path() / "bundle.zip").string()},
                                          {"manifestJson", bj::object{}},
                                          {"projectJson", bj::object{}}}}}),
       {"path", "bytes", "entries"}},
  };
  // Each row is an EXPECT, so one wrong answer does not hide the others. The whole answer is
  // printed to show what came instead.
  for (const auto& row : rows) {
    EXPECT_EQ(nuvra::testing::keys_of(row.answer), row.keys)
        << row.what << ": " << bj::serialize(row.answer);
  }
}

// A clip that asks for its full-quality source while it holds only an analysis sample: the
// copy is fetched once per address and drawn, or the sample stays and the strict segment check
// refuses it, with the fetch's failure in the diagnostics.
TEST_F(RenderJobChannelTest, AnalysisSamplesArePromotedToTheirFullQualityCopy) {
  ASSERT_TRUE(make_clip(media_ / "blue.mp4", "blue", 1.0, 320, 240, false));
  const struct {
    const char* name;
    std::string fetch;  // the stand-in downloader's body
    const char* status;
    // Expected number of downloader runs. A successful copy is shared by both clips, giving one
    // run; a failed fetch is not remembered, so each of the two clips tries again, giving two.
    int runs;
    const char* diagnostic;
    std::string error;
  } cases[] = {
      {"fetched", "cp '" + (media_ / "blue.mp4").string() + "' \"$(dirname \"$OUT\")/source.mp4\"",
       "succeeded", 1, "render-source-promoted-to-full-cache", ""},
      {"refused", "echo 'site says no' >&2; exit 1", "failed", 2,
       "render-source-full-cache-unavailable",
       "render-source-materialization-required: c1 only has an analysis sample; download/cache it "
       "locally or replace it with a local video before export."},
  };
  const fs::path runs = temp_path() / "yt-dlp-runs";
  const fs::path script = temp_path() / "bin" / "yt-dlp";
  // Must be set before the desktop starts, because a child process gets its environment at launch
  // and later changes here would not reach it. The script itself can be written afterwards, and is
  // replaced for each case under the same path.
  env_.set("NUVRA_VIDEO_YT_DLP", script.string());
  start_desktop();
  if (HasFatalFailure()) return;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The run counter lives in this file, so it is removed to let each case count from zero.
    fs::remove(runs);
    write_fake_yt_dlp(script, runs, c.fetch);
    // Each case has its own cache folder. With a shared one, the copy fetched in the first case
    // could be found in the second, and its failing download would never be tried.
    const fs::path cache = media_ / c.name;
    fs::create_directories(cache / "sample-media");
    // The sample is red and the full-quality clip is blue, so the colour of the output tells which
    // of the two was drawn.
    ASSERT_TRUE(make_clip(cache / "sample-media" / "sample.mp4", "red", 1.0, 320, 240, false));
    XmlDocument doc;
    // Two producers point at the same sample and, through the properties below, at the same
    // address. This is what makes the reuse of one download visible.
    doc.producers = {{"a", (cache / "sample-media" / "sample.mp4").string()},
                     {"b", (cache / "sample-media" / "sample.mp4").string()}};
    for (const char* p : {"a", "b"}) {
      doc.producer_properties.push_back({p, "nuvra_source_url", "https://media.example/v1"});
      doc.producer_properties.push_back({p, "nuvra_source_type", "youtube"});
      doc.producer_properties.push_back({p, "nuvra_render_source_policy", "prefer-full-cache"});
    }
    // The two clips split one second: c1 shows source frames 0 to 14 from the start, c2 shows 15
    // to 29 from frame 15 on.
    doc.tracks = {XmlTrack{"v0", "video", {{"a", "c1", 0, 14, 0, 15}, {"b", "c2", 15, 29, 15, 15}}}};
    bj::value started =
        ok("video_editor_start_render_job", input(doc, std::string(c.name) + ".mp4", 30));
    ASSERT_TRUE(started.is_object());
    const bj::object job = wait_for(std::string(started.at("jobId").as_string()), terminal);
    ASSERT_EQ(job.at("status"), c.status) << bj::serialize(job);
    EXPECT_EQ(fake_yt_dlp_runs(runs), c.runs);
    std::vector<std::string> codes, messages;
    for (const bj::value& d : job.at("diagnostics").as_array()) {
      // The job may carry other diagnostics, so only those with the case's code are collected and
      // counted.
      if (d.at("code") != c.diagnostic) continue;
      codes.emplace_back(d.at("code").as_string());
      messages.emplace_back(d.at("message").as_string());
    }
    // The cast matters: comparing two char pointers would compare addresses instead of text.
    if (std::string_view(c.status) == "succeeded") {
      // One promotion note: the second clip of the address reuses the first one's copy.
      ASSERT_EQ(codes.size(), 1u);
      EXPECT_EQ(messages[0], "Using high-quality render source " +
                                 (cache / "media" / "source.mp4").string() + " (youtube).");
      // 0.7 s is frame 21, which lies in the second clip. Blue there shows that the clip which did
      // not download anything was promoted as well.
      EXPECT_TRUE(near_colour(pixel_at(temp_path() / "out" / "fetched.mp4", 0.7, 160, 120), {0, 0, 255}));
    } else {
      // Both clips note their own fallback, and the note ends with what the downloader wrote to
      // its error output. The job's error below names only c1, the first clip on the timeline.
      ASSERT_EQ(codes.size(), 2u);
      EXPECT_EQ(messages[0],
                "Could not prepare high-quality render source; falling back to analysis sample. "
                "site says no");
      EXPECT_EQ(job.at("error"), bj::value(c.error));
      EXPECT_EQ(job.at("failureCategory"), "render_failed");
      EXPECT_EQ(job.at("retryable"), true);
    }
  }
}

// Both sides of a transition are cut at their handle and the handle stretches are drawn from
// still-frame sequences decoded into the job's working folder.
TEST_F(RenderJobChannelTest, TransitionHandlesAreDecodedIntoFrameSequences) {
  // Each source has 60 frames, of which its clip uses 0 to 44. The 15 left over give the first
  // clip material to show after the cut.
  ASSERT_TRUE(make_clip(media_ / "red.mp4", "red", 2.0, 320, 240, false));
  // The colour is given as a number because ffmpeg's "green" is only half bright, (0, 128, 0), as
  // the preview test expects, while the checks below want (0, 255, 0).
  ASSERT_TRUE(make_clip(media_ / "green.mp4", "0x00FF00", 2.0, 320, 240, false));
  XmlDocument doc;
  doc.producers = {{"red", (media_ / "red.mp4").string()}, {"green", (media_ / "green.mp4").string()}};
  doc.tracks = {XmlTrack{"v0", "video", {{"red", "a", 0, 44, 0, 45}, {"green", "b", 0, 44, 45, 45}}}};
  // The transition lies evenly over the cut: 30 frames around frame 45 cover 30 to 60, which is
  // 1.0 s to 2.0 s. The samples below follow from this: 0.3 s and 2.7 s lie outside it, 1.1 s is a
  // tenth of the way through and 1.8 s is four fifths.
  doc.tractor_properties = {
      {"nuvra_transition_graph_refs",
       R"([{"id":"t1","kind":"wipe-left","trackId":"v0","fromClipId":"a","toClipId":"b","cutFrame":45,"durationFrames":30}])"}};
  start_desktop();
  if (HasFatalFailure()) return;
  // 90 frames are the two clips of 45 end to end. The transition overlaps existing time and does
  // not shorten the timeline.
  bj::value started = ok("video_editor_start_render_job", input(doc, "wipe.mp4", 90));
  ASSERT_TRUE(started.is_object());
  const bj::object job = wait_for(std::string(started.at("jobId").as_string()), terminal);
  ASSERT_EQ(job.at("status"), "succeeded") << bj::serialize(job);
  // One folder for each clip's handle (frames 30..45 of the first, 45..60 of the second), one
  // picture per frame.
  std::vector<std::pair<std::string, int>> handles;
  // This relies on the working folder and its decoded pictures still being there after the job has
  // succeeded.
  for (const auto& entry : fs::directory_iterator(std::string(job.at("workingDir").as_string()))) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("motion-handles-")) continue;
    // The first 17 characters are "motion-handles-", the clip's number and a dash. Cutting there
    // drops the rest of the folder name, which the test does not fix.
    handles.emplace_back(name.substr(0, 17),
                         static_cast<int>(std::distance(fs::directory_iterator(entry.path()),
                                                        fs::directory_iterator())));
  }
  // A directory is listed in no particular order, so the entries are sorted before they are
  // compared.
  std::sort(handles.begin(), handles.end());
  EXPECT_EQ(handles, (std::vector<std::pair<std::string, int>>{{"motion-handles-0-", 15},
                                                                {"motion-handles-1-", 15}}));
  const fs::path out = temp_path() / "out" / "wipe.mp4";
  EXPECT_TRUE(near_colour(pixel_at(out, 0.3, 160, 120), {255, 0, 0}));
  // Late in the wipe the right side already shows the second clip, the left side still the
  // first clip's last handle frames.
  EXPECT_TRUE(near_colour(pixel_at(out, 1.8, 300, 120), {0, 255, 0}, 60));
  EXPECT_TRUE(near_colour(pixel_at(out, 1.1, 10, 120), {255, 0, 0}, 60));
  EXPECT_TRUE(near_colour(pixel_at(out, 2.7, 160, 120), {0, 255, 0}));
}

// The job's container is the request's, else the output's extension in lower case, else mp4;
// the stored job keeps it.
TEST_F(RenderJobChannelTest, TheContainerFollowsTheRequestElseTheOutputsExtension) {
  const XmlDocument doc = one_second_red();
  ASSERT_FALSE(HasFailure());
  // Each row settles one branch: a capital extension is lowered, a name without extension falls
  // back to mp4, and a request for mp4 wins over an output called .mov.
  const struct {
    const char* output;
    std::optional<std::string> container;
    const char* expected;
  } cases[] = {
      {"Upper.MOV", std::nullopt, "mov"},
      {"plain", std::nullopt, "mp4"},
      {"given.mov", "mp4", "mp4"},
  };
  start_desktop();
  if (HasFatalFailure()) return;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    bj::value request = input(doc, c.output, 30);
    // The key is added only where the row has a value; in the other rows it is absent, which is
    // the case where the output's name decides.
    if (c.container) request.at("input").as_object()["container"] = *c.container;
    const bj::value started = ok("video_editor_start_render_job", request);
    ASSERT_TRUE(started.is_object());
    EXPECT_EQ(started.at("container"), c.expected);
    // One render at a time keeps the jobs apart.
    const bj::object job = wait_for(std::string(started.at("jobId").as_string()), terminal);
    EXPECT_EQ(job.at("container"), c.expected) << bj::serialize(job);
  }
  // A container given twice is refused before a job is queued.
  bj::value doubled = input(doc, "twice.mov", 30);
  doubled.at("input").as_object()["container"] = "mov";
  // A JSON object in memory cannot hold the same key twice, so the request is turned into text and
  // the second key is written in by hand, giving "container":"mov","container":"mp4". It has to go
  // out through refused_text(), which takes the arguments as text.
  std::string text = bj::serialize(doubled);
  const std::string tail = "\"container\":\"mov\"";
  const std::size_t at = text.find(tail);
  // The search depends on the serializer writing no spaces around the colon. If that ever changes,
  // the test stops here rather than sending a request without the duplicate.
  ASSERT_NE(at, std::string::npos) << text;
  text.insert(at + tail.size(), ",\"container\":\"mp4\"");
  EXPECT_EQ(refused_text("video_editor_start_render_job", text),
            "invalid args `input` for command `video_editor_start_render_job`: duplicate field "
            "`container`");
  // Three jobs were started above, so a list of three proves that the doubled request left none
  // behind. An empty argument object, without a query, lists everything.
  const bj::value listed = ok("video_editor_list_render_jobs", bj::object{});
  ASSERT_TRUE(listed.is_array());
  EXPECT_EQ(listed.as_array().size(), std::size(cases));
}

// Failures end the job with the error, a category and a retry hint derived from its text.
TEST_F(RenderJobChannelTest, FailedRendersNameTheirCategoryAndRetryHint) {
  ASSERT_TRUE(make_clip(media_ / "red.mp4", "red", 1.0, 320, 240, false));
  // The base of all cases: a one-second clip that renders by itself. Each variant copies it and
  // spoils one thing, so the error can only come from that change.
  XmlDocument short_clip;
  short_clip.producers = {{"red", (media_ / "red.mp4").string()}};
  short_clip.tracks = {XmlTrack{"v0", "video", {{"red", "c1", 0, 29, 0, 30}}}};
  XmlDocument missing = short_clip;
  missing.producers = {{"red", (media_ / "gone.mp4").string()}};
  XmlDocument background = short_clip;
  // Five digits where a colour needs six.
  background.tractor_properties = {{"nuvra_canvas_background", "#12345"}};
  // A code component frame set of two frames, its metadata and manifest agreeing; each case
  // below changes one thing, and the check's code is the job's error.
  const fs::path set = temp_path() / "set";
  fs::create_directories(set / "frames");
  ASSERT_TRUE(make_picture(set / "frames" / "000000.png", "green", 320, 240));
  ASSERT_TRUE(make_picture(set / "frames" / "000001.png", "green", 320, 240));
  const std::string cc_digest = "sha256:" + std::string(64, 'a');
  bj::object manifest{{"schemaVersion", "nuvra.video.code-component.frames.v1"},
                      {"status", "ready"},
                      {"componentId", "cmp"},
                      {"rendererVersion", "1"},
                      {"rendererDigest", cc_digest},
                      {"sourceDigest", cc_digest},
                      {"renderDigest", cc_digest},
                      {"frameCount", 2},
                      {"fps", 30},
                      {"width", 320},
                      {"height", 240},
                      {"transparent", true},
                      {"frames", bj::array()}};
  // The manifest gets the real digests of the pictures just written, in frame order. Unchanged, it
  // agrees with the files, and each case can then break a single entry.
  for (const char* name : {"000000.png", "000001.png"}) {
    manifest["frames"].as_array().push_back(
        bj::object{{"file", name},
                   {"sha256", "sha256:" + *sha256_hex_of_file((set / "frames" / name).string())}});
  }
  // Repeats the manifest's identity and size fields, which are checked against each other, and
  // adds the place on the timeline: two frames from frame 0 on track v0. The pattern's %06d turns
  // frame 0 into 000000.png and frame 1 into 000001.png.
  const bj::object ref{{"trackId", "v0"},
                       {"clipId", "cc"},
                       {"componentId", "cmp"},
                       {"rendererVersion", "1"},
                       {"rendererDigest", cc_digest},
                       {"sourceDigest", cc_digest},
                       {"renderDigest", cc_digest},
                       {"framePattern", (set / "frames" / "%06d.png").string()},
                       {"frameCount", 2},
                       {"fps", 30},
                       {"width", 320},
                       {"height", 240},
                       {"startFrame", 0},
                       {"durationFrames", 2},
                       {"sourceInFrame", 0}};
  // Writes the manifest to a file named after the case and returns a document whose component
  // reference points at it. The reference and manifest are passed as const and copied, so the
  // shared ones stay usable for later cases. The track v0 named by the reference is empty, and the
  // ordinary clip moves to v1.
  auto component = [&](const std::string& name, const bj::object& r, const bj::object& m) {
    const fs::path path = set / (name + ".json");
    // The temporary stream closes at the end of this statement, so the manifest is complete on
    // disk before any render can read it.
    std::ofstream(path) << bj::serialize(m);
    bj::object with = r;
    with["manifestPath"] = path.string();
    XmlDocument doc = short_clip;
    doc.tracks = {XmlTrack{"v0", "video", {}, 0},
                  XmlTrack{"v1", "video", short_clip.tracks[0].clips, 1}};
    doc.tractor_properties = {{"nuvra_code_component_refs", bj::serialize(bj::array{with})}};
    return doc;
  };
  // The metadata's texts are compared trimmed: the manifest agrees, so the check reaches the
  // frames, the second of which has another file's digest.
  bj::object spaced_ref = ref;
  spaced_ref["componentId"] = " cmp ";
  bj::object wrong_second = manifest;
  // The expected error is the hash error, which is only reached if " cmp " was accepted as equal
  // to "cmp". A mismatch in the metadata would have stopped the check before any frame was read.
  wrong_second["frames"].as_array()[1].as_object()["sha256"] = "sha256:" + std::string(64, 'b');
  // A width written as a float is no frame size.
  bj::object float_width = ref;
  // 320.0 equals the manifest's 320 as a number, yet stays a floating-point value when the
  // reference is written out and parsed again. It must be refused for its kind, not for its
  // amount.
  float_width["width"] = 320.0;
  // The first frame's header is whole but its pixels are not: only the header's size is
  // checked, so the check goes on to the second frame's wrong digest.
  {
    std::ifstream in(set / "frames" / "000000.png", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const auto idat = bytes.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    // In a PNG the header chunk with width and height comes before the first IDAT chunk. Cutting
    // right after the four letters keeps the size readable, and the zero bytes appended next take
    // the place of the compressed pixels.
    bytes.resize(idat + 4);
    bytes += std::string(64, '\0');
    std::ofstream(set / "frames" / "d000000.png", std::ios::binary) << bytes;
  }
  // The damaged set needs a second frame under its own "d" names, because the pattern below is
  // applied to both frame numbers.
  fs::copy_file(set / "frames" / "000001.png", set / "frames" / "d000001.png");
  bj::object damaged_ref = ref;
  damaged_ref["framePattern"] = (set / "frames" / "d%06d.png").string();
  bj::object damaged = wrong_second;
  // The manifest is given the damaged file's own digest. Otherwise the first frame would already
  // fail with the same hash error, and the case would no longer show that the check passed over
  // the broken pixels.
  damaged["frames"].as_array()[0].as_object()["sha256"] =
      "sha256:" + *sha256_hex_of_file((set / "frames" / "d000000.png").string());
  const struct {
    const char* name;
    XmlDocument doc;
    int frames;
    std::string error;  // the whole text, or its start when it ends in "..."
    const char* category;
    bool retryable;
  } cases[] = {
      {"duration", short_clip, 300,
       "Rendered duration 1.000s does not match timeline duration 10.000s.", "render_failed", true},
      {"missing", missing, 30, "ffmpeg timeline render graph failed: ...", "asset_missing", true},
      {"background", background, 30, "render-background-invalid: expected a six-digit hex color",
       "render_failed", true},
      {"component metadata spaced", component("spaced", spaced_ref, wrong_second), 30,
       "render-code-component-frame-hash-invalid", "render_failed", true},
      {"component width a float", component("float", float_width, manifest), 30,
       "render-code-component-format-mismatch", "render_failed", true},
      {"component frame pixels damaged", component("damaged", damaged_ref, damaged), 30,
       "render-code-component-frame-hash-invalid", "render_failed", true},
  };
  // The whole table, with its manifests and pictures, is built before the desktop starts; the jobs
  // then run one after another, each waited for.
  start_desktop();
  if (HasFatalFailure()) return;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bj::value started =
        ok("video_editor_start_render_job", input(c.doc, std::string(c.name) + ".mp4", c.frames));
    ASSERT_TRUE(started.is_object());
    const bj::object job = wait_for(std::string(started.at("jobId").as_string()), terminal);
    ASSERT_EQ(job.at("status"), "failed") << bj::serialize(job);
    EXPECT_EQ(job.at("stage"), "failed");
    // A failed job also ends at 100 percent, so the progress alone says that the job is over, not
    // that it worked.
    EXPECT_EQ(job.at("progressPercent"), 100.0);
    const std::string error(job.at("error").as_string());
    // The three dots are a mark in the table and not part of the message, so they are cut off
    // before the starts are compared. It is used where ffmpeg's own words follow.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 3))) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_EQ(job.at("failureCategory"), c.category);
    EXPECT_EQ(job.at("retryable"), c.retryable);
    const bj::array& notes = job.at("diagnostics").as_array();
    ASSERT_FALSE(notes.empty());
    // The last diagnostic repeats the job's error in full, so a reader of the diagnostics alone
    // still learns why the render ended.
    EXPECT_EQ(notes.back(), (bj::object{{"level", "error"}, {"code", "render-job-failed"},
                                        {"message", error}}));
    // A failed validation leaves its record with the job.
    if (std::string_view(c.name) == "duration") {
      EXPECT_EQ(job.at("validation").at("passed"), false);
      // The duration is measured on the finished file, and a mismatch does not remove it: the
      // one-second output stays where the request put it.
      EXPECT_TRUE(fs::exists(temp_path() / "out" / "duration.mp4"));
    }
  }
}

// Writes raw bytes through the channel and measures a clip's content, each with its refusals. The
// target lies two folders deep in a path that the test does not create, so the command has to make
// the parents.
TEST_F(RenderJobChannelTest, ExportFileAndItsMeasurement) {
  start_desktop();
  if (HasFatalFailure()) return;
  const fs::path path = temp_path() / "exports" / "deep" / "a.bin";
  EXPECT_EQ(ok("video_editor_write_export_file",
               bj::object{{"path", path.string()}, {"bytes", bj::array{0, 255, 10}}}),
            bj::value(path.string()));
  // The length of 3 is passed explicitly because the first byte is zero, and a string built from
  // the literal alone would end there. The bytes 0, 255 and 10 also show that nothing is converted
  // as text.
  EXPECT_EQ(storage::read_file_if_exists(path)->value_or(""), std::string("\x00\xff\n", 3));
  EXPECT_EQ(refused("video_editor_write_export_file", bj::object{{"path", ""}, {"bytes", bj::array{}}}),
            "Output path is empty.");
  // 256 is the first value that does not fit in a byte; it must be refused rather than wrapped to
  // 0.
  EXPECT_NE(refused("video_editor_write_export_file", bj::object{{"path", path.string()}, {"bytes", bj::array{256}}}),
            "<ok>");
  ASSERT_TRUE(make_clip(media_ / "black.mp4", "black", 2.0, 160, 120));
  bj::value m = ok("video_editor_measure_export_content",
                   bj::object{{"path", (media_ / "black.mp4").string()}});
  ASSERT_TRUE(m.is_object());
  EXPECT_EQ(m.at("hasAudio"), true);
  // The clip is black for its full 2 seconds; the bound of 1.5 leaves room for how the measurement
  // treats the edges.
  EXPECT_GT(m.at("blackSeconds").to_number<double>(), 1.5);
  // The path exists but is a folder, and it gets the same answer as a missing file.
  EXPECT_EQ(refused("video_editor_measure_export_content", bj::object{{"path", media_.string()}}),
            "video_export_content_file_missing");
}

// The bundle carries the preview only when its file is there; a missing one leaves the entry
// out and the bundle is still written. A missing output file still fails the bundle.
TEST_F(RenderJobChannelTest, AssemblyBundleLeavesOutAPreviewThatIsNotThere) {
  start_desktop();
  if (HasFatalFailure()) return;
  // Plain text is enough here, as the bundle takes the media files in without looking at their
  // format.
  nuvra::testing::write_file(media_ / "out.mp4", "output bytes");
  nuvra::testing::write_file(media_ / "preview.webm", "preview bytes");
  const fs::path missing = media_ / "gone.webm";
  const struct {
    const char* name;
    fs::path output;
    fs::path preview;
    std::vector<std::string> entries;  // empty: refused with `error`
    std::string error;
  } cases[] = {
      {"preview there",
       media_ / "out.mp4",
       media_ / "preview.webm",
       {"manifest.json", "project.nuvra-video.json", "media/output.mp4", "media/preview.webm"}},
      {"preview missing",
       media_ / "out.mp4",
       missing,
       {"manifest.json", "project.nuvra-video.json", "media/output.mp4"}},
      {"output missing",
       missing,
       media_ / "preview.webm",
       {},
       "open assembly source " + missing.string() + " failed: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bundle = temp_path() / "bundles" / (std::string(c.name) + ".zip");
    const bj::object args{{"input", bj::object{{"outputPath", bundle.string()},
                                               {"manifestJson", bj::object{}},
                                               {"projectJson", bj::object{}},
                                               {"outputMediaPath", c.output.string()},
                                               {"previewMediaPath", c.preview.string()}}}};
    // An empty entry list marks the row that must be refused. Besides the error, no bundle may
    // appear at the requested path, so a caller cannot mistake a half-written file for a result.
    if (c.entries.empty()) {
      EXPECT_EQ(refused("video_editor_write_assembly_bundle", args), c.error);
      EXPECT_FALSE(fs::exists(bundle));
      continue;
    }
    const bj::value written = ok("video_editor_write_assembly_bundle", args);
    ASSERT_TRUE(written.is_object());
    std::vector<std::string> entries;
    for (const bj::value& e : written.at("entries").as_array()) entries.emplace_back(e.as_string());
    // The comparison covers order as well as content: the manifest first, then the project, then
    // the media under fixed names whatever the source files are called.
    EXPECT_EQ(entries, c.entries);
    // The reported size is that of the finished zip on disk, not the sum of what went into it.
    EXPECT_EQ(written.at("bytes").to_number<std::uint64_t>(), fs::file_size(bundle));
  }
}

// Draws the same green clip as a single frame and through a session, then checks the refusals and
// the session's status. The times follow from the playhead at 30 frames a second: frame 15 gives
// 500 ms, frame 30 gives 1000 ms.
TEST_F(RenderJobChannelTest, PreviewFrameAndSessionAnswerWithJpegFrames) {
  ASSERT_TRUE(make_clip(media_ / "green.mp4", "green", 2.0, 320, 180, false));
  start_desktop();
  if (HasFatalFailure()) return;
  bj::array layers{bj::object{{"assetId", "asset-green"},
                              {"clipId", "clip-green"},
                              {"kind", "video"},
                              {"path", (media_ / "green.mp4").string()},
                              {"sourceTimeSeconds", 0.5}}};
  bj::value frame = ok("video_editor_render_preview_frame",
                       bj::object{{"input", bj::object{{"projectId", "p"},
                                                       {"playheadFrame", 15},
                                                       {"fps", 30},
                                                       {"width", 320},
                                                       {"height", 180},
                                                       {"layers", layers}}}});
  ASSERT_TRUE(frame.is_object());
  // The first request for this picture in a fresh desktop, so it cannot come from the cache.
  EXPECT_EQ(frame.at("cacheHit"), false);
  EXPECT_EQ(frame.at("frameMs"), 500);
  const std::string path(frame.at("framePath").as_string());
  EXPECT_TRUE(path.ends_with(".jpg"));
  // ffmpeg's "green" is (0, 128, 0). The wide tolerance allows for the losses of video and JPEG
  // coding.
  EXPECT_TRUE(near_colour(pixel_at(path, 0, 160, 90), {0, 128, 0}, 40));
  // "/9j/" is how the bytes FF D8 FF, with which a JPEG file starts, look in base64. The check
  // therefore covers the data itself and not only the declared type.
  EXPECT_TRUE(std::string_view(frame.at("frameDataUrl").as_string())
                  .starts_with("data:image/jpeg;base64,/9j/"));
  // A caller that asks for a PNG still gets the editor's JPEG, and may leave the data out.
  bj::value named = ok("video_editor_render_preview_frame",
                       bj::object{{"input", bj::object{{"projectId", "p"},
                                                       {"playheadFrame", 15},
                                                       {"fps", 30},
                                                       {"width", 320},
                                                       {"height", 180},
                                                       {"layers", layers},
                                                       {"output", bj::object{{"format", "png"},
                                                                             {"inline", false}}}}}});
  ASSERT_TRUE(named.is_object());
  EXPECT_TRUE(std::string_view(named.at("framePath").as_string()).ends_with(".jpg"));
  // With inline false the key stays in the answer and its value is null.
  EXPECT_EQ(named.at("frameDataUrl"), nullptr);
  EXPECT_EQ(refused("video_editor_render_preview_frame",
                    bj::object{{"input", bj::object{{"projectId", "p"},
                                                    {"playheadFrame", 0},
                                                    {"fps", 30},
                                                    {"width", 320},
                                                    {"height", 180},
                                                    {"layers", bj::array{}}}}}),
            "No visual layers are available for native preview.");

  bj::value session = ok("video_editor_create_preview_session",
                         bj::object{{"input", bj::object{{"spec", bj::object{{"projectId", "p"},
                                                                             {"fps", 30},
                                                                             {"width", 320},
                                                                             {"height", 180},
                                                                             {"layers", layers}}}}}});
  ASSERT_TRUE(session.is_object());
  const std::string id(session.at("sessionId").as_string());
  EXPECT_TRUE(id.starts_with("video-preview-session-"));
  EXPECT_EQ(session.at("capabilities").at("drawtext"), true);
  bj::value seeked = ok("video_editor_seek_preview_session",
                        bj::object{{"input", bj::object{{"sessionId", id}, {"playheadFrame", 30}}}});
  ASSERT_TRUE(seeked.is_object());
  EXPECT_EQ(seeked.at("frameMs"), 1000);
  EXPECT_TRUE(std::string_view(seeked.at("framePath").as_string()).ends_with(".jpg"));
  EXPECT_TRUE(std::string_view(seeked.at("frameDataUrl").as_string())
                  .starts_with("data:image/jpeg;base64,/9j/"));
  EXPECT_EQ(refused("video_editor_seek_preview_session",
                    bj::object{{"input", bj::object{{"sessionId", "nope"}, {"playheadFrame", 1}}}}),
            "Native preview session nope was not found.");

  // The status follows the seek: the playhead's time, the session still paused, its
  // diagnostics those of its creation, written in their record's order.
  bj::value status =
      ok("video_editor_get_preview_session_status", bj::object{{"sessionId", id}});
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(nuvra::testing::keys_of(status),
            (std::vector<std::string>{"sessionId", "status", "frameMs", "droppedFrames",
                                      "diagnostics"}));
  EXPECT_EQ(status.at("sessionId"), bj::value(id));
  EXPECT_EQ(status.at("status"), "paused");
  // The same 1000 ms that the seek to frame 30 answered, so the seek has changed the stored
  // session and not just its own reply.
  EXPECT_EQ(status.at("frameMs"), 1000);
  EXPECT_EQ(status.at("droppedFrames"), 0);
  EXPECT_EQ(status.at("diagnostics"), session.at("diagnostics"));
  EXPECT_EQ(refused("video_editor_get_preview_session_status", bj::object{{"sessionId", "nope"}}),
            "Native preview session nope was not found.");
}

// The project's document and frame sets are written straight to disk by this process, and the
// desktop is started on top of them. Listing only reads, so it comes first; the clear then changes
// what is on disk, and the refusals after it depend on that state.
TEST_F(RenderJobChannelTest, FrameSetsClearedAndMissingOnesListed) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto project = domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  auto root = domain::company::project_workspace_dir(*db, *project);
  ASSERT_TRUE(root) << root.error().text();
  const fs::path folder = *root / "Video" / "vp-1";
  // Three digests for three situations: "used" is referenced and has a folder, "stale" has a
  // folder but no reference, and "gone" is referenced but has no folder.
  const std::string used(64, 'a'), stale(64, 'b'), gone(64, 'c');
  const std::string schema = "nuvra.video.code-component.frames.v1";
  // One digest is stored bare and the other with the "sha256:" prefix. Both forms must be
  // understood, and the answer below gives the missing one back without the prefix.
  nuvra::testing::write_file(
      folder / "project.nuvra-video.json",
      bj::serialize(bj::object{
          {"revision", bj::object{{"revisionId", "rev-2"}}},
          {"assets", bj::array{bj::object{{"metadata", bj::object{{"schemaVersion", schema}, {"renderDigest", used}}}},
                               bj::object{{"metadata", bj::object{{"schemaVersion", schema},
                                                                  {"renderDigest", "sha256:" + gone}}}}}}}));
  // Each set weighs 7 bytes, 2 for the manifest and 5 for the picture. This is the reclaimedBytes
  // expected once the single stale set is removed.
  for (const auto& d : {used, stale}) {
    nuvra::testing::write_file(folder / "Artifacts/code-components" / d / "manifest.json", "{}");
    nuvra::testing::write_file(folder / "Artifacts/code-components" / d / "000000.png", "12345");
  }
  start_desktop();
  if (HasFatalFailure()) return;
  // A null project id is resolved to the same project that this test resolved for itself above, as
  // the answer confirms.
  bj::value missing = ok("video_render_frames_missing", bj::object{{"videoProjectId", "vp-1"}, {"nuvraProjectId", nullptr}});
  ASSERT_TRUE(missing.is_object());
  EXPECT_EQ(nuvra::testing::keys_of(missing),
            (std::vector<std::string>{"nuvraProjectId", "videoProjectId", "missingRenderDigests"}));
  EXPECT_EQ(missing.at("nuvraProjectId"), bj::value(*project));
  EXPECT_EQ(missing.at("missingRenderDigests"), bj::array{bj::value(gone)});
  const bj::object clear_args{{"nuvraProjectId", *project}, {"videoProjectId", "vp-1"},
                              {"expectedRevisionId", "rev-1"}, {"restorableRenderDigests", bj::array{}}};
  // The document is at rev-2, so a clear that expects rev-1 is turned down. It must also have left
  // the stale set alone, since the clear below still finds one to remove.
  EXPECT_EQ(refused("video_render_frames_clear", clear_args), "video_project_revision_conflict");
  bj::object good = clear_args;
  // The spaces around the revision are ignored in the comparison.
  good["expectedRevisionId"] = " rev-2 ";
  bj::value cleared = ok("video_render_frames_clear", good);
  ASSERT_TRUE(cleared.is_object());
  EXPECT_EQ(nuvra::testing::keys_of(cleared),
            (std::vector<std::string>{"videoProjectId", "removedFrameSets", "reclaimedBytes",
                                      "keptFrameSets", "errors"}));
  EXPECT_EQ(cleared.at("removedFrameSets"), 1);
  EXPECT_EQ(cleared.at("keptFrameSets"), 1);
  EXPECT_EQ(cleared.at("reclaimedBytes"), 7);
  EXPECT_TRUE(fs::exists(folder / "Artifacts/code-components" / used));
  EXPECT_FALSE(fs::exists(folder / "Artifacts/code-components" / stale));
  // Writes refused: the clear deletes nothing.
  nuvra::testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  // The mode file is changed while the desktop runs and takes effect without a restart. The
  // refusal names the operation that was stopped, and only that part of the text is checked.
  EXPECT_NE(refused("video_render_frames_clear", good).find("video.render_frames.clear"), std::string::npos);
  EXPECT_TRUE(fs::exists(folder / "Artifacts/code-components" / used));
  // Writes are allowed again, so that the refusals below concern the project ids alone. "bad id"
  // is malformed because of its space, while "vp-none" is well formed but has no document.
  nuvra::testing::write_file(storage::state_system_mode_path(), R"({"readOnly":false})");
  EXPECT_EQ(refused("video_render_frames_missing", bj::object{{"videoProjectId", "bad id"}}),
            "video_project_id_invalid");
  EXPECT_EQ(refused("video_render_frames_missing", bj::object{{"videoProjectId", "vp-none"}}),
            "video_project_document_missing");
}

// Three jobs run in a fixed order: one before the sidecar tools exist, one after they are in
// place, and one whose document does not fit its lock. The first must come before the tools are
// copied, as its failure is the point of it.
TEST_F(RenderJobChannelTest, RevisionLockedRenderIsVerifiedAndATamperedOneRefused) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto project_id = domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project_id) << project_id.error().text();
  auto project = domain::company::get_active_project(*project_id);
  ASSERT_TRUE(project) << project.error().text();
  const std::string clip = (media_ / "red.mp4").string(), other = (media_ / "blue.mp4").string();
  ASSERT_TRUE(make_clip(clip, "red", 1.0, 320, 240));
  ASSERT_TRUE(make_clip(other, "blue", 1.0, 320, 240));
  bj::value snapshot = lock_snapshot(clip);
  // The snapshot is sealed before any request is built from it, so all three requests carry the
  // same sealed lock.
  seal_snapshot(snapshot);
  const std::string output = (temp_path() / "out" / "locked.mp4").string();
  auto request = locked_request(snapshot, lock_render_xml(clip), output, *project_id);
  start_desktop();
  if (HasFatalFailure()) return;
  // Without the render sidecar runtime the frozen soundtrack cannot be made, before any file.
  auto no_sidecar = request;
  no_sidecar.output_path = (temp_path() / "out" / "no-sidecar.mp4").string();
  bj::value first = ok("video_editor_start_render_job", bj::object{{"input", to_json_value(no_sidecar)}});
  ASSERT_TRUE(first.is_object());
  const bj::object missing = wait_for(std::string(first.at("jobId").as_string()), terminal);
  EXPECT_EQ(missing.at("status"), "failed");
  EXPECT_EQ(missing.at("error"), "video_render_managed_audio_runtime_missing");
  EXPECT_EQ(missing.at("failureCategory"), "runtime");
  EXPECT_TRUE(missing.at("workerAudioMix").is_null());
  EXPECT_FALSE(fs::exists(fs::path(std::string(missing.at("workingDir").as_string())) /
                          "snapshot-audio.wav"));
  EXPECT_FALSE(fs::exists(no_sidecar.output_path));
  // The render sidecar runtime holds Debian's tools.
  const fs::path sidecar = storage_plane::video_runtime_dir(storage::runtime_root()) / "render-sidecar";
  fs::create_directories(sidecar);
  const char* path = std::getenv("PATH");
  for (const char* tool : {"ffmpeg", "ffprobe"}) {
    // PATH may be unset, in which case getenv gives null and /usr/bin is searched. The copies keep
    // the permission bits of the originals, so they can be executed.
    auto found = platform::find_program(tool, path ? path : "/usr/bin");
    ASSERT_TRUE(found) << tool;
    fs::copy_file(*found, sidecar / tool);
  }
  bj::value started = ok("video_editor_start_render_job", bj::object{{"input", to_json_value(request)}});
  ASSERT_TRUE(started.is_object());
  const std::string id(started.at("jobId").as_string());
  const bj::object job = wait_for(id, terminal);
  ASSERT_EQ(job.at("status"), "succeeded") << bj::serialize(job);
  EXPECT_EQ(job.at("workerAudioMix").at("engine"), "managed-ffmpeg");
  // The program calibrated the tone's loudness before encoding it.
  const bj::array& notes = job.at("workerAudioMix").at("processingDiagnostics").as_array();
  // The kind is tested before get_string() is called, because that call requires the value to be a
  // string.
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const bj::value& note) {
    return note.is_string() && note.get_string().starts_with("loudness: input ");
  })) << bj::serialize(notes);
  auto events = ve::list_render_verification_events(*project, id);
  ASSERT_TRUE(events) << events.error().text();
  // Exactly one event for this job: a verified output is recorded once.
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ(events->front().event_type, "video.render.output.verified");
  // Another process checks the evidence from the job file and the event.
  auto digest = sha256_hex_of_file(output);
  // The digest is worked out here from the file on disk, so the check below ties the stored
  // evidence to the bytes that are really there, not to a value the desktop reported.
  ASSERT_TRUE(digest);
  Status checked = ve::check_render_authority(*project, "vp-1", snapshot.at("revision"), id, output, *digest);
  EXPECT_TRUE(checked) << checked.error().text();

  // The same lock over a document drawing another source.
  auto tampered = locked_request(snapshot, lock_render_xml(other), (temp_path() / "out" / "t.mp4").string(),
                                 *project_id);
  bj::value second = ok("video_editor_start_render_job", bj::object{{"input", to_json_value(tampered)}});
  ASSERT_TRUE(second.is_object());
  const bj::object refused_job = wait_for(std::string(second.at("jobId").as_string()), terminal);
  EXPECT_EQ(refused_job.at("status"), "failed");
  EXPECT_EQ(refused_job.at("error"), "video_render_snapshot_projection_mismatch");
  EXPECT_FALSE(fs::exists(temp_path() / "out" / "t.mp4"));
}

TEST_F(RenderJobChannelTest, CancelDuringTheEncodeThenRetry) {
  const XmlDocument doc = long_render();
  start_desktop();
  if (HasFatalFailure()) return;
  bj::value started = ok("video_editor_start_render_job", input(doc, "long.mp4", std::nullopt, "veryslow"));
  ASSERT_TRUE(started.is_object());
  const std::string id(started.at("jobId").as_string());
  const bj::object running = wait_for(id, encoding);
  ASSERT_FALSE(running.empty());
  const int pid = static_cast<int>(running.at("processId").to_number<std::int64_t>());
  // The answer already says "cancelled", but the encoder may still be shutting down at that
  // moment.
  bj::value cancelled = ok("video_editor_cancel_render_job", bj::object{{"jobId", id}});
  EXPECT_EQ(cancelled.at("status"), "cancelled");
  // terminal() would be true at once here. A null processId is the sign that the job has let go of
  // its encoder.
  const bj::object job = wait_for(id, [](const bj::object& j) { return j.at("processId").is_null(); });
  EXPECT_EQ(job.at("status"), "cancelled");
  // Allows up to 5 seconds, 100 rounds of 50 ms. An ended process keeps its /proc entry until its
  // parent has collected it, so the entry's disappearance also shows that the desktop did not
  // leave a zombie.
  for (int i = 0; i < 100 && fs::exists(fmt::format("/proc/{}", pid)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(fs::exists(fmt::format("/proc/{}", pid))) << "ffmpeg still runs";
  EXPECT_FALSE(fs::exists(temp_path() / "out" / "long.mp4"));
  bj::value retry = ok("video_editor_retry_render_job", bj::object{{"jobId", id}});
  ASSERT_TRUE(retry.is_object());
  // A retry is a new job that points back at the old one and counts one attempt further. It would
  // be just as long as the first, so it is cancelled right away.
  EXPECT_EQ(retry.at("retryOfJobId"), bj::value(id));
  EXPECT_EQ(retry.at("attempt"), 2);
  (void)ok("video_editor_cancel_render_job", bj::object{{"jobId", retry.at("jobId")}});
}

// SIGKILL gives the desktop no chance to tidy up, so what is on disk afterwards is what its last
// ordinary write left. The job is read three times: from this process while the render lives, from
// the file after the kill, and through the restarted desktop.
TEST_F(RenderJobChannelTest, KilledMidRenderReadsInterruptedAfterTheRestart) {
  const XmlDocument doc = long_render();
  start_desktop();
  if (HasFatalFailure()) return;
  bj::value started = ok("video_editor_start_render_job", input(doc, "killed.mp4", std::nullopt, "veryslow"));
  ASSERT_TRUE(started.is_object());
  const std::string id(started.at("jobId").as_string());
  const bj::object running = wait_for(id, encoding);
  ASSERT_FALSE(running.empty());
  const int ffmpeg = static_cast<int>(running.at("processId").to_number<std::int64_t>());

  // Another process (this test) reads the job while the desktop renders it: it stays running,
  // and its file is not rewritten.
  const std::string before =
      storage::read_file_if_exists(ve::render_job_file_path(id))->value_or("");
  auto seen = ve::load_render_job_record(id);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->status, "running");
  EXPECT_EQ(storage::read_file_if_exists(ve::render_job_file_path(id))->value_or(""), before);

  ::kill(pid_, SIGKILL);
  (void)nuvra::testing::wait_exit_code(pid_);
  // The child has been waited for, so its number may be given to another process. The fixture must
  // not go on holding it.
  pid_ = -1;
  // The encode ends with the desktop, though it runs in a process group of its own.
  const bool ended = nuvra::testing::eventually(
      [&] { return !platform::process_alive(static_cast<std::uint32_t>(ffmpeg)); });
  // If the encoder did survive, it is ended here so that a long render does not go on in the
  // background after the test has failed.
  if (!ended) ::kill(ffmpeg, SIGKILL);
  EXPECT_TRUE(ended) << "ffmpeg outlived the killed desktop";
  // The job file parses whole after the kill and still says running.
  auto left = from_json_text<ve::VideoEditorRenderJobRecord>(
      storage::read_file_if_exists(ve::render_job_file_path(id))->value_or(""));
  ASSERT_TRUE(left) << left.error().text();
  // Nobody was left to change the status, so the stale "running" is expected. Turning it into a
  // failure is the work of the restarted desktop.
  EXPECT_EQ(left->status, "running");

  // The second start uses the same temporary state, which is how the new process comes to see the
  // job of the killed one.
  start_desktop();
  if (HasFatalFailure()) return;
  bj::value job = ok("video_editor_get_render_job", bj::object{{"jobId", id}});
  ASSERT_TRUE(job.is_object());
  EXPECT_EQ(job.at("status"), "failed");
  EXPECT_EQ(job.at("stage"), "interrupted");
  EXPECT_EQ(job.at("failureCategory"), "interrupted");
  EXPECT_EQ(job.at("retryable"), true);
  EXPECT_EQ(job.at("error"), "Video render was interrupted before the app restarted.");
  auto stored = from_json_text<ve::VideoEditorRenderJobRecord>(
      storage::read_file_if_exists(ve::render_job_file_path(id))->value_or(""));
  ASSERT_TRUE(stored);
  // The change has to reach the job file too and not only the answer, so that a later reader sees
  // the same ended job.
  EXPECT_EQ(stored->status, "failed");
  EXPECT_FALSE(fs::exists(temp_path() / "out" / "killed.mp4"));
}

// Unlike the kill, SIGTERM lets the desktop close down in order. The job must therefore already be
// marked interrupted when the program has exited, and the test reads its file without starting the
// desktop again.
TEST_F(RenderJobChannelTest, QuittingMidRenderEndsItsToolsAndLeavesTheJobInterrupted) {
  const XmlDocument doc = long_render();
  start_desktop();
  if (HasFatalFailure()) return;
  bj::value started = ok("video_editor_start_render_job", input(doc, "quit.mp4", std::nullopt, "veryslow"));
  ASSERT_TRUE(started.is_object());
  const std::string id(started.at("jobId").as_string());
  const bj::object running = wait_for(id, encoding);
  ASSERT_FALSE(running.empty());
  const int ffmpeg = static_cast<int>(running.at("processId").to_number<std::int64_t>());
  ::kill(pid_, SIGTERM);
  // Exit code 0 shows that the signal was handled; a process ended by the signal itself would not
  // return normally.
  EXPECT_EQ(nuvra::testing::wait_exit_code(pid_), 0);
  pid_ = -1;
  // The encode does not outlive the program.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Signal 0 delivers nothing and only tests whether the process exists. The encoder is not a
    // child of this test, so it cannot be waited for, and it is polled for up to 5 seconds
    // instead.
    gone = ::kill(ffmpeg, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!gone) ::kill(ffmpeg, SIGKILL);
  EXPECT_TRUE(gone);
  auto stored = from_json_text<ve::VideoEditorRenderJobRecord>(
      storage::read_file_if_exists(ve::render_job_file_path(id))->value_or(""));
  ASSERT_TRUE(stored) << stored.error().text();
  // Status and stage together tell this end from an ordinary failure: the status is "failed" in
  // both, but here the stage and the category say "interrupted", and the job may be retried.
  EXPECT_EQ(stored->status, "failed");
  EXPECT_EQ(stored->stage, "interrupted");
  EXPECT_EQ(stored->failure_category, "interrupted");
  EXPECT_TRUE(stored->retryable);
  EXPECT_FALSE(fs::exists(temp_path() / "out" / "quit.mp4"));
}

}  // namespace
}  // namespace nuvra
