// `nuvra video render-shorts` and `open-review` as processes over hand-written plan folders:
// every deliverable gets its outcome in "deliverables.json", and the exit code tells.
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "child_process.h"
#include "platform/process.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using nuvra_cli_test::error_code;
using nuvra_cli_test::json_of;
using nuvra_cli_test::run_nuvra;

// Runs the `nuvra video` subcommands over plan folders written by hand and checks the exit code,
// the error code and the files that result. A plan folder holds plan.json with the deliverables
// and, beside it, plan-job.json or manifest.json, from which the commands take asset paths, face
// data or the job id. Most tests write just the files a case needs, so a missing neighbour is
// itself a case. The shorts test instead makes a real clip with ffmpeg and lets the ingest run on
// it.
class VideoProcessTest : public nuvra::testing::TestEnvironment {
 protected:
  // Creates the folders on the way and replaces a file that exists. Binary mode keeps the text
  // byte for byte.
  void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // A missing file reads as an empty string, which the JSON parse after it then reports.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(VideoProcessTest, RenderRecordsEveryDeliverableAndFailsHonestly) {
  const fs::path plan_dir = temp_path() / "plan";
  // Each deliverable stops at a different point: the first has a known asset whose file does not
  // exist, the second names an asset the job does not list, the third has no ranges.
  put(plan_dir / "plan.json",
      R"({"deliverables":[{"title":"中文","sourceRanges":[{"startMs":0,"endMs":1000,"assetId":"a1"}]},
          {"title":"Top 10: AI tools!!","sourceRanges":[{"startMs":0,"endMs":1000,"assetId":"gone"}]},
          {"title":"No ranges"}]})");
  // The asset list sits two requests deep, and it is what maps the asset id "a1" to a local path.
  put(plan_dir / "plan-job.json",
      R"({"jobId":"video-auto-edit-plan-9","request":{"request":{"assets":[{"id":"a1","uri":")" +
          (temp_path() / "in.mp4").string() + R"("}]}}})");
  const fs::path out = temp_path() / "render";
  auto r = run_nuvra({"video", "render-shorts", (plan_dir / "plan.json").string(), "--out",
                      out.string(), "--poll-ms", "0", "--json"});
  // One failed deliverable is enough for exit code 1, yet the full result is still printed and
  // stored.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const bj::value printed = json_of(r.out);
  auto stored = nuvra::json::parse(slurp(out / "deliverables.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, printed);
  // The status is "partial" even though nothing succeeded, so the counts have to be read along
  // with it.
  EXPECT_EQ(printed.at("status"), "partial");
  EXPECT_EQ(printed.at("deliverableCount"), 3);
  EXPECT_EQ(printed.at("succeededCount"), 0);
  const bj::array& results = printed.at("results").as_array();
  ASSERT_EQ(results.size(), 3u);
  // The name is a two-digit position plus a form of the title. "中文" leaves nothing usable for a
  // file name here, so "short-1" takes its place.
  EXPECT_EQ(results[0].at("outputPath"), bj::value((out / "01-short-1.mp4").string()));
  // The first deliverable's source file is not there: its render job runs and fails on it.
  EXPECT_EQ(results[0].at("status"), "failed");
  // A find result of 0 means that the text starts with this prefix.
  EXPECT_EQ(results[0].at("jobId").as_string().find("video-render-"), 0u);
  // The first diagnostic shows that a job was queued, so this failure comes from rendering and not
  // from the checks before it.
  EXPECT_EQ(results[0].at("diagnostics").at(0).at("code"), "render-job-queued");
  EXPECT_EQ(results[0].at("error").as_string().find("ffmpeg timeline render graph failed: "), 0u)
      << bj::serialize(results[0]);
  EXPECT_FALSE(fs::exists(out / "01-short-1.mp4"));
  // In "Top 10: AI tools!!" each run of spaces and punctuation becomes one dash and the trailing
  // one is dropped; letter case is kept.
  EXPECT_EQ(results[1].at("outputPath"), bj::value((out / "02-Top-10-AI-tools.mp4").string()));
  EXPECT_EQ(results[1].at("diagnostics").at(0), "Cannot resolve local media path for asset gone.");
  EXPECT_EQ(results[2].at("diagnostics").at(0), "Deliverable has no source ranges to render.");
  // Just "a1" is listed as a source, since "gone" could not be resolved.
  EXPECT_EQ(printed.at("assetSources").as_object().size(), 1u);

  // The other command name does the same work. Without --json it prints a summary for people,
  // whose heading says "Completed" even with 0 of 3 rendered, so scripts should go by the exit
  // code.
  auto text = run_nuvra({"video", "export-shorts", (plan_dir / "plan.json").string(), "--out",
                         out.string(), "--poll-ms", "0"});
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_NE(text.out.find("Render Completed"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("0/3"), std::string::npos) << text.out;
}

TEST_F(VideoProcessTest, RenderRefusalsBeforeAnyJob) {
  // A plan that parses but holds no deliverables, as opposed to the missing file further down,
  // which gets a different code.
  put(temp_path() / "empty" / "plan.json", R"({"plan":null})");
  auto none = run_nuvra({"video", "render-shorts", (temp_path() / "empty" / "plan.json").string(),
                         "--out", (temp_path() / "o").string(), "--json"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(error_code(none), "video_shorts.render_no_deliverables");
  // The refusal comes before the output folder is created.
  EXPECT_FALSE(fs::exists(temp_path() / "o"));
  auto missing =
      run_nuvra({"video", "render-shorts", (temp_path() / "nope.json").string(), "--json"});
  EXPECT_EQ(error_code(missing), "video_shorts.render_load_failed");
}

TEST_F(VideoProcessTest, OpenReviewPrintsTheUrlOfAManifest) {
  const fs::path dir = temp_path() / "shorts";
  put(dir / "manifest.json", R"({"planJobId":"video-auto-edit-plan-7"})");
  // This plan has no job id of its own. Given its path, the command still prints the id from the
  // manifest in the same folder.
  put(dir / "plan.json", R"({"plan":null})");
  for (const fs::path& file : {dir / "manifest.json", dir / "plan.json"}) {
    auto r = run_nuvra({"video", "review", file.string(), "--print-url"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // rfind with position 0 tests for a prefix. The manifest path that follows depends on the
    // temporary folder and is left out of the comparison.
    EXPECT_EQ(r.out.rfind("nuvra://workspace/videos?tab=edit&mode=auto-edit-review&planJobId="
                          "video-auto-edit-plan-7&manifestPath=",
                          0),
              0u)
        << r.out;
  }
  auto json = run_nuvra(
      {"video", "open-review", (dir / "manifest.json").string(), "--print-url", "--json"});
  ASSERT_EQ(json.exit_code, 0);
  // With --print-url the link is reported but not handed on, hence "opened" is false.
  EXPECT_EQ(json_of(json.out).at("opened"), false);
  auto gone = run_nuvra({"video", "open-review", (dir / "nothing.json").string(), "--json"});
  EXPECT_EQ(error_code(gone), "video_shorts.open_review_failed");
}

// The shorts run ingests the real clip into a project of its own and goes on to the planner,
// which finds no text model here; a second run ingests into the same project.
TEST_F(VideoProcessTest, ShortsIngestsIntoItsOwnProjectAndReachesThePlanner) {
  const fs::path clip = temp_path() / "talk.mp4";
  nuvra::platform::SpawnRequest make;
  make.program = "ffmpeg";
  // Two seconds of a generated 160x90 picture at 10 frames a second plus a 300 Hz tone, so the
  // clip has one video and one audio stream and the test needs no media file.
  make.args = {"-y",
               "-v",
               "error",
               "-f",
               "lavfi",
               "-i",
               "testsrc=size=160x90:rate=10:duration=2",
               "-f",
               "lavfi",
               "-i",
               "sine=frequency=300:duration=2",
               "-pix_fmt",
               "yuv420p",
               "-shortest",
               clip.string()};
  auto made = nuvra::platform::run_captured(make, std::nullopt);
  // ffmpeg is a requirement of this test: without it the test fails here rather than being
  // skipped.
  ASSERT_TRUE(made && made->status.success()) << "ffmpeg cannot make a test clip here";
  const fs::path out = temp_path() / "shorts";
  const std::vector<std::string> run = {"video",      "shorts",    clip.string(),
                                        "--prompt",   "剪成 5 条", "--out",
                                        out.string(), "--poll-ms", "0"};
  // The same arguments with --json added, so both runs use the same source and the same project.
  std::vector<std::string> as_json = run;
  as_json.push_back("--json");
  const std::string no_model =
      "尚未配置可用于 AI 自动剪辑的文本模型；请先在 Provider 页面配置可用的 LLM。";
  auto json = run_nuvra(as_json);
  EXPECT_EQ(json.exit_code, 1);
  // The failure is reported on stderr alone; stdout stays empty for whoever parses it.
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(error_code(json), "video_shorts.plan_failed") << json.err;
  EXPECT_EQ(json_of(json.err).at("error").at("message"), bj::value(no_model));
  // The ingest ran to its end in the project's cache: one manifest of the clip.
  const fs::path derivatives = data_dir() / "temp" / "video-ingest" / "derivatives";
  std::vector<fs::path> manifests;
  std::error_code ec;
  // The overloads with an error code do not throw. If the folder is missing, the loop ends with no
  // manifests and the count below reports it.
  for (fs::recursive_directory_iterator it(derivatives, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename() == "manifest.json") manifests.push_back(it->path());
  }
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(manifests.size(), 1u) << derivatives;
  auto manifest = nuvra::json::parse(slurp(manifests[0]));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->at("sourcePath"), bj::value(clip.string()));
  EXPECT_EQ(manifest->at("videoStreams"), 1);
  EXPECT_FALSE(fs::exists(out)) << "nothing half-done is written";

  // The second run repeats the request in text form and stops at the same planner message.
  auto text = run_nuvra(run);
  EXPECT_EQ(text.exit_code, 1);
  EXPECT_NE(text.out.find("Video Shorts"), std::string::npos) << text.out;
  EXPECT_NE(text.err.find("error: " + no_model), std::string::npos) << text.err;
  // The same source in the same project: its cached ingest is used again.
  manifests.clear();
  for (fs::recursive_directory_iterator it(derivatives, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename() == "manifest.json") manifests.push_back(it->path());
  }
  // Still one manifest: the second run has not left another one beside the first.
  EXPECT_EQ(manifests.size(), 1u);

  // A dry run still shows both requests and starts nothing.
  std::vector<std::string> dry = as_json;
  dry.push_back("--dry-run");
  auto preview = run_nuvra(dry);
  // The preview succeeds although no model is configured, so it ends before the check that stopped
  // the real runs.
  ASSERT_EQ(preview.exit_code, 0) << preview.err;
  const bj::value previewed = json_of(preview.out);
  EXPECT_EQ(previewed.at("ingestRequest").at("path"), bj::value(clip.string()));
  EXPECT_EQ(previewed.at("planRequest").at("assets").at(0).at("source"), "local-file");
}

// Goes through the refusals in the order the command makes its checks: load the job, select a
// deliverable, pick a range, require an asset id, build the graph. After that come the successful
// rebuild and a range without an end.
TEST_F(VideoProcessTest, FramingGraphRebuildChecksInOrder) {
  const fs::path dir = temp_path() / "graph";
  // Positions 0 to 3: two deliverables share a title to make it ambiguous, the third has a range
  // without an asset id, and the fourth names an asset the job does not have.
  put(dir / "plan.json",
      R"({"deliverables":[{"title":"Same","sourceRanges":[{"startMs":0,"endMs":3000,"assetId":"a1"}]},
          {"title":"Same","sourceRanges":[{"startMs":5000}]},
          {"title":"Other","sourceRanges":[{"startMs":0,"endMs":1000}]},
          {"title":"Gone","sourceRanges":[{"startMs":0,"endMs":1000,"assetId":"zz"}]}]})");
  const std::string plan = (dir / "plan.json").string();
  // Without a plan job nothing can be rebuilt.
  auto alone = run_nuvra({"video", "rebuild-framing-graph", plan, "--index", "0", "--json"});
  // This run has to come before plan-job.json is written below.
  EXPECT_EQ(error_code(alone), "video_shorts.rebuild_graph_load_failed");
  EXPECT_NE(alone.err.find("Cannot locate plan-job.json; it is needed for source visual cues."),
            std::string::npos);

  // One face right of centre at one second of a 1920 x 1080 source.
  put(dir / "plan-job.json",
      R"({"jobId":"j","request":{"request":{"assets":[{"id":"a1","kind":"video","width":1920,)"
      R"("height":1080,"metadata":{"ingest":{"visualAnalysis":{"frames":[{"timeSeconds":1.0,)"
      R"("faceCount":1,"faces":[{"cx":1400,"cy":400,"w":300,"h":300,"confidence":0.9}]}]}}}}]}}})");
  struct Case {
    std::vector<std::string> flags;
    std::string code, message;
  };
  // The limits are tested at the first bad value: index 4 of four deliverables, range 1 of a
  // single range. The title " Other" keeps its leading space and so does not match "Other"; titles
  // are compared as given. The last two cases pass the selection and fail at later steps.
  const std::vector<Case> cases = {
      {{"--index", "0", "--title", "Same"},
       "video_shorts.rebuild_graph_select_failed",
       "Use either --index or --title, not both."},
      {{"--index", "4"},
       "video_shorts.rebuild_graph_select_failed",
       "--index 4 out of range; plan has 4 deliverable(s)."},
      {{"--title", "Same"},
       "video_shorts.rebuild_graph_select_failed",
       "Multiple deliverables match title \"Same\"; use --index."},
      {{"--title", " Other"},
       "video_shorts.rebuild_graph_select_failed",
       "No deliverable with title \" Other\"."},
      {{},
       "video_shorts.rebuild_graph_select_failed",
       "Pass --index or --title to select a deliverable."},
      {{"--index", "0", "--range-index", "1"},
       "video_shorts.rebuild_graph_range_failed",
       "--range-index 1 is out of range; deliverable has 1 source range(s)."},
      {{"--title", "Other"},
       "video_shorts.rebuild_graph_missing_asset",
       "Selected source range is missing assetId."},
      {{"--title", "Gone"},
       "video_shorts.rebuild_graph_failed",
       "Could not rebuild speaker-focus graph for asset zz."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"video", "rebuild-framing-graph", plan, "--json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run_nuvra(args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(error_code(r), c.code) << c.message;
    EXPECT_EQ(json_of(r.err).at("error").at("message"), bj::value(c.message)) << r.err;
    // A refusal prints nothing on stdout.
    EXPECT_EQ(r.out, "");
  }

  // The planner's speaker-focus builder follows the face: the crop sits on it for the range.
  const fs::path graph_file = temp_path() / "graph.json";
  auto rebuilt = run_nuvra({"video", "rebuild-framing-graph", plan, "--index", "0", "--out",
                            graph_file.string(), "--json"});
  ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.err;
  const bj::value result = json_of(rebuilt.out);
  EXPECT_EQ(result.at("assetId"), "a1");
  // Boost.JSON does not treat a double and an integer as equal, so 3000.0 here and 3000 for the
  // segment's end also fix the kind of number written.
  EXPECT_EQ(result.at("durationMs"), 3000.0);
  EXPECT_EQ(result.at("graphPath"), bj::value(graph_file.string()));
  const bj::value& graph = result.at("graph");
  EXPECT_EQ(graph.at("version"), "nuvra.video.framing_graph.v1");
  EXPECT_EQ(graph.at("sourceAspectRatio"), "1920:1080");
  const bj::value& segment = graph.at("segments").at(0);
  EXPECT_EQ(segment.at("mode"), "speaker_focus");
  EXPECT_EQ(segment.at("endMs"), 3000);
  // The source has one analysed frame, at one second. It has to serve the whole range from 0 to
  // 3000 ms, so the keyframes share one position.
  for (const bj::value& key : segment.at("keyframes").as_array()) {
    EXPECT_EQ(key.at("mode"), "speaker_focus") << bj::serialize(key);
    // The focus is the face's cx, carried over unchanged in source pixels.
    EXPECT_EQ(key.at("focusX"), 1400);
    // The crop runs from 1132 to 1132 + 608 = 1740, inside the 1920 pixels of the source. The
    // focus at 1400 lies 268 pixels from its left edge, a little left of its middle at 304.
    EXPECT_EQ(key.at("cropX"), 1132);
    // A 9:16 slice of the full height would be 1080 x 9 / 16 = 607.5 pixels wide; the expected
    // value is the whole, even number 608.
    EXPECT_EQ(key.at("cropWidth"), 608);
  }
  auto stored = nuvra::json::parse(slurp(graph_file));
  ASSERT_TRUE(stored);
  // The file holds the graph alone, without the asset id and duration that the printed result
  // wraps around it.
  EXPECT_EQ(*stored, graph);
  // Writes to the same path again: an existing graph file is no obstacle.
  auto printed = run_nuvra(
      {"video", "rebuild-framing-graph", plan, "--index", "0", "--out", graph_file.string()});
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  EXPECT_EQ(printed.out, "Rebuilt framing graph → " + graph_file.string() + "\n");

  // The range has a start but no end, so it has no length to build a graph for.
  put(dir / "b" / "plan.json",
      R"({"deliverables":[{"title":"T","sourceRanges":[{"startMs":5000,"assetId":"a"}]}]})");
  // Here the assets sit one request deep instead of two, and the job still loads. The list is
  // empty, yet the error is about the range, so the range is checked before the asset is looked
  // up.
  put(dir / "b" / "plan-job.json", R"({"request":{"assets":[]}})");
  auto invalid = run_nuvra({"video", "rebuild-framing-graph", (dir / "b" / "plan.json").string(),
                            "--index", "0", "--json"});
  EXPECT_EQ(error_code(invalid), "video_shorts.rebuild_graph_invalid_range");
}

}  // namespace
