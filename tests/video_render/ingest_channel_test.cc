// The media ingest command through the desktop's outside test channel with the real ffmpeg and
// ffprobe: a clip ingested into its project's cache with the whole result record answered and
// the same record written as "manifest.json", reused without force, and the refusals; and
// ingest jobs started, taken over by the same request, listed, finished and stored, and read
// back after the desktop was killed, one killed mid-way as interrupted; the filmstrip frames and
// shot windows of a clip scored with their tags and warnings; web media downloaded from a
// loopback site by the real yt-dlp where the request's rights allow it.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/video_editor/ingest_jobs.h"
#include "commands/video_editor/render_test_media.h"
#include "domain/company/company_service.h"
#include "storage/atomic_file.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/file_site.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class IngestChannelTest : public nuvra::testing::DesktopChannelTest {
 protected:
  IngestChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  bj::object get_job(const std::string& id) {
    const bj::value job = ok("video_editor_get_ingest_job", bj::object{{"jobId", id}});
    return job.is_object() ? job.as_object() : bj::object{};
  }
  bj::object wait_for(const std::string& id, const std::function<bool(const bj::object&)>& done) {
    for (int i = 0; i < 1200; ++i) {
      bj::object job = get_job(id);
      if (HasFailure() || job.empty()) return {};
      if (done(job)) return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "ingest job never reached the state: " << id;
    return {};
  }
  static std::optional<int> tool_pid(const bj::object& job) {
    for (const bj::value& line : job.at("log").as_array()) {
      const std::string text(line.as_string());
      const std::size_t at = text.find(" process started pid=");
      if (at != std::string::npos) return std::stoi(text.substr(at + 21));
    }
    return std::nullopt;
  }
  static std::vector<std::string> keys(const bj::object& o) {
    std::vector<std::string> out;
    for (const auto& entry : o) out.emplace_back(entry.key());
    return out;
  }
};

TEST_F(IngestChannelTest, AClipIsIngestedAndThenAnsweredFromTheCache) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto project = domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  const fs::path clip = temp_path() / "media" / "clip.mp4";
  fs::create_directories(clip.parent_path());
  ASSERT_TRUE(commands::video_editor::testing::make_clip(clip, "blue", 1.0, 160, 120));
  std::ofstream(temp_path() / "media" / "clip.vtt") << "WEBVTT\n\n00:00.100 --> 00:00.900\nHi\n";
  start_desktop();
  if (HasFatalFailure()) return;

  const bj::object input{{"projectId", *project},    {"path", clip.string()},
                         {"generateProxy", false},   {"generateFilmstrip", false},
                         {"posterTimeSeconds", 0.5}, {"assetId", "asset-1"}};
  const bj::value result = ok("video_editor_ingest_local_media", bj::object{{"input", input}});
  ASSERT_TRUE(result.is_object()) << result;
  const bj::object& r = result.as_object();
  // Every key of the result, the index present, in the record's own order.
  std::vector<std::string> keys;
  for (const auto& entry : r) keys.emplace_back(entry.key());
  std::vector<std::string> expected{"schemaVersion", "sourcePath",      "source",
                                    "resolvedMedia", "cacheKey",        "cacheDir",
                                    "manifestPath",  "posterPath",      "posterTimeSeconds",
                                    "proxy",         "renderAudioPath", "filmstrip",
                                    "waveform",      "transcript",      "shotBoundaries",
                                    "sceneTags",     "visualAnalysis",  "sourceIntelligence",
                                    "formatName",    "durationSeconds", "sizeBytes",
                                    "videoStreams",  "audioStreams",    "width",
                                    "height",        "codecVideo",      "codecAudio",
                                    "streams",       "diagnostics",     "generatedAt"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(r.at("schemaVersion"), 1);
  EXPECT_EQ(r.at("sourcePath"), bj::value(clip.string()));
  EXPECT_EQ(r.at("posterTimeSeconds"), 0.5);
  EXPECT_TRUE(r.at("proxy").is_null());
  EXPECT_TRUE(r.at("filmstrip").is_null());
  EXPECT_TRUE(fs::exists(std::string(r.at("posterPath").as_string())));
  EXPECT_EQ(r.at("videoStreams"), 1);
  EXPECT_EQ(r.at("audioStreams"), 1);
  EXPECT_EQ(r.at("width"), 160);
  const bj::object& transcript = r.at("transcript").as_object();
  EXPECT_EQ(transcript.at("status"), "succeeded");
  EXPECT_EQ(transcript.at("source"),
            bj::value("subtitle-sidecar:" + (temp_path() / "media" / "clip.vtt").string()));
  EXPECT_EQ(transcript.at("segments"),
            bj::parse(R"([{"index":1,"startMs":100,"endMs":900,"text":"Hi"}])"));
  EXPECT_EQ(transcript.at("generatedAt"), r.at("generatedAt"));
  EXPECT_EQ(r.at("shotBoundaries").as_array().size(), 1u);
  EXPECT_EQ(r.at("shotBoundaries").at(0).at("source"), "duration-window");
  EXPECT_EQ(r.at("sourceIntelligence").at("assetId"), "asset-1");
  EXPECT_EQ(r.at("diagnostics"), bj::array{});
  const std::string manifest =
      storage::read_file_if_exists(std::string(r.at("manifestPath").as_string()))
          .value_or(std::nullopt)
          .value_or("");
  EXPECT_EQ(bj::parse(manifest), result);
  EXPECT_TRUE(manifest.starts_with("{\n  \"schemaVersion\": 1,")) << manifest.substr(0, 40);

  // The same source again, options changed but not forced: the stored record.
  bj::object again = input;
  again["generateFilmstrip"] = true;
  const bj::value cached = ok("video_editor_ingest_local_media", bj::object{{"input", again}});
  ASSERT_TRUE(cached.is_object());
  EXPECT_EQ(cached.at("generatedAt"), r.at("generatedAt"));
  EXPECT_TRUE(cached.at("filmstrip").is_null());
  EXPECT_EQ(cached.at("diagnostics"),
            bj::array{"video ingest restored from governed encrypted cache"});

  EXPECT_EQ(refused("video_editor_ingest_local_media",
                    bj::object{{"input", bj::object{{"path", clip.string()}}}}),
            "video ingest requires project scope");
  EXPECT_EQ(refused("video_editor_ingest_local_media",
                    bj::object{{"input", bj::object{{"projectId", *project}}}}),
            "Source path or sourceUrl is required.");
  EXPECT_NE(refused("video_editor_ingest_local_media",
                    bj::object{{"input", bj::object{{"force", "yes"}}}}),
            "<ok>");
}

// A web address is described by the real yt-dlp from a loopback site and, where its rights allow
// a fetch, downloaded: a full copy where caching is allowed, a small analysis sample where only
// analysis is, and the ingest then reads that file; without the user's confirmation nothing is
// fetched.
TEST_F(IngestChannelTest, RemoteMediaIsDownloadedWhereItsRightsAllow) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto project = domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  const fs::path site_dir = temp_path() / "site";
  fs::create_directories(site_dir);
  ASSERT_TRUE(
      commands::video_editor::testing::make_clip(site_dir / "talk.mp4", "green", 1.0, 160, 120));
  nuvra::testing::FileSite site(site_dir);
  env_.unset("NUVRA_VIDEO_YT_DLP");
  start_desktop();
  if (HasFatalFailure()) return;
  const std::string url = "http://127.0.0.1:" + std::to_string(site.port()) + "/talk.mp4";
  const struct {
    const char* name;
    bool confirmed, cache, analysis;
    std::string status;
    std::string folder;  // where the read file lies in the cache directory; empty for none
  } cases[] = {
      {"full copy", true, true, false, "cached", "media"},
      {"analysis sample", true, false, true, "analysis-sample", "sample-media"},
      {"not confirmed", false, true, true, "metadata-only", ""},
  };
  for (const auto& c : cases) {
    const bj::object input{{"projectId", *project},
                           {"sourceUrl", url},
                           {"generateProxy", false},
                           {"generateFilmstrip", false},
                           {"generateTranscript", false},
                           {"posterTimeSeconds", 0.5},
                           {"userConfirmedProcessable", c.confirmed},
                           {"allowDownloadCache", c.cache},
                           {"analysisOnly", c.analysis}};
    const bj::value result = ok("video_editor_ingest_local_media", bj::object{{"input", input}});
    ASSERT_TRUE(result.is_object()) << c.name;
    EXPECT_EQ(result.at("source").at("sourceType"), "remote-url") << c.name;
    EXPECT_EQ(result.at("source").at("sourceUrl"), bj::value(url)) << c.name;
    EXPECT_TRUE(result.at("source").at("localPath").is_null()) << c.name;
    // yt-dlp describes the address whatever the rights: the file's name is its title.
    EXPECT_EQ(result.at("source").at("resolver"), "remote-media-yt-dlp") << c.name;
    EXPECT_EQ(result.at("source").at("metadata").at("title"), "talk") << c.name;
    EXPECT_EQ(result.at("resolvedMedia").at("title"), "talk") << c.name;
    EXPECT_EQ(result.at("resolvedMedia").at("status"), bj::value(c.status)) << c.name;
    if (c.folder.empty()) {
      EXPECT_EQ(result.at("sourcePath"), bj::value(url)) << c.name;
      EXPECT_EQ(result.at("videoStreams"), 0) << c.name;
      continue;
    }
    const fs::path read =
        fs::path(std::string(result.at("cacheDir").as_string())) / c.folder / "source.mp4";
    EXPECT_EQ(result.at("sourcePath"), bj::value(read.string())) << c.name;
    EXPECT_EQ(result.at("resolvedMedia").at("path"), bj::value(read.string())) << c.name;
    EXPECT_TRUE(fs::exists(read)) << c.name;
    EXPECT_EQ(result.at("videoStreams"), 1) << c.name;
    EXPECT_EQ(result.at("width"), 160) << c.name;
    EXPECT_TRUE(fs::exists(std::string(result.at("posterPath").as_string()))) << c.name;
  }
  EXPECT_GT(site.requests(), 0);
}

TEST_F(IngestChannelTest, FilmstripFramesAndShotsAreScored) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto project = domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  const fs::path clip = temp_path() / "strip" / "blue.mp4";
  fs::create_directories(clip.parent_path());
  ASSERT_TRUE(commands::video_editor::testing::make_clip(clip, "blue", 2.0, 160, 120));
  start_desktop();
  if (HasFatalFailure()) return;

  const bj::object input{{"projectId", *project},
                         {"path", clip.string()},
                         {"generateProxy", false},
                         {"generateFilmstrip", true}};
  const bj::value result = ok("video_editor_ingest_local_media", bj::object{{"input", input}});
  ASSERT_TRUE(result.is_object()) << result;
  const bj::object& va = result.at("visualAnalysis").as_object();
  EXPECT_EQ(va.at("status"), "succeeded");
  EXPECT_EQ(va.at("source"), "frame-analyzer-v1");
  EXPECT_EQ(
      va.at("diagnostics"),
      bj::array{
          "frame analyzer face detection skipped: platform face detector is not available yet"});
  const bj::array& frames = va.at("frames").as_array();
  ASSERT_EQ(frames.size(), result.at("filmstrip").at("frames").as_array().size());
  ASSERT_GE(frames.size(), 3u);
  using Texts = std::vector<std::string>;
  const auto texts = [](const bj::value& v) {
    Texts out;
    for (const bj::value& t : v.as_array()) out.emplace_back(t.as_string());
    return out;
  };
  for (const bj::value& frame : frames) {
    // Without faces a frame has no face keys at all; the others come in the record's order.
    EXPECT_EQ(keys(frame.as_object()),
              (Texts{"index", "timeSeconds", "path", "score", "tags", "warnings", "metrics"}));
  }
  // A dark blue picture: low light, flat and soft but colourful; the first is an opening frame
  // without a motion measure, a later identical one is stable.
  EXPECT_EQ(texts(frames[0].at("tags")),
            (Texts{"color-rich", "filmstrip-frame", "has-audio", "landscape", "no-face-detected",
                   "opening-candidate", "pixel-analyzed"}));
  EXPECT_EQ(texts(frames[0].at("warnings")),
            (Texts{"low-contrast-frame", "low-light-frame", "soft-frame"}));
  EXPECT_TRUE(frames[0].at("metrics").at("motionDelta").is_null());
  EXPECT_NEAR(frames[0].at("score").to_number<double>(),
              0.06 - 0.1 - 0.12 + 0.04 + 0.45 + 0.05 + 0.06, 1e-9);
  EXPECT_EQ(texts(frames[2].at("tags")),
            (Texts{"color-rich", "filmstrip-frame", "has-audio", "landscape", "no-face-detected",
                   "pixel-analyzed", "stable-frame"}));
  EXPECT_NEAR(frames[2].at("score").to_number<double>(), 0.06 - 0.1 - 0.12 + 0.04 + 0.45 + 0.05,
              1e-9);

  const bj::array& shots = va.at("shots").as_array();
  ASSERT_EQ(shots.size(), result.at("shotBoundaries").as_array().size());
  ASSERT_FALSE(shots.empty());
  for (const bj::value& shot : shots) {
    EXPECT_EQ(keys(shot.as_object()),
              (Texts{"index", "startSeconds", "endSeconds", "sourceFrameIndex", "score", "tags",
                     "warnings", "metrics"}));
    const Texts tags = texts(shot.at("tags"));
    ASSERT_GE(tags.size(), 2u);
    EXPECT_EQ(tags[0], "filmstrip-interval");
    EXPECT_EQ(tags[1], "landscape");
    EXPECT_EQ(std::count(tags.begin(), tags.end(), "face-cued"), 0);
  }
}

TEST_F(IngestChannelTest, IngestJobsAreStoredAndOutliveTheDesktop) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto project = domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  const fs::path clip = temp_path() / "media" / "clip.mp4";
  fs::create_directories(clip.parent_path());
  ASSERT_TRUE(commands::video_editor::testing::make_clip(clip, "blue", 1.0, 160, 120));
  // The probe waits for a gate, so a job stays live for as long as the test needs.
  const fs::path gate = temp_path() / "gate";
  const fs::path probe = temp_path() / "ffprobe-gated";
  std::ofstream(probe) << "#!/bin/bash\nwhile [ ! -e '" << gate.string()
                       << "' ]; do sleep 0.05; done\nexec ffprobe \"$@\"\n";
  fs::permissions(probe, fs::perms::owner_all);
  env_.set("NUVRA_VIDEO_FFPROBE", probe.string());
  start_desktop();
  if (HasFatalFailure()) return;

  const bj::object input{{"projectId", *project},
                         {"path", "  " + clip.string() + " "},
                         {"generateProxy", false},
                         {"generateTranscript", false}};
  const bj::value started = ok("video_editor_start_ingest_job", bj::object{{"input", input}});
  ASSERT_TRUE(started.is_object()) << started;
  const bj::object& job = started.as_object();
  std::vector<std::string> expected{"schemaVersion",   "jobId",  "sourcePath", "status",
                                    "progressPercent", "stage",  "queuedAt",   "startedAt",
                                    "finishedAt",      "result", "request",    "log",
                                    "diagnostics",     "error"};
  // The answer carries the job file's keys in the same order.
  EXPECT_EQ(keys(job), expected);
  const std::string id(job.at("jobId").as_string());
  EXPECT_TRUE(std::regex_match(
      id, std::regex(
              "video-ingest-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(job.at("schemaVersion"), 1);
  EXPECT_EQ(job.at("sourcePath"), bj::value(clip.string()));
  EXPECT_EQ(job.at("status"), "queued");
  EXPECT_EQ(job.at("stage"), "queued");
  EXPECT_EQ(job.at("progressPercent"), 0.0);
  EXPECT_EQ(job.at("log"),
            bj::array{bj::value(std::string(job.at("queuedAt").as_string()) + " queued")});
  EXPECT_EQ(job.at("diagnostics"), bj::array{});
  for (const char* none : {"startedAt", "finishedAt", "result", "error"}) {
    EXPECT_TRUE(job.at(none).is_null()) << none;
  }
  EXPECT_EQ(job.at("request").at("path"), bj::value("  " + clip.string() + " "));
  EXPECT_EQ(job.at("request").at("projectId"), bj::value(*project));

  // While it is live the same request answers the same job, also with keys reordered and a
  // priority; the list holds it alone.
  const bj::object reordered{{"generateTranscript", false},
                             {"generateProxy", false},
                             {"path", "  " + clip.string() + " "},
                             {"projectId", *project}};
  EXPECT_EQ(ok("video_editor_start_ingest_job", bj::object{{"input", reordered}}).at("jobId"),
            bj::value(id));
  EXPECT_EQ(
      ok("video_editor_start_prioritized_ingest_job", bj::object{{"input", input}, {"priority", 3}})
          .at("jobId"),
      bj::value(id));
  const bj::value listed = ok("video_editor_list_ingest_jobs", bj::object{});
  ASSERT_TRUE(listed.is_array()) << listed;
  ASSERT_EQ(listed.as_array().size(), 1u) << listed;
  EXPECT_EQ(listed.at(0).at("jobId"), bj::value(id));
  EXPECT_NE(
      refused("video_editor_start_ingest_job", bj::object{{"input", bj::object{{"path", 3}}}}),
      "<ok>");

  std::ofstream(gate) << "open";
  const bj::object done = wait_for(id, [](const bj::object& j) {
    return j.at("status") != "queued" && j.at("status") != "running";
  });
  ASSERT_FALSE(done.empty());
  ASSERT_EQ(done.at("status"), "succeeded") << bj::serialize(done);
  EXPECT_EQ(done.at("stage"), "completed");
  EXPECT_EQ(done.at("progressPercent"), 100.0);
  EXPECT_EQ(done.at("result").at("sourcePath"), bj::value(clip.string()));
  EXPECT_EQ(done.at("diagnostics"), done.at("result").at("diagnostics"));
  EXPECT_EQ(done.at("jobId"), bj::value(id));

  // The file holds the finished record, indented by two spaces.
  const std::string stored =
      storage::read_file_if_exists(commands::video_editor::ingest_job_file_path(id))
          .value_or(std::nullopt)
          .value_or("");
  EXPECT_TRUE(stored.starts_with("{\n  \"schemaVersion\": 1,\n  \"jobId\": \"" + id + "\",\n"))
      << stored.substr(0, 80);
  EXPECT_EQ(bj::parse(stored), bj::value(done));

  // A second job is held in its probe when the desktop dies.
  fs::remove(gate);
  bj::object forced = input;
  forced["force"] = true;
  const bj::value second = ok("video_editor_start_ingest_job", bj::object{{"input", forced}});
  ASSERT_TRUE(second.is_object());
  const std::string killed_id(second.at("jobId").as_string());
  EXPECT_NE(killed_id, id);
  const bj::object probing =
      wait_for(killed_id, [](const bj::object& j) { return tool_pid(j).has_value(); });
  ASSERT_FALSE(probing.empty());
  EXPECT_EQ(probing.at("status"), "running");
  const int probe_pid = *tool_pid(probing);
  ::kill(pid_, SIGKILL);
  (void)nuvra::testing::wait_exit_code(pid_);
  pid_ = -1;
  ::kill(probe_pid, SIGKILL);

  start_desktop();
  if (HasFatalFailure()) return;
  EXPECT_EQ(get_job(id), done);
  const bj::object interrupted = get_job(killed_id);
  ASSERT_FALSE(interrupted.empty());
  EXPECT_EQ(interrupted.at("status"), "failed");
  EXPECT_EQ(interrupted.at("stage"), "interrupted");
  EXPECT_EQ(interrupted.at("progressPercent"), 100.0);
  EXPECT_FALSE(interrupted.at("finishedAt").is_null());
  EXPECT_EQ(interrupted.at("error"), "Video ingest was interrupted before the app restarted.");
  EXPECT_EQ(interrupted.at("diagnostics"),
            bj::array{"Previous ingest worker did not survive app restart; retry the ingest job."});
  EXPECT_TRUE(interrupted.at("log").as_array().back().as_string().ends_with(
      " recovered as interrupted after app restart"));
  EXPECT_EQ(get_job(killed_id), interrupted);
  EXPECT_EQ(ok("video_editor_list_ingest_jobs", bj::object{}),
            (bj::array{bj::value(interrupted), bj::value(done)}));
  EXPECT_EQ(refused("video_editor_get_ingest_job", bj::object{{"jobId", "video-ingest-none"}}),
            "Video editor ingest job not found: video-ingest-none");
}

}  // namespace
}  // namespace nuvra
