// The previs sequence: the segment plan and its texts, the ffmpeg steps run for real, and a
// two-segment sequence driven against a loopback ComfyUI with the job in the job store.
#include "commands/capability_runtime/media_provider_adapter/comfyui/previs_sequence.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "commands/capability_runtime/media_provider_adapter/comfyui/comfyui_jobs.h"
#include "commands/capability_runtime/media_provider_adapter/comfyui/fake_comfyui_test_server.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "testing/files.h"
#include "testing/record_cases.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::comfyui {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wc = domain::workflow_capabilities;
using config::MediaProviderRoute;
using testing::FakeComfyUi;

// Builds a timeline in the recording's own frame rate; fps, length and cuts are source frames,
// which the planner converts to 24 fps.
PrevisRecording recording(std::uint32_t fps, std::uint32_t frames,
                          std::vector<std::uint32_t> cuts = {}) {
  return PrevisRecording{fps, frames, std::move(cuts)};
}

// The stored state reads by the shared rules: every element of the array form, strangers
// skipped, and the whole state written back with nulls where nothing is held.
TEST(PrevisSequenceRecord, ReadByTheSharedRules) {
  const std::string recording = R"({"fps":24,"durationFrames":48,"cuts":[12]})";
  // The first case leaves out castFile and awaitingSegment and still reads, since in the object
  // form an absent optional means nothing is held. The array form is strict: the third case stops
  // after six elements and is refused although the seventh is optional. The last case holds
  // 5000000000 in current, more than 32 bits can carry, so it also pins the field's 64-bit width.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"recording":)" + recording +
           R"(,"seed":7,"prompt":"p","current":0,"completedPrompts":[],"extra":1})",
       "read"},
      {R"({"recording":)" + recording +
           R"(,"seed":7,"prompt":"p","current":-1,"completedPrompts":[]})",
       "invalid value: integer `-1`, expected u64"},
      {"[" + recording + R"(,null,7,"p",0,[]])",
       "invalid length 6, expected struct Sequence with 7 elements"},
      {"[" + recording + R"(,null,7,"p",5000000000,[],null])", "read"},
  };
  for (const auto& [text, outcome] : cases) {
    auto read = from_json_value<ComfyuiPrevisSequenceState>(boost::json::parse(text));
    // Success is mapped to the word "read" so that good and bad inputs share one comparison, and a
    // wrong outcome prints the actual error text.
    EXPECT_EQ(read ? std::string("read") : read.error().text(), outcome) << text;
  }
  ComfyuiPrevisSequenceState state;
  state.seed = 3;
  state.prompt = "p";
  const boost::json::value written = to_json_value(state);
  // Unset optionals are written as explicit nulls instead of being left out, so the written object
  // names all seven fields.
  EXPECT_TRUE(written.at("castFile").is_null());
  EXPECT_TRUE(written.at("awaitingSegment").is_null());
  auto back = from_json_value<ComfyuiPrevisSequenceState>(written);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, state);
}

TEST(PrevisPlan, SegmentsOnThe24FpsTimeline) {
  using Plan = std::vector<PrevisSegment>;
  // 60 frames at 30 fps last 2 s, which is 60 * 24 / 30 = 48 frames on the output timeline.
  EXPECT_EQ(plan_previs_segments(recording(30, 60)), (Plan{{0, 48, 0}}));
  // The first segment cannot take the full 96 frames: that would leave 4 new frames, 12 with the
  // lead-in, below the 48-frame minimum. Ending at 60 leaves 40 new frames plus 8 of lead-in,
  // exactly 48.
  EXPECT_EQ(plan_previs_segments(recording(24, 100)), (Plan{{0, 60, 0}, {60, 100, 8}}));
  // A cut at 50 lies between the earliest end, 48, and the latest, 60, so the boundary moves onto
  // it. The second clip then holds 50 + 8 = 58 frames.
  EXPECT_EQ(plan_previs_segments(recording(24, 100, {50})), (Plan{{0, 50, 0}, {50, 100, 8}}));
  // A cut at 40 would make a first clip of 40 frames, under the minimum of 48, so it is passed
  // over and the boundary stays at 60.
  EXPECT_EQ(plan_previs_segments(recording(24, 100, {40})), (Plan{{0, 60, 0}, {60, 100, 8}}));
  // The first segment takes the full 96. The second could reach 96 + 88 = 184, but that would
  // leave 16 new frames for the last one, so it stops at 200 - 40 = 160. Its clip is 64 + 8 = 72
  // frames and the last is 40 + 8 = 48.
  EXPECT_EQ(plan_previs_segments(recording(24, 200)),
            (Plan{{0, 96, 0}, {96, 160, 8}, {160, 200, 8}}));
  EXPECT_EQ(plan_previs_segments(recording(24, 96)), (Plan{{0, 96, 0}}));
  // An empty recording still plans one segment of one frame, so callers can rely on a non-empty
  // plan. The 48-frame minimum therefore does not hold for recordings shorter than that.
  EXPECT_EQ(plan_previs_segments(recording(24, 0)), (Plan{{0, 1, 0}}));
  // Every clip holds 48 to 96 frames with its lead-in.
  for (std::uint32_t frames = 48; frames < 2000; frames += 7) {
    std::uint32_t next = 0;
    // The same cuts are used for all lengths, so in short recordings some of them lie past the end
    // and must not disturb the plan.
    for (const PrevisSegment& s : plan_previs_segments(recording(24, frames, {100, 333, 700}))) {
      // Segments join without gap or overlap in their new frames; the lead-in is counted apart, in
      // overlap, and does not move start.
      EXPECT_EQ(s.start, next);
      const std::uint32_t clip = s.end - s.start + s.overlap;
      EXPECT_GE(clip, 48u) << frames;
      EXPECT_LE(clip, 96u) << frames;
      next = s.end;
    }
    EXPECT_EQ(next, frames);
  }
}

TEST(PrevisPlan, FiltersListsLabelsAndFolders) {
  // The lead-in is part of the reference clip, so the trim starts at 60 - 8 = 52 and takes 48
  // frames up to 100. They are spread over 56 output positions by round(N*56/48): frame 0 stays at
  // 0, frame 6 goes to 7 and frame 47 to 55. The second fps filter then fills the positions left
  // empty.
  EXPECT_EQ(
      previs_reference_clip_filter({60, 100, 8}).filter,
      "fps=24,trim=start_frame=52:end_frame=100,setpts=round(N*56/48),fps=24:eof_action="
      "pass,scale=832:480:force_original_aspect_ratio=decrease:force_divisible_by=32,setsar=1");
  // Reference lengths are rounded up to a step of 17 frames: 22, 39, 56, 73, 90, 107. A clip of 22
  // is already on a step and stays, 23 goes up to 39, 48 to 56 and 96 to 107.
  EXPECT_EQ(previs_reference_clip_filter({60, 100, 8}).frames, 56u);
  EXPECT_EQ(previs_reference_clip_filter({0, 22, 0}).frames, 22u);
  EXPECT_EQ(previs_reference_clip_filter({0, 23, 0}).frames, 39u);
  EXPECT_EQ(previs_reference_clip_filter({0, 96, 0}).frames, 107u);
  EXPECT_EQ(previs_concat_list(3),
            "file segment-00.mp4\nfile segment-01.mp4\nfile segment-02.mp4\n");
  // Two digits are a minimum width, not a limit: index 100 gets three. The names in the list must
  // match the files the retiming step writes.
  EXPECT_TRUE(previs_concat_list(101).ends_with("file segment-100.mp4\n"));
  // Durations round up to whole seconds: 121 / 24 is just over 5 and gives 6, while 96 / 20 = 4.8
  // gives 5.
  EXPECT_EQ(previs_duration_seconds(recording(24, 121)), 6u);
  EXPECT_EQ(previs_duration_seconds(recording(20, 96)), 5u);
  // Indexes count from 0 in the code and the stored state, but from 1 in labels and client ids.
  EXPECT_EQ(previs_segment_label("shot", 0), "shot-segment-1");
  EXPECT_EQ(previs_segment_client_id("mj-1", 2), "mj-1-segment-3");
  // The id becomes a folder name, so an empty id, a backslash, a space and two dots in a row are
  // refused, even when the dots sit inside a longer name. Single dots, dashes and underscores
  // pass, as the id after this loop shows.
  for (std::string_view bad : {"..", "a..b", "", "a\\b", "a b"}) {
    EXPECT_EQ(previs_work_dir(bad).error().text(), "无效的预演视频任务编号。") << bad;
  }
  EXPECT_TRUE(previs_work_dir("3f2c-01_a.b"));
  const platform::SpawnRequest base = previs_ffmpeg_command("/w");
  // The steps append their own arguments to this shared start. With -y a repeated step overwrites
  // what an earlier attempt left, and -nostdin keeps ffmpeg from waiting for a prompt; the working
  // folder lets later arguments use bare file names.
  EXPECT_EQ(base.args, (std::vector<std::string>{"-nostdin", "-hide_banner", "-v", "error", "-y"}));
  EXPECT_EQ(base.cwd, fs::path("/w"));
  // At 30 fps the cuts land on output frames 24, 60 and 120. Both bounds are exclusive, so 24 and
  // 120 drop out and 60 is the one answer.
  const PrevisRecording cuts = recording(30, 300, {30, 75, 150});
  std::size_t at = 0;
  EXPECT_EQ(next_cut_inside_segment(cuts, &at, 24, 120), 60u);
  // The search goes on from where the first call left the position, so 60 is not returned again.
  // Callers loop on the same variable until they get nothing.
  EXPECT_EQ(next_cut_inside_segment(cuts, &at, 24, 120), std::nullopt);
}

// Gives each test its own database, a loopback ComfyUI and a route that points at it. Tests of
// this suite must use TEST_F, since GoogleTest does not allow TEST and TEST_F under one suite
// name.
class PrevisSequence : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // The migrations are registered before the database is opened, so that the job table is there
    // when the tests insert into it.
    ASSERT_TRUE(wc::register_media_job_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_.emplace(std::move(*db));
    route_.provider_id = "comfyui";
    route_.base_url = fake_.base_url();
    route_.model = "minimax-h3-r2v:minimax_h3_ref2va_pruned_int8_convrot.safetensors";
    route_.comfyui_model_spec = config::ComfyUiModelSpec{
        .kind = "minimax_h3_r2v_v1",
        .diffusion_model = "minimax_h3_ref2va_pruned_int8_convrot.safetensors",
        .text_encoder = "qwen3vl_32b_minimax_h3_nvfp4_awq.safetensors",
        .vae = "minimax_h3_video_vae_int8_convrot.safetensors",
        .audio_vae = "minimax_h3_audio_vae_fp32.safetensors"};
  }

  // Makes real test footage with the ffmpeg found on the path, whatever NUVRA_VIDEO_FFMPEG says. A
  // failed assertion here ends this helper but not the calling test, which goes on to its next
  // line.
  void ffmpeg(const std::vector<std::string>& args) {
    platform::SpawnRequest request{.program = "ffmpeg"};
    request.args = {"-nostdin", "-hide_banner", "-v", "error", "-y"};
    request.args.insert(request.args.end(), args.begin(), args.end());
    auto run = platform::run_captured(request, std::chrono::seconds(60));
    ASSERT_TRUE(run && run->status.success()) << (run ? run->err : run.error().message);
  }
  // Bytes of a clip that plays the part of ComfyUI's result. Its 110 frames exceed the 105 that
  // retiming reads, so the trim has enough to work with. The file is made once per test and reused
  // for later segments.
  std::string generated_clip() {
    const fs::path clip = temp_path() / "generated.mp4";
    if (!fs::exists(clip)) {
      ffmpeg({"-f", "lavfi", "-i", "testsrc=size=256x144:rate=24", "-frames:v", "110", "-c:v",
              "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip.string()});
    }
    std::ifstream in(clip, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  wc::MediaJobRecord insert_job() {
    wc::MediaJobRecord job;
    job.id = "mj-previs";
    job.capability_id = "video.generate";
    job.kind = "video";
    job.status = "pending";
    job.display_state = "pending";
    job.prompt = "neon city chase";
    // This entry is already there before the sequence starts, so a test can see that storing the
    // sequence state adds to the metadata and does not replace it.
    job.metadata = bj::object{{"mediaRequest", {{"prompt", "neon city chase"}}}};
    auto inserted = wc::insert_media_job(*db_, job);
    EXPECT_TRUE(inserted) << inserted.error().text();
    return inserted ? *inserted : job;
  }
  // Reads the job anew from the store, as a poll after a restart would. Polls must get this copy,
  // because the sequence goes on from the state in its metadata; insert_job has to run first, or
  // there is no record to unwrap.
  wc::MediaJobRecord stored() { return *wc::get_media_job(*db_, "mj-previs").value(); }
  // Input for a 120-frame recording without cuts, planned as 0 to 80 and 80 to 120 with 8 frames
  // of lead-in. It keeps a reference to route_ and a pointer to db_, so it must not outlive the
  // fixture.
  PrevisSubmitInput submit_input(const fs::path& source) {
    PrevisSubmitInput in{.route = route_};
    in.prompt = "neon city chase";
    in.request.context =
        bj::object{{"recording", {{"fps", 24}, {"durationFrames", 120}, {"cuts", bj::array{}}}}};
    in.media_assets = {ComfyUiMediaInput{.kind = "video",
                                         .role = "reference_video",
                                         .source_type = "path",
                                         .path = source.string()}};
    in.job_id = "mj-previs";
    in.db = &*db_;
    return in;
  }
  // Real footage of 120 frames at 24 fps, matching the durationFrames in submit_input; a start
  // with a timeline of another length is refused.
  fs::path recorded_source() {
    const fs::path source = temp_path() / "recording.mp4";
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=24", "-frames:v", "120", "-c:v",
            "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", source.string()});
    return source;
  }

  FakeComfyUi fake_;
  MediaProviderRoute route_;
  // Optional because it can be opened only in SetUp, after the environment and the migrations are
  // ready.
  std::optional<storage::Connection> db_;
};

TEST_F(PrevisSequence, TwoSegmentsAreRenderedRetimedAndJoined) {
  insert_job();
  const fs::path source = recorded_source();
  auto started = submit_comfyui_previs_sequence(submit_input(source));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->remote_id, "p-1");
  EXPECT_EQ(started->message, "ComfyUI 正在生成第 1 / 2 段。");
  EXPECT_EQ(
      json::write(started->provider_response),
      R"({"adapter":"comfyui","durationSeconds":5,"promptId":"p-1","segment":1,"segmentCount":2})");
  wc::MediaJobRecord job = stored();
  EXPECT_EQ(job.status, "running");
  EXPECT_EQ(job.remote_id, "p-1");
  EXPECT_TRUE(job.metadata.as_object().contains("mediaRequest"));
  const bj::value state = job.metadata.at("comfyuiPrevisSequence");
  // Null means that no answer is outstanding: ComfyUI has confirmed the segment and its prompt id
  // is the job's remote id. The index in current is 0 while the response shown to the user says
  // segment 1.
  EXPECT_EQ(json::write(state.at("awaitingSegment")), "null");
  EXPECT_EQ(state.at("current"), 0);
  const bj::value first = fake_.prompts().at(0);
  EXPECT_EQ(first.at("client_id"), "mj-previs-segment-1");
  const bj::object& graph1 = first.at("prompt").as_object();
  // The generated length is 107 although this segment's clip has 80 frames; retiming later brings
  // the result back to the timeline.
  EXPECT_EQ(graph1.at("5").at("inputs").at("length"), 107);
  EXPECT_EQ(json::write(graph1.at("5").at("inputs").at("ref_videos.ref_video_0")), R"(["17",0])");
  // These nodes carry the cast picture (18) and the guide frame (19 and 20). The first segment has
  // no predecessor to take a guide from, and this job has no cast file.
  EXPECT_FALSE(graph1.contains("18") || graph1.contains("19") || graph1.contains("20"));
  const std::string text1(graph1.at("5").at("inputs").at("prompt").as_string());
  EXPECT_NE(text1.find("The first frame should already show finished sets"), std::string::npos);
  EXPECT_NE(text1.find("Preserve actor identity"), std::string::npos);
  EXPECT_NE(text1.find("Keep one unbroken camera shot"), std::string::npos);
  EXPECT_TRUE(text1.ends_with("\n\nneon city chase"));

  // Still rendering: the poll stays running and sends nothing.
  auto waiting = poll_comfyui_previs_sequence(*db_, std::nullopt, stored(), route_);
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ(waiting->outcome_class, ComfyUiOutcomeClass::kRunning);
  EXPECT_EQ(fake_.prompts().size(), 1u);

  const std::string clip = generated_clip();
  fake_.finish("p-1", {"15", "Nuvra_H3_R2V_00001.mp4", clip, "video/mp4"});
  // One poll does the whole handover: it fetches the finished clip, writes segment-00.mp4, takes
  // the tail frame, uploads it and sends segment 2.
  auto second = poll_comfyui_previs_sequence(*db_, std::nullopt, stored(), route_);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->message, "ComfyUI 正在生成第 2 / 2 段。");
  EXPECT_EQ(second->provider_response.at("segment"), 2);
  const fs::path work = storage_plane::temp_dir() / "comfyui-previs" / "mj-previs";
  EXPECT_TRUE(fs::exists(work / "segment-00.mp4"));
  EXPECT_TRUE(fs::exists(work / "tail.png"));
  const bj::value sent = fake_.prompts().at(1);
  EXPECT_EQ(sent.at("client_id"), "mj-previs-segment-2");
  const bj::object& graph2 = sent.at("prompt").as_object();
  // Conditioning now passes through the guide node, which gets the uploaded tail frame of segment
  // 1 and so ties the two segments together.
  EXPECT_EQ(json::write(graph2.at("6").at("inputs").at("conditioning")), R"(["20",0])");
  EXPECT_EQ(graph2.at("20").at("class_type"), "MiniMaxH3AddGuide");
  EXPECT_TRUE(std::string(graph2.at("19").at("inputs").at("image").as_string())
                  .starts_with("nuvra/h3-previs-tail-"));
  job = stored();
  EXPECT_EQ(job.remote_id, "p-2");
  // The prompt ids of finished segments are kept so that a lost segment file can be fetched again
  // from ComfyUI's history.
  EXPECT_EQ(json::write(job.metadata.at("comfyuiPrevisSequence").at("completedPrompts")),
            R"(["p-1"])");

  fake_.finish("p-2", {"15", "Nuvra_H3_R2V_00002.mp4", clip, "video/mp4"});
  auto done = poll_comfyui_previs_sequence(*db_, std::nullopt, stored(), route_);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->outcome_class, ComfyUiOutcomeClass::kCompleted);
  EXPECT_EQ(done->provider_response.at("segmentCount"), 2);
  const fs::path joined = temp_path() / "joined.mp4";
  nuvra::testing::write_file(joined, base64_decode(done->content->base64).value());
  // With -count_frames ffprobe decodes the stream and counts real frames, so a wrong count in the
  // container's header could not hide a missing or doubled frame at the join.
  platform::SpawnRequest probe{
      .program = "ffprobe",
      .args = {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
               "stream=nb_read_frames", "-of", "csv=p=0", joined.string()}};
  auto counted = platform::run_captured(probe, std::chrono::seconds(30));
  ASSERT_TRUE(counted);
  // 80 new frames of segment 1 and 40 of segment 2: the whole 120-frame timeline.
  EXPECT_EQ(std::string(trim(counted->out)), "120");
  EXPECT_EQ(fake_.prompts().size(), 2u);
}

TEST(ComfyuiPrevisSequenceState, ReadsAndWritesTheJobsProgress) {
  const std::string recording = R"({"fps":24,"durationFrames":120,"cuts":[48]})";
  // Covers the integer limits: the largest 64-bit seed, and indexes just past 32 bits. An unknown
  // key is skipped, a missing required field is named in the error, and -1 is refused because the
  // field is unsigned.
  nuvra::testing::expect_record_cases<ComfyuiPrevisSequenceState>({
      {R"({"recording":)" + recording + R"(,"seed":3,"prompt":"p","current":0,"completedPrompts":[]})",
       ""},
      {R"({"recording":)" + recording +
           R"(,"castFile":"c.png","seed":18446744073709551615,"prompt":"p","current":4294967296,)"
           R"("completedPrompts":["a"],"awaitingSegment":4294967297,"x":1})",
       ""},
      {R"({"recording":)" + recording + R"(,"seed":3,"prompt":"p","completedPrompts":[]})",
       "missing field `current`"},
      {R"({"recording":)" + recording + R"(,"seed":-1,"prompt":"p","current":0,"completedPrompts":[]})",
       "invalid value: integer `-1`, expected u64"},
  });
  ComfyuiPrevisSequenceState state;
  state.recording.fps = 24;
  state.prompt = "p";
  EXPECT_EQ(to_json_text(state),
            R"({"recording":{"fps":24,"durationFrames":0,"cuts":[]},"castFile":null,"seed":0,)"
            R"("prompt":"p","current":0,"completedPrompts":[],"awaitingSegment":null})");
  // The 1 is added in 64 bits: index 4294967296 gives 4294967297, where 32-bit arithmetic would
  // give 1.
  EXPECT_EQ(previs_segment_client_id("job", 4294967296u), "job-segment-4294967297");
}

TEST_F(PrevisSequence, ALaterSegmentNamesItsCutsCastAndGuideFrame) {
  const fs::path source = temp_path() / "long.mp4";
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=24", "-frames:v", "200", "-c:v",
          "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", source.string()});
  ComfyuiPrevisSequenceState state;
  // The cuts are unsorted on purpose, and two of them sit on the clip's ends, 88 and 176. The
  // prompt must leave those two out and keep the others in list order.
  state.recording = recording(24, 200, {100, 150, 176, 88, 90});
  state.cast_file = "nuvra/h3-image-ref-cast.png";
  state.seed = 3;
  state.prompt = "rainy rooftop, keep @image1 as the hero";
  // Builds the graph without a job or a plan, so the segment bounds are free to choose: 96 - 8 =
  // 88 is where the clip starts.
  auto graph = prepare_previs_segment_prompt(build_comfyui_client(), route_, state, {96, 176, 8},
                                             std::string("nuvra/h3-previs-tail-x.png"), source);
  ASSERT_TRUE(graph) << graph.error().message;
  const std::string text(graph->at("5").at("inputs").at("prompt").as_string());
  // The clip is 88..176 (C = 88): cuts at 100 and 150 are inside, 90 lies in the lead-in and
  // counts too, 88 and 176 are its ends; times (cut - 88) * 4.375 / 88, in the list's order.
  EXPECT_NE(
      text.find(
          "Follow the hard cuts shown in this part of the reference at about 0.60s, 3.08s, 0.10s."),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("Start with the supplied guide frame"), std::string::npos);
  EXPECT_NE(text.find("Use <Picture 1> for casting"), std::string::npos);
  EXPECT_EQ(text.find("for the subject's appearance"), std::string::npos);
  EXPECT_TRUE(text.ends_with("keep <Picture 1> as the hero")) << text;
  EXPECT_EQ(graph->at("5").at("inputs").at("length"), 107);
  EXPECT_EQ(json::write(graph->at("5").at("inputs").at("ref_images.ref_image_0")), R"(["18",0])");
  EXPECT_EQ(graph->at("18").at("inputs").at("image"), "nuvra/h3-image-ref-cast.png");
  // The guide frame is set at frame 0 of the generated clip, which is the start of the lead-in and
  // not the first new frame.
  EXPECT_EQ(
      json::write(graph->at("20").at("inputs")),
      R"({"frame_idx":0,"image":["19",0],"latent":["5",1],"positive":["5",0],"vae":["3",0]})");
  EXPECT_TRUE(fake_.uploads().at(0).starts_with("h3-previs-ref-"));
}

TEST_F(PrevisSequence, ALostSegmentFileIsFetchedAgainFromTheHistory) {
  insert_job();
  ASSERT_TRUE(submit_comfyui_previs_sequence(submit_input(recorded_source())));
  const std::string clip = generated_clip();
  fake_.finish("p-1", {"15", "a.mp4", clip, "video/mp4"});
  ASSERT_TRUE(poll_comfyui_previs_sequence(*db_, std::nullopt, stored(), route_));
  const fs::path work = storage_plane::temp_dir() / "comfyui-previs" / "mj-previs";
  // Imitates a cleaned temp folder: segment 1 is finished and recorded in the job, but its file is
  // gone when the join needs it. With p-1 also forgotten by the history there is no way to get it
  // back yet.
  fs::remove(work / "segment-00.mp4");
  fake_.forget("p-1");
  fake_.finish("p-2", {"15", "b.mp4", clip, "video/mp4"});
  EXPECT_EQ(poll_comfyui_previs_sequence(*db_, std::nullopt, stored(), route_).error(),
            "ComfyUI 无法取回已完成的第 1 段。");
  // The failed poll lost no progress: once the history knows p-1 again, the same stored job
  // completes. The prompt count stays at 2, so the segment was fetched and not rendered again.
  fake_.finish("p-1", {"15", "a.mp4", clip, "video/mp4"});
  auto done = poll_comfyui_previs_sequence(*db_, std::nullopt, stored(), route_);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done->outcome_class, ComfyUiOutcomeClass::kCompleted);
  EXPECT_TRUE(fs::exists(work / "segment-00.mp4"));
  EXPECT_EQ(fake_.prompts().size(), 2u);
}

TEST_F(PrevisSequence, ALostAnswerIsFoundAgainByItsClientIdAndNeverSentTwice) {
  insert_job();
  fake_.keep_pending(true);
  // Status 0 means that the fake takes the prompt but its answer is lost. Keeping the prompt
  // pending leaves it in the queue, where the next poll can find it.
  fake_.refuse_next_prompt(0);
  auto started = submit_comfyui_previs_sequence(submit_input(recorded_source()));
  ASSERT_TRUE(started) << started.error().message;
  // An unconfirmed first send is an outcome and not an error, so the job stays open for polling.
  // It has no remote id, and awaitingSegment holds 0, which is an index and differs from null.
  EXPECT_EQ(started->remote_status, "submission_unconfirmed");
  EXPECT_FALSE(started->remote_id);
  EXPECT_EQ(stored().metadata.at("comfyuiPrevisSequence").at("awaitingSegment"), 0);
  // The poll recognises the prompt by its client id, takes over p-1 as the remote id and clears
  // the awaited mark. From then on the job polls like any other.
  auto found = poll_comfyui_previs_sequence(*db_, std::nullopt, stored(), route_);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->outcome_class, ComfyUiOutcomeClass::kRunning);
  EXPECT_EQ(stored().remote_id, "p-1");
  EXPECT_EQ(json::write(stored().metadata.at("comfyuiPrevisSequence").at("awaitingSegment")),
            "null");
  auto again = poll_comfyui_previs_sequence(*db_, std::nullopt, stored(), route_);
  ASSERT_TRUE(again);
  EXPECT_EQ(fake_.prompts().size(), 1u);
}

TEST_F(PrevisSequence, ACancelIsHonouredOnceTheRunningSegmentEndsAndRefusalsFail) {
  insert_job();
  ASSERT_TRUE(submit_comfyui_previs_sequence(submit_input(recorded_source())));
  // The update merges this flag into the metadata; the sequence state beside it survives, and the
  // next poll still reads it.
  ASSERT_TRUE(wc::update_media_job_metadata(*db_, std::nullopt, "mj-previs",
                                            bj::object{{"cancelRequested", true}}));
  fake_.finish("p-1", {"15", "a.mp4", generated_clip(), "video/mp4"});
  auto cancelled = poll_comfyui_previs_sequence(*db_, std::nullopt, stored(), route_);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(cancelled->outcome_class, ComfyUiOutcomeClass::kCancelled);
  EXPECT_EQ(cancelled->message, "已停止预演分段生成。");
  EXPECT_EQ(fake_.prompts().size(), 1u);
  // Withdrawing the request lets the same stored job go on, which brings the poll to the point of
  // sending segment 2.
  ASSERT_TRUE(wc::update_media_job_metadata(*db_, std::nullopt, "mj-previs",
                                            bj::object{{"cancelRequested", false}}));
  // Unlike status 0, an HTTP status such as 422 means the prompt was not taken, so the fake's
  // prompt count stays at 1.
  fake_.refuse_next_prompt(422);
  auto refused = poll_comfyui_previs_sequence(*db_, std::nullopt, stored(), route_);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->outcome_class, ComfyUiOutcomeClass::kFailed);
  EXPECT_EQ(refused->remote_id, "p-1");
  // The refused segment stays awaited: the next poll only looks for it.
  auto looked = poll_comfyui_previs_sequence(*db_, std::nullopt, stored(), route_);
  ASSERT_TRUE(looked) << looked.error();
  EXPECT_EQ(looked->error_code, "submission_receipt_unconfirmed");
  EXPECT_EQ(looked->remote_status, "submission_unconfirmed");
  EXPECT_EQ(fake_.prompts().size(), 1u);
}

TEST_F(PrevisSequence, ALostAnswerOfTheNextSegmentLeavesItAwaited) {
  insert_job();
  ASSERT_TRUE(submit_comfyui_previs_sequence(submit_input(recorded_source())));
  fake_.finish("p-1", {"15", "a.mp4", generated_clip(), "video/mp4"});
  fake_.refuse_next_prompt(0);
  auto lost = poll_comfyui_previs_sequence(*db_, std::nullopt, stored(), route_);
  // A lost answer for a later segment is an error text, where the first segment gives an outcome.
  // The job keeps p-1 as its remote id, and the awaited index 1 keeps later polls from sending
  // segment 2 blindly.
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "下一段的 ComfyUI 回执未确认。请先核对 ComfyUI 队列。");
  EXPECT_EQ(stored().metadata.at("comfyuiPrevisSequence").at("awaitingSegment"), 1);
  EXPECT_EQ(stored().remote_id, "p-1");
}

TEST_F(PrevisSequence, TheStartRefusesBadTimelinesBeforeAnyUpload) {
  insert_job();
  const fs::path source = recorded_source();
  PrevisSubmitInput in = submit_input(source);
  // 46 frames at 24 fps are about 1.92 s, under the 48 frames that one clip needs.
  in.request.context =
      bj::object{{"recording", {{"fps", 24}, {"durationFrames", 46}, {"cuts", bj::array{}}}}};
  EXPECT_EQ(submit_comfyui_previs_sequence(in).error().message,
            "MiniMax H3 需要至少 2 秒的导演台录制视频。");
  // The timeline claims 127 frames, about 5.29 s, while the file holds 120, or 5 s. Cuts placed on
  // such a timeline would not match the picture.
  in.request.context =
      bj::object{{"recording", {{"fps", 24}, {"durationFrames", 127}, {"cuts", bj::array{}}}}};
  EXPECT_EQ(submit_comfyui_previs_sequence(in).error().message,
            "录制视频与导演台时间线时长不符。请重新录制。");
  in.request.context =
      bj::object{{"recording", {{"fps", 0}, {"durationFrames", 120}, {"cuts", bj::array{}}}}};
  EXPECT_EQ(submit_comfyui_previs_sequence(in).error().message, "缺少有效的预演时间线。");
  in.request.context.reset();
  EXPECT_EQ(submit_comfyui_previs_sequence(in).error(),
            comfyui_error("comfyui_previs_sequence_failed", "缺少预演时间线。"));
  PrevisSubmitInput unstored = submit_input(source);
  unstored.db = nullptr;
  EXPECT_EQ(submit_comfyui_previs_sequence(unstored).error().message,
            "预演分段需要一个可恢复的画板生成任务。");
  // The fake saw no request of any kind, so the checks, including the one on the video's length,
  // run locally before the first contact with ComfyUI.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(PrevisSequence, FfmpegFailuresAndUnusableSegments) {
  const fs::path script = temp_path() / "noisy-ffmpeg";
  // Writes 2000 letters to stderr and exits with 1, to show that the error text keeps 450 of them
  // and does not grow with ffmpeg's output.
  nuvra::testing::write_file(script,
                             "#!/bin/sh\nhead -c 2000 /dev/zero | tr '\\0' 'e' >&2\nexit 1\n");
  fs::permissions(script, fs::perms::owner_all);
  env_.set("NUVRA_VIDEO_FFMPEG", script.string());
  Status failed = run_previs_ffmpeg(previs_ffmpeg_command(temp_path()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "预演视频处理失败：" + std::string(450, 'e'));
  EXPECT_EQ(normalize_previs_segment(ComfyUiContent{"QUJ", "video/mp4"}, temp_path(), 0, {0, 96, 0},
                                     false)
                .error()
                .text(),
            "ComfyUI 分段视频编码无效。");
  EXPECT_EQ(
      normalize_previs_segment(std::nullopt, temp_path(), 0, {0, 96, 0}, false).error().text(),
      "ComfyUI 未返回预演分段的视频文件。");
}

// An ffmpeg stand-in that records its arguments, one a line, and leaves a `sequence.mp4` of
// `joined_size` bytes in its working folder.
fs::path recording_ffmpeg(const fs::path& dir, const fs::path& args_file,
                          std::uintmax_t joined_size = 0) {
  const fs::path script = dir / "recording-ffmpeg";
  // The argument file is overwritten on each run, so it holds the last command alone. The truncate
  // call sets the size without writing data, which keeps even the 64 MiB case cheap, and its
  // relative name lands in the folder the command was started in.
  nuvra::testing::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                                         args_file.string() + "'\ntruncate -s " +
                                         std::to_string(joined_size) + " sequence.mp4\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

std::vector<std::string> recorded_args(const fs::path& args_file) {
  std::ifstream in(args_file);
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  return args;
}

TEST_F(PrevisSequence, SegmentRetimingArgumentsFollowTheLeadIn) {
  const fs::path args_file = temp_path() / "args.txt";
  env_.set("NUVRA_VIDEO_FFMPEG", recording_ffmpeg(temp_path(), args_file).string());
  struct Case {
    PrevisSegment segment;
    std::uint32_t index;
    bool audio;
    std::string filter, duration;
    std::vector<std::string> audio_args;
  };
  // The factor is (new frames - 1) / (kept frames - 1), so the first and last frames meet exactly.
  // The 8 lead-in frames scale to the 105 generated ones: 8 * 105 / 48 = 17.5 becomes 18, and 8 *
  // 105 / 96 = 8.75 becomes 9. The last case keeps 105 - 9 = 96 frames for 88 new ones, 87 / 95 =
  // 0.9158. Audio skips the same lead-in, 18 / 24 = 0.75 s, and apad's endless silence is cut off
  // by -t.
  const Case cases[] = {
      // First segment: no lead-in to drop, 95 frame times spread over the 104 generated.
      {{0, 96, 0}, 0, false,
       "trim=start_frame=0:end_frame=105,setpts=(PTS-STARTPTS)*0.913461538462,fps=24:eof_action="
       "pass,trim=end_frame=96",
       "4.000000000", {"-an"}},
      // Last segment of 40 new frames after 8 of context: 18 lead-in frames are dropped.
      {{160, 200, 8}, 2, true,
       "trim=start_frame=18:end_frame=105,setpts=(PTS-STARTPTS)*0.453488372093,fps=24:eof_action="
       "pass,trim=end_frame=40",
       "1.666666667",
       {"-map", "0:a:0", "-af", "atrim=start=0.750000000,asetpts=PTS-STARTPTS,apad", "-c:a", "aac",
        "-ar", "48000", "-ac", "2"}},
      {{60, 148, 8}, 1, false,
       "trim=start_frame=9:end_frame=105,setpts=(PTS-STARTPTS)*0.915789473684,fps=24:eof_action="
       "pass,trim=end_frame=88",
       "3.666666667", {"-an"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    Result<fs::path> raw = normalize_previs_segment(ComfyUiContent{"QUJD", "video/mp4"}, temp_path(),
                                                    c.index, c.segment, c.audio);
    ASSERT_TRUE(raw) << raw.error().text();
    const std::string nn = fmt::format("{:02}", c.index);
    // The returned path is the clip as ComfyUI sent it, not the retimed segment; the tail frame
    // step takes this raw file as its input.
    EXPECT_EQ(*raw, temp_path() / ("raw-" + nn + ".mp4"));
    EXPECT_EQ(nuvra::testing::read_file(*raw), "ABC");
    // The whitelists limit ffmpeg to local files in the mov family, so a returned clip cannot make
    // it open other sources. The capital V in the map skips attached pictures and picks the real
    // video stream.
    std::vector<std::string> expected = {"-nostdin", "-hide_banner", "-v", "error", "-y",
                                         "-protocol_whitelist", "file", "-format_whitelist", "mov",
                                         "-i", raw->string(), "-map", "0:V:0", "-vf", c.filter,
                                         "-c:v", "h264", "-b:v", "3000k", "-pix_fmt", "yuv420p",
                                         "-t", c.duration};
    expected.insert(expected.end(), c.audio_args.begin(), c.audio_args.end());
    expected.push_back("segment-" + nn + ".mp4");
    EXPECT_EQ(recorded_args(args_file), expected);
  }
  // A base64 text that lost its "=" fill is not decoded leniently.
  EXPECT_EQ(normalize_previs_segment(ComfyUiContent{"QUI", "video/mp4"}, temp_path(), 0,
                                     {0, 96, 0}, false)
                .error()
                .text(),
            "ComfyUI 分段视频编码无效。");
}

TEST_F(PrevisSequence, TheJoinedVideoIsBoundedAt64MiB) {
  const fs::path args_file = temp_path() / "args.txt";
  struct Case {
    std::uintmax_t size;
    bool accepted;
  };
  // The limit is inclusive: 64 * 1024 * 1024 = 67108864 bytes pass and one more is refused. An
  // empty file is refused too, even though ffmpeg reported success.
  const Case cases[] = {{67108864, true}, {67108865, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const fs::path work = temp_path() / ("work-" + std::to_string(c.size));
    fs::create_directories(work);
    env_.set("NUVRA_VIDEO_FFMPEG", recording_ffmpeg(temp_path(), args_file, c.size).string());
    Result<std::string> joined = join_previs_segments(work, 3);
    EXPECT_EQ(nuvra::testing::read_file(work / "sequence.ffconcat"),
              "file segment-00.mp4\nfile segment-01.mp4\nfile segment-02.mp4\n");
    // The segments are copied without encoding, which works because retiming gave them the same
    // codec, pixel format and audio layout. The format list needs concat for the list file and mov
    // for the segments, and -safe 1 accepts nothing but plain relative names.
    EXPECT_EQ(recorded_args(args_file),
              (std::vector<std::string>{"-nostdin", "-hide_banner", "-v", "error", "-y",
                                        "-protocol_whitelist", "file", "-format_whitelist",
                                        "concat,mov", "-f", "concat", "-safe", "1", "-i",
                                        "sequence.ffconcat", "-c", "copy", "-movflags",
                                        "+faststart", "sequence.mp4"}));
    if (c.accepted) {
      ASSERT_TRUE(joined) << joined.error().text();
      EXPECT_EQ(joined->size(), c.size);
    } else {
      ASSERT_FALSE(joined);
      EXPECT_EQ(joined.error().text(), "合成后的预演视频为空或超过大小限制。");
    }
  }
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::comfyui
