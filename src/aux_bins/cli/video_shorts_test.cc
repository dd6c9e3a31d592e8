// Shorts requests: source classes, the effective prompt, the ingest request's switches and the
// plan constraints; and the command's checks and dry run on captured streams.
#include "aux_bins/cli/video_shorts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "commands/capability_runtime/video_auto_edit/plan_jobs.h"
#include "domain/company/company_service.h"
#include "domain/shared_helpers/video_editor_job_test_fakes.h"
#include "domain/shared_helpers/video_editor_jobs.h"
#include "platform/override.h"
#include "platform/shell_open.h"
#include "testing/fake_desktop_instance.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;

// Builds a command with just a source, a prompt and an output directory; the rest keeps its
// defaults, so rights are not confirmed unless a test says so. The dry run's expected manifest
// path rests on the directory set here.
VideoCommand shorts(std::string source, std::string prompt = "cut it") {
  VideoCommand v;
  v.source = std::move(source);
  v.prompt = std::move(prompt);
  v.out = "nuvra-shorts";
  return v;
}

// Only http and https addresses count as remote, so an ftp address falls through to a local file,
// and so does a Windows path despite its colon. Surrounding spaces do not hide a YouTube address.
TEST(VideoShorts, SourceClasses) {
  EXPECT_EQ(classify_video_source("https://www.youtube.com/watch?v=x"), "youtube");
  EXPECT_EQ(classify_video_source(" https://youtu.be/abc "), "youtube");
  EXPECT_EQ(classify_video_source("http://example.com/a.mp4"), "remote-url");
  EXPECT_EQ(classify_video_source("ftp://example.com/a.mp4"), "local-file");
  EXPECT_EQ(classify_video_source("./talk.mp4"), "local-file");
  EXPECT_EQ(classify_video_source("C:\\videos\\talk.mp4"), "local-file");
}

// Only a target of 60 and a minimum of 30 are set, so the upper bound in both the prompt's "30-60"
// and maxDurationSeconds comes from the target. The two duration sentences are appended to the
// user's own prompt.
TEST(VideoShorts, PromptConstraintsAndTheIngestSwitches) {
  VideoCommand v = shorts("https://example.com/v/talk.mp4");
  v.duration_seconds = 60;
  v.min_duration_seconds = 30;
  EXPECT_EQ(shorts_effective_prompt(v), "cut it 每条目标时长约 60 秒。 单条时长范围：30-60 秒。");
  const bj::value plan = build_shorts_plan_request(v, bj::object{});
  EXPECT_EQ(
      plan.at("constraints"),
      *json::parse(R"({"aspectRatio":"9:16","maxDurationSeconds":60,"minDurationSeconds":30})"));
  EXPECT_EQ(plan.at("targetDurationSeconds"), bj::value(60u));
  EXPECT_TRUE(plan.at("requestedOutputCount").is_null());

  // Metadata-only mode turns a remote source into analysis without confirmed rights and without a
  // filmstrip. The local request below uses a fresh command without any confirmation, yet counts
  // as confirmed, and only it carries a path.
  v.metadata_only = true;
  const bj::value remote = build_shorts_ingest_request(v, v.source, "remote-url");
  EXPECT_EQ(remote.at("userConfirmedProcessable"), bj::value(false));
  EXPECT_EQ(remote.at("analysisOnly"), bj::value(true));
  EXPECT_EQ(remote.at("generateFilmstrip"), bj::value(false));
  EXPECT_TRUE(remote.at("path").is_null());
  const bj::value local = build_shorts_ingest_request(shorts("a b.mp4"), "a b.mp4", "local-file");
  EXPECT_EQ(local.at("path"), "a b.mp4");
  EXPECT_EQ(local.at("userConfirmedProcessable"), bj::value(true));
  // The id joins the source class and the form-encoded source, so a slash becomes %2F and a space
  // becomes a plus sign. The title is the last path component, or the host when the address has no
  // path.
  const bj::value asset = build_shorts_source_asset(shorts("a b.mp4"), "dir/a b.mp4", "local-file");
  EXPECT_EQ(asset.at("id"), "local-file:dir%2Fa+b.mp4");
  EXPECT_EQ(asset.at("metadata").at("title"), "a b.mp4");
  EXPECT_EQ(
      build_shorts_source_asset(v, "https://example.com/", "remote-url").at("metadata").at("title"),
      "example.com");
}

struct ShortsRun {
  int code;
  std::string out, err;
};
// Unlike ShortsFlow::play, this passes true as the third flag. code_of parses the whole of
// standard error as one document, so no progress line may share the stream.
ShortsRun run(const VideoCommand& v) {
  std::ostringstream out, err;
  const OutputContext ctx{true, false, true, &out, &err};
  const int code = run_video_command(v, ctx);
  return {code, out.str(), err.str()};
}

// Yields an empty string when standard error is not JSON, so a run that did not fail shows up as a
// mismatched code in the expectation.
std::string code_of(const ShortsRun& r) {
  auto v = json::parse(r.err);
  return v ? std::string(v->at("error").at("code").as_string()) : "";
}

// The first command has both a blank source and an empty prompt, which fixes the order: the source
// is checked before the prompt. The last one uses the same kind of address that was just refused
// for missing rights, and metadata-only mode lets it through. No fake runners or stores are
// installed here, so these commands must end before they need any.
TEST(VideoShorts, ChecksComeFirstAndTheDryRunStartsNothing) {
  EXPECT_EQ(code_of(run(shorts("   ", ""))), "video_shorts.invalid_source");
  EXPECT_EQ(code_of(run(shorts("a.mp4", "  "))), "video_shorts.invalid_prompt");
  EXPECT_EQ(code_of(run(shorts("https://youtu.be/x"))),
            "video_shorts.rights_confirmation_required");
  VideoCommand metadata = shorts("https://youtu.be/x");
  metadata.metadata_only = true;
  metadata.dry_run = true;
  const ShortsRun dry = run(metadata);
  ASSERT_EQ(dry.code, 0) << dry.err;
  const bj::value result = *json::parse(dry.out);
  EXPECT_EQ(result.at("sourceType"), "youtube");
  EXPECT_EQ(result.at("outputs").at("manifestPath"), "nuvra-shorts/manifest.json");
}

namespace sh = domain::shared_helpers;
namespace ae = commands::capability_runtime::video_auto_edit;
namespace fs = std::filesystem;

// How the played jobs end. The ingest job ends at once when it is started (so the first poll
// meets it ended) unless it stays running; the plan job ends on its worker.
struct Script {
  std::string ingest_status = "succeeded";
  std::optional<std::string> ingest_error;
  // Has no effect while the ingest stays running. With a failed or cancelled status the result is
  // still attached, so those cases show that the status is judged before the result.
  bool ingest_result = true;
  // When false, the planner fake hands over to the real run instead of playing an outcome.
  bool planner_ready = true;
  // The message of a worker that could not be started; the planning body is then not run.
  std::optional<std::string> spawn_failure;
  std::string plan_status = "succeeded";
  std::optional<std::string> plan_error;
  bool plan_result = true;
  // The plan job disappears before it can be polled, both from memory and from disk.
  bool plan_vanishes = false;
};

// A local file with no audio streams, no separate render audio and no transcript segments, so
// nothing hints at sound. The duration of 12.3456 seconds checks rounding to whole milliseconds,
// and tests compare the asset's embedded ingest record with this text.
constexpr std::string_view kIngestResult =
    R"({"schemaVersion":1,"sourcePath":"/media/talk.mp4",)"
    R"("source":{"sourceType":"local-file","original":"/media/talk.mp4",)"
    R"("localPath":"/media/talk.mp4","sourceUrl":null,"resolver":"local-file",)"
    R"("rightsPolicy":{"userConfirmedProcessable":true,"analysisOnly":false,)"
    R"("allowDownloadCache":false},"metadata":{}},)"
    R"("resolvedMedia":{"status":"local-file","path":"/media/talk.mp4","url":null,)"
    R"("title":"talk.mp4","thumbnailUrl":null,"durationSeconds":null,"author":null,)"
    R"("captionStatus":"not-requested","diagnostics":[]},)"
    R"("cacheKey":"0123456789abcdef01234567","cacheDir":"/c","manifestPath":"/c/manifest.json",)"
    R"("posterPath":null,"posterTimeSeconds":0.75,"proxy":null,"renderAudioPath":null,)"
    R"("filmstrip":null,"waveform":null,)"
    R"("transcript":{"status":"ready","source":"whisper","language":"zh",)"
    R"("segments":[],"generatedAt":"2026-12-28T00:00:00+00:00","diagnostics":["d"]},)"
    R"("shotBoundaries":[],"sceneTags":[],)"
    R"("visualAnalysis":{"status":"degraded","source":"frame-analyzer-v1","frames":[],)"
    R"("shots":[],"generatedAt":"2026-12-28T00:00:00+00:00","diagnostics":[]},)"
    R"("formatName":null,"durationSeconds":12.3456,"sizeBytes":null,"videoStreams":1,)"
    R"("audioStreams":0,"width":1920,"height":1080,"codecVideo":null,"codecAudio":null,)"
    R"("streams":[],"diagnostics":[],"generatedAt":"2026-12-28T00:00:00+00:00"})";
// The second deliverable has no title, so the manifest counts two while the review page counts
// one. The first title holds characters that must be escaped in HTML.
constexpr std::string_view kPlanResult =
    R"({"schemaVersion":1,"providerId":"fake","model":"m1","plan":null,"plans":null,)"
    R"("deliverables":[{"title":"One & <two>"},{"note":"unreadable"}],"diagnostics":[" x "]})";

// Stores the scripted end state before start returns, so no thread is needed. The script is a
// pointer that must be set before use; the tests point it at the fixture's script and can change
// the outcome between runs.
struct PlayedIngest : sh::VideoIngestRunner {
  const Script* script;
  // Works on a copy of the record that keeps its id and request, then stores it again. Success is
  // returned even for a scripted failure, because starting a job and the way it ends are reported
  // separately.
  Status start(const sh::VideoEditorIngestJobRecord& job) const override {
    sh::VideoEditorIngestJobRecord played = job;
    played.status = script->ingest_status;
    played.stage = script->ingest_status == "running" ? "probe" : "completed";
    played.progress_percent = script->ingest_status == "running" ? 40 : 100;
    played.error = script->ingest_error;
    if (script->ingest_result && script->ingest_status != "running") {
      played.result =
          from_json_text<domain::video_records::VideoEditorIngestResult>(kIngestResult).value();
    }
    sh::put_ingest_job(played);
    return {};
  }
};

// Plays the plan job the same way, and keeps the request it was given so that tests can inspect
// what the command sent.
struct PlayedPlanner : ae::AutoEditPlanRunner {
  const Script* script;
  mutable bj::value request_seen;
  // Runs the body on the calling thread, so the job has reached its scripted state by the time
  // spawn returns.
  Status spawn(std::string, std::function<void()> body) const override {
    if (script->spawn_failure) return fail("{}", *script->spawn_failure);
    body();
    return {};
  }
  void run(std::string id, bj::value request) const override {
    // The built-in worker runs the planning run, which finds no text model here.
    if (!script->planner_ready) return AutoEditPlanRunner::run(std::move(id), std::move(request));
    // Mutable because run is const in the interface. The request stays available after the command
    // has returned.
    request_seen = std::move(request);
    // Clearing the in-memory jobs alone would leave the job's file behind, so both are removed and
    // the next lookup finds neither.
    if (script->plan_vanishes) {
      ae::clear_auto_edit_plan_jobs_for_testing();
      fs::remove(*ae::auto_edit_plan_job_path(id));
      return;
    }
    ae::update_auto_edit_plan_job(id, [&](ae::VideoAutoEditPlanJobRecord& j) {
      j.status = script->plan_status;
      j.stage = script->plan_status;
      j.progress_percent = 100;
      j.error = script->plan_error;
      if (script->plan_result) {
        j.result = from_json_text<ae::VideoAutoEditModelPlanResult>(kPlanResult).value();
      }
    });
  }
};

// Runs the complete command against played ingest and plan jobs, a job store that keeps no files,
// and a temporary work root. The script decides how the jobs end; a test sets it up and then calls
// play.
class ShortsFlow : public testing::TestEnvironment {
 protected:
  sh::job_fakes::FilelessJobStore store_;
  // Declared after the store it refers to, so it is built later and destroyed earlier, and the
  // override does not outlive its target.
  platform::ScopedOverride<const sh::VideoEditorJobStore> use_store_{store_};
  void SetUp() override {
    TestEnvironment::SetUp();
    // The run makes its own project in app.db.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // The job registries are shared by the whole process, so jobs left by an earlier test would
    // otherwise be visible here.
    sh::clear_ingest_jobs_for_testing();
    ae::clear_auto_edit_plan_jobs_for_testing();
    ingest_.script = &script_;
    planner_.script = &script_;
  }
  void TearDown() override {
    sh::clear_ingest_jobs_for_testing();
    ae::clear_auto_edit_plan_jobs_for_testing();
  }
  // The zero time limit is raised to one second by the command, as the message expected for an
  // ingest that never ends shows. That keeps the timeout case short.
  VideoCommand command() const {
    VideoCommand v = shorts("talk.mp4", "cut it");
    v.out = (temp_path() / "out").string();
    v.poll_ms = 0;
    v.timeout_seconds = 0;
    return v;
  }
  // Interactive JSON run: progress lines and the error document share standard error.
  ShortsRun play(const VideoCommand& v, bool json_mode = true,
                 const sh::VideoIngestRunner* ingest_runner = nullptr) {
    // Both runner overrides last for this call only. A test may pass its own ingest runner, while
    // the planner is the fixture's in each case.
    platform::ScopedOverride<const sh::VideoIngestRunner> ingest(ingest_runner ? *ingest_runner
                                                                               : ingest_);
    platform::ScopedOverride<const ae::AutoEditPlanRunner> planner(planner_);
    std::ostringstream out, err;
    const OutputContext ctx{json_mode, false, false, &out, &err};
    const int code = run_video_command(v, ctx);
    return {code, out.str(), err.str()};
  }
  // Progress lines are compact and start with the job id, whereas the error document is indented
  // and starts with a brace and a line break. That difference is what separates the two on one
  // stream.
  static std::vector<bj::value> progress_of(const std::string& err) {
    std::vector<bj::value> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("{\"jobId\"")) lines.push_back(*json::parse(line));
    }
    return lines;
  }
  // Parses from the first indented brace to the end of the text, which requires the error document
  // to come last. Gives null when there is none, so callers check for an object first.
  static bj::value error_of(const std::string& err) {
    const std::size_t at = err.find("{\n");
    return at == std::string::npos ? bj::value() : *json::parse(err.substr(at));
  }
  // A file that cannot be opened reads as empty text, which makes a missing file fail the
  // comparison that follows.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  Script script_;
  PlayedIngest ingest_;
  PlayedPlanner planner_;
};

// Each case changes the script in one respect and expects one error code with its message. The
// ingest cases come before the plan ones, as the steps do in a run.
TEST_F(ShortsFlow, EachStepEndsTheCommandWithItsOwnCodeAndMessage) {
  struct Case {
    const char* name;
    void (*setup)(Script&);
    const char* code;
    const char* message;  // a prefix where the text ends in a job id
  };
  const Case cases[] = {
      {"ingest failed",
       [](Script& s) { s.ingest_status = "failed", s.ingest_error = "probe died"; },
       "video_shorts.ingest_failed", "probe died"},
      {"ingest cancelled", [](Script& s) { s.ingest_status = "cancelled"; },
       "video_shorts.ingest_failed", "Video ingest job ended with status cancelled."},
      {"ingest without result", [](Script& s) { s.ingest_result = false; },
       "video_shorts.ingest_missing_result",
       "Video ingest job succeeded but did not return a result."},
      {"ingest never ends", [](Script& s) { s.ingest_status = "running"; },
       "video_shorts.ingest_failed", "Video ingest job timed out after 1 seconds: video-ingest-"},
      {"no text model configured", [](Script& s) { s.planner_ready = false; },
       "video_shorts.plan_failed",
       "尚未配置可用于 AI 自动剪辑的文本模型；请先在 Provider 页面配置可用的 LLM。"},
      {"worker not started", [](Script& s) { s.spawn_failure = "no threads left"; },
       "video_shorts.plan_failed", "spawn video.auto_edit.plan worker failed: no threads left"},
      {"plan failed", [](Script& s) { s.plan_status = "failed", s.plan_error = "HTTP 429"; },
       "video_shorts.plan_failed", "HTTP 429"},
      {"plan cancelled", [](Script& s) { s.plan_status = "cancelled", s.plan_result = false; },
       "video_shorts.plan_failed", "video.auto_edit.plan job ended with status cancelled."},
      {"plan without result", [](Script& s) { s.plan_result = false; },
       "video_shorts.plan_missing_result",
       "video.auto_edit.plan job succeeded but did not return a plan result."},
      {"plan job gone", [](Script& s) { s.plan_vanishes = true; }, "video_shorts.plan_failed",
       "Video auto edit plan job not found: video-auto-edit-plan-"},
  };
  for (const Case& c : cases) {
    script_ = Script{};
    c.setup(script_);
    // The case that never ends leaves a running ingest job for this same source. Without clearing
    // it, the following case would take that job over and wait on it again.
    sh::clear_ingest_jobs_for_testing();
    const ShortsRun r = play(command());
    EXPECT_EQ(r.code, 1) << c.name;
    // A failed run leaves standard output empty, so a caller reading it never meets a partial
    // manifest.
    EXPECT_EQ(r.out, "") << c.name;
    const bj::value error = error_of(r.err);
    ASSERT_TRUE(error.is_object()) << c.name << ": " << r.err;
    EXPECT_EQ(error.at("error").at("code"), c.code) << c.name;
    EXPECT_TRUE(std::string(error.at("error").at("message").as_string()).starts_with(c.message))
        << c.name << ": " << error;
    // The output directory is made after both jobs have succeeded, so a failure in either leaves
    // no trace of it.
    EXPECT_FALSE(fs::exists(temp_path() / "out")) << c.name << ": nothing is written";
  }
}

// Follows one good run through its outputs: the printed manifest, the progress lines, the files on
// disk, the request that reached the planner and the review page.
TEST_F(ShortsFlow, ASucceededRunWritesThePlanFilesAndPrintsTheManifest) {
  const ShortsRun r = play(command());
  ASSERT_EQ(r.code, 0) << r.err;
  const bj::value manifest = *json::parse(r.out);
  const fs::path out = temp_path() / "out";
  EXPECT_EQ(*json::parse(slurp(out / "manifest.json")), manifest);
  // Counts the deliverables as the planner returned them, including the one without a title.
  EXPECT_EQ(manifest.at("deliverableCount"), 2);
  EXPECT_EQ(manifest.at("prompt"), "cut it");
  EXPECT_EQ(manifest.at("providerId"), "fake");
  EXPECT_FALSE(manifest.as_object().contains("reviewOpened"));

  // One progress line per stage seen, ingest first.
  const std::vector<bj::value> progress = progress_of(r.err);
  // The ingest job has already ended at the first poll, so it contributes one line and the plan
  // job the other.
  ASSERT_EQ(progress.size(), 2u) << r.err;
  EXPECT_EQ(progress[0].at("kind"), "ingest");
  EXPECT_EQ(progress[0].at("stage"), "completed");
  EXPECT_EQ(progress[1].at("kind"), "plan");
  EXPECT_EQ(progress[1].at("jobId"), manifest.at("planJobId"));

  // The records keep their own field order on disk.
  EXPECT_TRUE(slurp(out / "transcript.json").starts_with("{\n  \"status\": \"ready\""));
  EXPECT_TRUE(
      slurp(out / "ingest-job.json").starts_with("{\n  \"schemaVersion\": 1,\n  \"jobId\""));
  EXPECT_TRUE(slurp(out / "plan.json").starts_with("{\n  \"schemaVersion\": 1,\n  \"providerId\""));
  const bj::value plan_job = *json::parse(slurp(out / "plan-job.json"));
  EXPECT_EQ(plan_job.at("status"), "succeeded");
  // The stored plan job must carry the very request that the planner received.
  EXPECT_EQ(plan_job.at("request"), planner_.request_seen);

  // The planner saw the ingested asset: the local media, its length and no sound to expect.
  const bj::value& asset = planner_.request_seen.at("assets").at(0);
  // The id comes from the source as typed, while the address below is the resolved path from the
  // ingest result.
  EXPECT_EQ(asset.at("id"), "local-file:talk.mp4");
  EXPECT_EQ(asset.at("uri"), "/media/talk.mp4");
  // 12.3456 seconds is 12345.6 ms, which is rounded to 12346 and not cut off.
  EXPECT_EQ(asset.at("durationMs"), 12346);
  EXPECT_EQ(asset.at("width"), 1920);
  EXPECT_EQ(asset.at("metadata").at("audioExpected"), false);
  EXPECT_TRUE(asset.at("metadata").at("renderAudioPath").is_null());
  EXPECT_EQ(asset.at("metadata").at("ingest"), *json::parse(kIngestResult));
  EXPECT_EQ(asset.at("metadata").at("ingestJob").at("jobId"), manifest.at("ingestJobId"));
  EXPECT_FALSE(asset.at("metadata").as_object().contains("targetPlatform"));

  // The review page counts the deliverables that read, escaped.
  const std::string page = slurp(out / "review.html");
  EXPECT_NE(page.find("1 条短视频审稿页"), std::string::npos);
  EXPECT_NE(page.find("One &amp; &lt;two&gt;"), std::string::npos);
}

// The first case has no sign of sound and is local, so none is expected. The next three each add
// one sign: an audio stream, a transcript segment or a separate audio file. The last has no sign
// either, but its source is remote, and sound is then expected anyway.
TEST_F(ShortsFlow, AudioIsExpectedUnlessALocalFileShowsNoneAtAll) {
  struct Case {
    const char* source;
    const char* result_patch;  // merged over the played ingest result
    bool expected;
  };
  const Case cases[] = {
      {"talk.mp4", R"({})", false},
      {"talk.mp4", R"({"audioStreams":1})", true},
      {"talk.mp4",
       R"({"transcript":{"status":"succeeded","source":"whisper","language":null,)"
       R"("segments":[{"index":1,"startMs":0,"endMs":500,"text":"hi"}],"generatedAt":"t",)"
       R"("diagnostics":[]}})",
       true},
      {"talk.mp4", R"({"renderAudioPath":"/media/talk.m4a"})", true},
      {"https://example.com/talk.mp4", R"({})", true},
  };
  for (const Case& c : cases) {
    sh::clear_ingest_jobs_for_testing();
    struct Patched : PlayedIngest {
      bj::object patch;
      Status start(const sh::VideoEditorIngestJobRecord& job) const override {
        // Lets the base class store its record, then reads it back, merges the patch into the
        // result as JSON and stores it again. This all happens before start returns, so the
        // command polls the patched record. Parsing the merged JSON also requires each patch to
        // form a valid result.
        PlayedIngest::start(job).value();
        sh::VideoEditorIngestJobRecord played = *sh::find_ingest_job(job.job_id);
        bj::value result = to_json_value(*played.result);
        for (const auto& m : patch) result.as_object()[m.key()] = m.value();
        played.result =
            from_json_value<domain::video_records::VideoEditorIngestResult>(result).value();
        sh::put_ingest_job(played);
        return {};
      }
    } patched;
    patched.script = &script_;
    patched.patch = json::parse(c.result_patch)->as_object();
    VideoCommand v = command();
    v.source = c.source;
    // Needed by the remote case, which the rights check would otherwise stop before the ingest.
    v.confirm_rights = true;
    const ShortsRun r = play(v, true, &patched);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(planner_.request_seen.at("assets").at(0).at("metadata").at("audioExpected"),
              c.expected)
        << c.source << " " << c.result_patch;
  }
}

// Counts starts across runs, to tell a new ingest job from one that was taken over.
struct CountingIngest : PlayedIngest {
  mutable int starts = 0;
  Status start(const sh::VideoEditorIngestJobRecord& job) const override {
    ++starts;
    return PlayedIngest::start(job);
  }
};

// The ingest needs a project: every run ingests into the same project of its own, a managed
// one in the work root's projects folder, which the first run makes.
TEST_F(ShortsFlow, RunsIngestIntoAProjectOfTheirOwn) {
  // Notes the project id of each request before playing the job as usual. A job without a request
  // is recorded as having no project.
  struct Recording : PlayedIngest {
    mutable std::vector<std::optional<std::string>> projects;
    Status start(const sh::VideoEditorIngestJobRecord& job) const override {
      projects.push_back(job.request ? job.request->project_id : std::nullopt);
      return PlayedIngest::start(job);
    }
  } recording;
  recording.script = &script_;
  ASSERT_EQ(play(command(), true, &recording).code, 0);
  sh::clear_ingest_jobs_for_testing();
  VideoCommand other = command();
  // A different source, so the shared project cannot be explained by both runs having the same
  // input.
  other.source = "other.mp4";
  ASSERT_EQ(play(other, true, &recording).code, 0);
  ASSERT_EQ(recording.projects.size(), 2u);
  ASSERT_TRUE(recording.projects[0]);
  EXPECT_EQ(recording.projects[1], recording.projects[0]);
  // Looks the project up through the company service, which shows that the id refers to a real
  // project and not merely to a repeated string.
  auto project = domain::company::get_active_project(*recording.projects[0]);
  ASSERT_TRUE(project) << project.error().text();
  EXPECT_EQ(project->name, "Video Shorts");
  ASSERT_TRUE(project->workspace_root);
  EXPECT_TRUE(fs::is_directory(*project->workspace_root));
}

// The first run gives up after its one-second limit and leaves the job running. The second run,
// with the same source, must find that job and follow it to its end without starting another.
TEST_F(ShortsFlow, AnotherRunTakesOverTheLiveIngestJob) {
  script_.ingest_status = "running";
  CountingIngest counting;
  counting.script = &script_;
  const ShortsRun first = play(command(), true, &counting);
  ASSERT_EQ(first.code, 1);
  const std::vector<bj::value> seen = progress_of(first.err);
  ASSERT_EQ(seen.size(), 1u) << first.err;
  EXPECT_EQ(seen[0].at("stage"), "probe");

  // The job moves on while the second run polls it: each new stage is printed once.
  std::thread worker([&] {
    // The delay gives the second run time to see the probe stage before the job completes.
    // Shortening it too far could lose the first of the expected progress lines.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    sh::VideoEditorIngestJobRecord job = *sh::find_ingest_job(seen[0].at("jobId").as_string());
    job.status = "succeeded";
    job.stage = "completed";
    job.progress_percent = 100;
    job.result =
        from_json_text<domain::video_records::VideoEditorIngestResult>(kIngestResult).value();
    sh::put_ingest_job(job);
  });
  VideoCommand patient = command();
  // A generous ceiling for slow machines. The run ends soon after the worker completes the job, so
  // it does not normally take this long.
  patient.timeout_seconds = 30;
  const ShortsRun second = play(patient, true, &counting);
  // Joined before the assertions below, because a failed ASSERT returns from the test and
  // destroying a thread that is still joinable ends the process.
  worker.join();
  ASSERT_EQ(second.code, 0) << second.err;
  // The count covers both runs: the first started the job and the second did not.
  EXPECT_EQ(counting.starts, 1);
  const std::vector<bj::value> progress = progress_of(second.err);
  ASSERT_EQ(progress.size(), 3u) << second.err;
  EXPECT_EQ(progress[0].at("jobId"), seen[0].at("jobId"));
  EXPECT_EQ(progress[0].at("stage"), "probe");
  EXPECT_EQ(progress[1].at("stage"), "completed");
  EXPECT_EQ(progress[2].at("kind"), "plan");
  EXPECT_EQ(json::parse(second.out)->at("ingestJobId"), seen[0].at("jobId"));
}

// In text mode progress is part of standard output, and standard error stays empty. The lines are
// looked up anywhere in the output, so their order is not checked by the loop.
TEST_F(ShortsFlow, TextModeShowsTheRunAndWhereItsFilesAre) {
  const ShortsRun r = play(command(), false);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string out = (temp_path() / "out").string();
  const std::vector<std::string> lines = {
      "Video Shorts",
      "  source: talk.mp4",
      "  platform: douyin",
      "  out: " + out,
      "  ingest 100.0% completed",
      "Completed",
      "  plan: " + out + "/plan.json",
      "  manifest: " + out + "/manifest.json",
      "  reviewHtml: " + out + "/review.html",
      "Tip: The online demo uses an official fixture only. Use Desktop or CLI for real URLs.",
      "  deliverables: 2",
      "  reviewUrl: nuvra://workspace/videos?"};
  for (const std::string& line : lines) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  // The trailing space matters: "  plan " matches the plan's progress line and not "  plan: " with
  // its file path. This checks that the ingest is reported before the plan.
  EXPECT_LT(r.out.find("  ingest "), r.out.find("  plan "));
  EXPECT_EQ(r.err, "");
}

// Opening the review adds a field to the printed manifest, while the file on disk stays as it was
// written. The second half runs the same command with no desktop to take the link.
TEST_F(ShortsFlow, OpeningTheReviewAddsToThePrintedManifestOnly) {
  VideoCommand v = command();
  v.open_review = true;
  // The running desktop takes the review link.
  std::optional<testing::FakeDesktopInstance> desktop(std::in_place);
  const ShortsRun r = play(v);
  ASSERT_EQ(r.code, 0) << r.err;
  const bj::value printed = *json::parse(r.out);
  const fs::path manifest = temp_path() / "out" / "manifest.json";
  EXPECT_EQ(printed.at("reviewOpened"), true);
  EXPECT_EQ(printed.at("reviewUrl"), json::parse(slurp(manifest))->at("reviewUrl"));
  EXPECT_FALSE(json::parse(slurp(manifest))->as_object().contains("reviewOpened"));
  const std::string opened = slurp(platform::shell_sink_dir() / "opened.jsonl");
  EXPECT_NE(opened.find("auto-edit-review"), std::string::npos) << opened;
  EXPECT_NE(desktop->line().find("auto-edit-review"), std::string::npos);
  // Ends the fake desktop, so the next run has nothing to hand its link to.
  desktop.reset();

  // No desktop takes the link: the files stay, the command fails.
  fs::remove_all(temp_path() / "out");
  const ShortsRun refused = play(v);
  EXPECT_EQ(refused.code, 1);
  const bj::value error = error_of(refused.err);
  EXPECT_EQ(error.at("error").at("code"), "video_shorts.open_review_failed");
  EXPECT_TRUE(std::string(error.at("error").at("message").as_string())
                  .starts_with("Failed to open Nuvra Desktop with review URL: nuvra://"))
      << error;
  // The output directory was removed before this run, so the manifest found here was written by
  // the run that failed. Its files are therefore complete before the link is opened.
  EXPECT_TRUE(fs::exists(manifest));
  // The manifest is printed after the link has been taken, so a refusal leaves standard output
  // empty.
  EXPECT_EQ(refused.out, "");
}

TEST_F(ShortsFlow, AnUnwritableOutputDirectoryIsReported) {
  // A regular file stands where a parent directory is needed, so creating the output directory
  // must fail. Both played jobs succeed first, which makes the write step the one that reports the
  // error.
  std::ofstream(temp_path() / "file") << "x";
  VideoCommand v = command();
  v.out = (temp_path() / "file" / "out").string();
  const ShortsRun r = play(v);
  EXPECT_EQ(r.code, 1);
  const bj::value error = error_of(r.err);
  EXPECT_EQ(error.at("error").at("code"), "video_shorts.write_failed");
  EXPECT_TRUE(std::string(error.at("error").at("message").as_string())
                  .starts_with("Create output directory failed: "))
      << error;
}

}  // namespace
}  // namespace nuvra::aux_bins::cli
