// The media ingest command through the desktop's outside test channel with the real ffmpeg and
// ffprobe: a clip ingested into its project's cache with the whole result record answered and
// the same record written as "manifest.json", reused without force, and the refusals; and
// ingest jobs started, taken over by the same request, listed, finished and stored, and read
// back after the desktop was killed, one killed mid-way as interrupted; the filmstrip frames and
// shot windows of a clip scored with their tags and warnings; web media downloaded from a
// loopback site by the real yt-dlp where the request's rights allow it, and its captions
// fetched by it as the transcript; the whisper-cli recogniser and an audio.transcribe route.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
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
#include "testing/fake_oauth_server.h"
#include "testing/file_site.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Helpers for tests that talk to a running desktop process. Each test follows one order: register
// the migrations, resolve the project, write the media, set environment variables where needed,
// then call start_desktop. Media and variables come first because the desktop takes its
// environment when it is launched. The helpers read job records over the channel and return an
// empty object when there is nothing usable.
class IngestChannelTest : public nuvra::testing::DesktopChannelTest {
 protected:
  IngestChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // An answer that is not an object becomes an empty object, so callers can test with empty()
  // before reading keys. Boost.JSON's at() throws on a missing key, which would end the test with
  // less to go on.
  bj::object get_job(const std::string& id) {
    const bj::value job = ok("video_editor_get_ingest_job", bj::object{{"jobId", id}});
    return job.is_object() ? job.as_object() : bj::object{};
  }
  // Polls the job until `done` accepts its record: at most 1200 reads with 50 ms between them, so
  // about 60 seconds plus the time of the calls. A failed read and a timeout both give an empty
  // object, so callers assert on empty() first. HasFailure() also counts earlier non-fatal EXPECT
  // failures, so a test that has already failed gives up after one read instead of waiting out the
  // minute.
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
  // Finds the process id of the first external tool the job reports in its log. The marker is 21
  // characters long, so for a line ending in " process started pid=4321" the number is read from
  // just after the "=" and gives 4321. No value means that no tool has been started yet, which
  // makes this usable as a wait condition.
  static std::optional<int> tool_pid(const bj::object& job) {
    for (const bj::value& line : job.at("log").as_array()) {
      const std::string text(line.as_string());
      const std::size_t at = text.find(" process started pid=");
      if (at != std::string::npos) return std::stoi(text.substr(at + 21));
    }
    return std::nullopt;
  }
  // Boost.JSON iterates an object in insertion order, so the returned list holds the order of the
  // keys as well as their names. Comparing two objects with == ignores that order, which is why
  // the tests compare key lists separately.
  static std::vector<std::string> keys(const bj::object& o) {
    std::vector<std::string> out;
    for (const auto& entry : o) out.emplace_back(entry.key());
    return out;
  }
};

TEST_F(IngestChannelTest, AClipIsIngestedAndThenAnsweredFromTheCache) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  // The project is resolved in the test's own process before the desktop starts, so that its id
  // can be put into the requests; the ingest command refuses a request without one.
  auto project = domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  const fs::path clip = temp_path() / "media" / "clip.mp4";
  fs::create_directories(clip.parent_path());
  ASSERT_TRUE(commands::video_editor::testing::make_clip(clip, "blue", 1.0, 160, 120));
  // The sidecar shares the clip's folder and stem, which is how it becomes the transcript without
  // being named in the request. Its one cue runs from 00:00.100 to 00:00.900 and so must come back
  // as startMs 100 and endMs 900. The temporary stream closes at the end of the statement, so the
  // text is on disk before the desktop starts.
  std::ofstream(temp_path() / "media" / "clip.vtt") << "WEBVTT\n\n00:00.100 --> 00:00.900\nHi\n";
  start_desktop();
  // A fatal assertion inside start_desktop returns only from that function, so the test has to
  // stop itself; otherwise it would go on sending commands to a desktop that did not come up.
  if (HasFatalFailure()) return;

  // Proxy and filmstrip are switched off, so their keys must still be present below but hold null.
  // The poster time lies inside the one-second clip, and the asset id is expected back under
  // "sourceIntelligence".
  const bj::object input{{"projectId", *project},    {"path", clip.string()},
                         {"generateProxy", false},   {"generateFilmstrip", false},
                         {"posterTimeSeconds", 0.5}, {"assetId", "asset-1"}};
  const bj::value result = ok("video_editor_ingest_local_media", bj::object{{"input", input}});
  ASSERT_TRUE(result.is_object()) << result;
  const bj::object& r = result.as_object();
  // Every key of the result, the index present, in the record's own order.
  std::vector<std::string> keys;
  for (const auto& entry : r) keys.emplace_back(entry.key());
  // Compared as a sequence, so a key that is added, dropped or moved in the result fails here. A
  // deliberate change of the record needs the same change in this list.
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
  // The transcript carries the same time stamp as the whole record, so one value has to be taken
  // per ingest rather than one for each part.
  EXPECT_EQ(transcript.at("generatedAt"), r.at("generatedAt"));
  // With the filmstrip off there are no frame intervals to cut by, and the one-second clip gives a
  // single shot whose source is "duration-window". The filmstrip test below expects shots tagged
  // by interval instead.
  EXPECT_EQ(r.at("shotBoundaries").as_array().size(), 1u);
  EXPECT_EQ(r.at("shotBoundaries").at(0).at("source"), "duration-window");
  EXPECT_EQ(r.at("sourceIntelligence").at("assetId"), "asset-1");
  EXPECT_EQ(r.at("diagnostics"), bj::array{});
  // The first value_or covers a read error and the second a file that does not exist; both end as
  // an empty string. bj::parse throws on empty text, so a missing manifest fails the test at the
  // comparison.
  const std::string manifest =
      storage::read_file_if_exists(std::string(r.at("manifestPath").as_string()))
          .value_or(std::nullopt)
          .value_or("");
  EXPECT_EQ(bj::parse(manifest), result);
  // The comparison of parsed values cannot see key order or layout, so the start of the raw text
  // is checked too: an indent of two spaces, with "schemaVersion" as the first key.
  EXPECT_TRUE(manifest.starts_with("{\n  \"schemaVersion\": 1,")) << manifest.substr(0, 40);

  // The same source again, options changed but not forced: the stored record.
  bj::object again = input;
  // Asking for a filmstrip now makes the two possible outcomes distinguishable: a fresh ingest
  // would have frames and a new time stamp, while the stored record still has a null filmstrip and
  // the first "generatedAt". The only difference in the answer is the added cache note, since the
  // first result had no diagnostics.
  again["generateFilmstrip"] = true;
  const bj::value cached = ok("video_editor_ingest_local_media", bj::object{{"input", again}});
  ASSERT_TRUE(cached.is_object());
  EXPECT_EQ(cached.at("generatedAt"), r.at("generatedAt"));
  EXPECT_TRUE(cached.at("filmstrip").is_null());
  EXPECT_EQ(cached.at("diagnostics"),
            bj::array{"video ingest restored from governed encrypted cache"});

  // The first two refusals have fixed texts: a missing project, then a project without any source.
  // The third sends a string where "force" takes a boolean, and only has to be refused; comparing
  // with "<ok>" accepts whatever wording the refusal has.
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
  // Clears any override of the yt-dlp program before the launch, so that a value set in the
  // surrounding environment does not replace the real tool in the desktop.
  env_.unset("NUVRA_VIDEO_YT_DLP");
  start_desktop();
  if (HasFatalFailure()) return;
  const std::string url = "http://127.0.0.1:" + std::to_string(site.port()) + "/talk.mp4";
  // The rights flags combine as follows. Confirmed with caching gives the full copy in "media";
  // confirmed with only analysis gives the sample in "sample-media". The third case allows both
  // uses but lacks the confirmation, and still ends as metadata only: the confirmation is a
  // condition of its own that the other two flags cannot replace.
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
    // The three requests name the same address and do not set "force", yet each expects its own
    // status. A record stored under one set of rights must therefore not answer a request made
    // under another, or the unconfirmed case would come back as "cached".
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
    // "source" describes what was asked for, so its local path stays null even when a copy was
    // fetched. The place of that copy is found in "resolvedMedia" and in the top-level
    // "sourcePath".
    EXPECT_TRUE(result.at("source").at("localPath").is_null()) << c.name;
    // yt-dlp describes the address whatever the rights: the file's name is its title.
    EXPECT_EQ(result.at("source").at("resolver"), "remote-media-yt-dlp") << c.name;
    EXPECT_EQ(result.at("source").at("metadata").at("title"), "talk") << c.name;
    EXPECT_EQ(result.at("resolvedMedia").at("title"), "talk") << c.name;
    EXPECT_EQ(result.at("resolvedMedia").at("status"), bj::value(c.status)) << c.name;
    // Without a fetched file there is nothing to probe: the source path stays the web address and
    // the stream count is zero. The file checks further down apply only to the two cases that
    // download.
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
    // One video stream of width 160 matches the clip on the site, so the probe really read the
    // downloaded file and did not just repeat what yt-dlp said about the address.
    EXPECT_EQ(result.at("videoStreams"), 1) << c.name;
    EXPECT_EQ(result.at("width"), 160) << c.name;
    EXPECT_TRUE(fs::exists(std::string(result.at("posterPath").as_string()))) << c.name;
  }
  // Guards against a pass without network use: the answers must have come from the loopback site,
  // which counts its requests.
  EXPECT_GT(site.requests(), 0);
}

// The captions of a web page's video, fetched by the real yt-dlp from a loopback site (its
// generic extractor reads the <track> elements of an HTML5 <video>), give the transcript, in
// the language asked for; a missing track is noted as a transcript source note, ahead of the
// rights notes, and the job reports the metadata and caption steps.
TEST_F(IngestChannelTest, RemoteCaptionsGiveTheTranscript) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto project = domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  const fs::path site_dir = temp_path() / "site";
  fs::create_directories(site_dir);
  ASSERT_TRUE(
      commands::video_editor::testing::make_clip(site_dir / "talk.mp4", "green", 1.0, 160, 120));
  std::ofstream(site_dir / "page.html")
      << "<!DOCTYPE html><html><head><title>Talk</title></head><body>"
         "<video controls src=\"talk.mp4\">"
         "<track kind=\"subtitles\" src=\"talk.en.vtt\" srclang=\"en\" label=\"English\">"
         "<track kind=\"subtitles\" src=\"talk.fr.srt\" srclang=\"fr\" label=\"French\">"
         "</video></body></html>";
  // The same video without any <track> element, for the case in which the page can be read but
  // offers no captions at all.
  std::ofstream(site_dir / "bare.html")
      << "<!DOCTYPE html><html><head><title>Bare</title></head><body>"
         "<video controls src=\"talk.mp4\"></video></body></html>";
  // The second cue, "uh" for 100 ms, is there to be left out: the expected segments of the English
  // cases hold only "Hello there", from 100 to 900 ms.
  std::ofstream(site_dir / "talk.en.vtt")
      << "WEBVTT\n\n00:00.100 --> 00:00.900\nHello there\n\n00:01.000 --> 00:01.100\nuh\n";
  // A SubRip track is turned into WebVTT by yt-dlp.
  std::ofstream(site_dir / "talk.fr.srt") << "1\n00:00:01,000 --> 00:00:02,500\nBonjour\n";
  nuvra::testing::FileSite site(site_dir);
  env_.unset("NUVRA_VIDEO_YT_DLP");
  start_desktop();
  if (HasFatalFailure()) return;
  const std::string origin = "http://127.0.0.1:" + std::to_string(site.port()) + "/";
  // Starts with a space because the label of the source kind, "YouTube" or "remote media", is put
  // in front of it in the checks below.
  const std::string skipped =
      " media download/cache skipped by rights policy; manifest is metadata-only unless "
      "captions were resolved.";
  // An empty source type or language means that the key is not sent at all, and an empty `source`
  // means that the placeholder transcript is expected. The "youtube" kind still points at the
  // loopback page, so the kind alone decides the prefix and the label in the notes. The first
  // entry of `notes` has to be the caption note, because the loop also looks for it in the media
  // diagnostics.
  const struct {
    const char* name;
    std::string page, source_type, language;
    std::string source;  // the prefix before the caption file's path; empty for none
    std::string caption, segments;
    std::vector<std::string> notes;  // the placeholder's notes
  } cases[] = {
      {"default language",
       "page.html",
       "",
       "",
       "remote-caption:",
       "caption.en.vtt",
       R"([{"index":1,"startMs":100,"endMs":900,"text":"Hello there"}])",
       {}},
      {"asked language",
       "page.html",
       "",
       "fr",
       "remote-caption:",
       "caption.fr.vtt",
       R"([{"index":1,"startMs":1000,"endMs":2500,"text":"Bonjour"}])",
       {}},
      {"youtube kind",
       "page.html",
       "youtube",
       "",
       "youtube-caption:",
       "caption.en.vtt",
       R"([{"index":1,"startMs":100,"endMs":900,"text":"Hello there"}])",
       {}},
      {"language without a track",
       "page.html",
       "",
       "de",
       "",
       "",
       "[]",
       {"remote media captions unavailable: no caption track in de was found",
        "remote media ASR skipped; user has not confirmed the remote media is processable.",
        "remote media ASR skipped by rights policy; audio sampling/cache is not allowed.",
        "transcript unavailable; remote media has no cached local file and no caption "
        "transcript was resolved."}},
      {"page without a track",
       "bare.html",
       "youtube",
       "",
       "",
       "",
       "[]",
       {"YouTube captions unavailable: no caption track was found",
        "YouTube ASR skipped; user has not confirmed the remote media is processable.",
        "YouTube ASR skipped by rights policy; audio sampling/cache is not allowed.",
        "transcript unavailable; remote media has no cached local file and no caption "
        "transcript was resolved."}},
  };
  for (const auto& c : cases) {
    // Several cases use the same page, so "force" keeps a stored record from answering a later
    // one. The user's confirmation and the caching rights are left out on purpose: the media stays
    // metadata only, and captions must be fetched all the same.
    bj::object input{{"projectId", *project},     {"sourceUrl", origin + c.page},
                     {"generateProxy", false},    {"generateFilmstrip", false},
                     {"generateWaveform", false}, {"force", true}};
    if (!c.source_type.empty()) input["sourceType"] = c.source_type;
    if (!c.language.empty()) input["transcriptLanguage"] = c.language;
    const bj::value result = ok("video_editor_ingest_local_media", bj::object{{"input", input}});
    ASSERT_TRUE(result.is_object()) << c.name;
    const bj::object& transcript = result.at("transcript").as_object();
    const bj::object& media = result.at("resolvedMedia").as_object();
    const std::string label = c.source_type == "youtube" ? "YouTube" : "remote media";
    EXPECT_EQ(media.at("status"), "metadata-only") << c.name;
    EXPECT_EQ(transcript.at("segments"), bj::parse(c.segments)) << c.name;
    // The language reported is the one asked for, not the one found: with no request it is null,
    // although the English track was used.
    EXPECT_EQ(transcript.at("language"),
              c.language.empty() ? bj::value(nullptr) : bj::value(c.language))
        << c.name;
    if (!c.source.empty()) {
      // The caption file lies in the "captions" folder of the cache directory and is named after
      // the language of the track. The French track is served as .srt but stored as
      // "caption.fr.vtt"; its cue from 00:00:01,000 to 00:00:02,500 becomes 1000 to 2500 ms.
      const fs::path caption =
          fs::path(std::string(result.at("cacheDir").as_string())) / "captions" / c.caption;
      EXPECT_EQ(transcript.at("status"), "succeeded") << c.name;
      EXPECT_EQ(transcript.at("source"), bj::value(c.source + caption.string())) << c.name;
      EXPECT_TRUE(fs::exists(caption)) << c.name;
      EXPECT_EQ(transcript.at("diagnostics"), bj::array{}) << c.name;
      EXPECT_EQ(media.at("captionStatus"), "resolved") << c.name;
      EXPECT_EQ(media.at("diagnostics"), bj::array{bj::value(label + skipped)}) << c.name;
      // The talking-head tag follows any transcript with segments.
      EXPECT_NE(bj::serialize(result.at("sceneTags")).find("talking-head-candidate"),
                std::string::npos)
          << c.name;
      continue;
    }
    EXPECT_EQ(transcript.at("status"), "unavailable") << c.name;
    EXPECT_EQ(transcript.at("source"), "none") << c.name;
    // Built once and used in three checks: the whole list as the transcript's own diagnostics, its
    // first entry in the media diagnostics, and the whole list again at the end of the result's
    // notes.
    bj::array notes;
    for (const std::string& n : c.notes) notes.emplace_back(n);
    EXPECT_EQ(transcript.at("diagnostics"), notes) << c.name;
    EXPECT_EQ(media.at("captionStatus"), "unavailable") << c.name;
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
    // the comma inside the array would otherwise split the macro's arguments.
    EXPECT_EQ(media.at("diagnostics"), (bj::array{bj::value(label + skipped), notes[0]})) << c.name;
    // The result's notes: the resolver's, the metadata-only probe note, then the transcript's.
    bj::array all{bj::value(label + skipped),
                  "media metadata-only ingest; ffprobe skipped until media is cached locally."};
    for (const bj::value& n : notes) all.push_back(n);
    EXPECT_EQ(result.at("diagnostics"), all) << c.name;
  }

  // Transcription off: no caption is fetched.
  const int before = site.requests();
  const bj::value off = ok("video_editor_ingest_local_media",
                           bj::object{{"input", bj::object{{"projectId", *project},
                                                           {"sourceUrl", origin + "page.html"},
                                                           {"generateTranscript", false},
                                                           {"force", true}}}});
  ASSERT_TRUE(off.is_object());
  EXPECT_EQ(off.at("transcript").at("source"), "disabled");
  EXPECT_EQ(off.at("resolvedMedia").at("captionStatus"), "not-requested");
  // The cases above fetched captions for this very page, so this also requires that the cache
  // directory named by this run does not still hold their files.
  EXPECT_FALSE(fs::exists(fs::path(std::string(off.at("cacheDir").as_string())) / "captions"));
  EXPECT_GT(site.requests(), before);  // the metadata tool still read the page

  // As a job the ingest reports the metadata and caption steps before the probe.
  const bj::value started = ok("video_editor_start_ingest_job",
                               bj::object{{"input", bj::object{{"projectId", *project},
                                                               {"sourceUrl", origin + "page.html"},
                                                               {"force", true}}}});
  ASSERT_TRUE(started.is_object()) << started;
  // The wait ends on any state other than queued or running, so a failed job returns at once and
  // the assertion on its status prints the whole record instead of running into the timeout.
  const bj::object done =
      wait_for(std::string(started.at("jobId").as_string()), [](const bj::object& j) {
        return j.at("status") != "queued" && j.at("status") != "running";
      });
  ASSERT_FALSE(done.empty());
  ASSERT_EQ(done.at("status"), "succeeded") << bj::serialize(done);
  std::vector<std::string> stages;
  for (const bj::value& line : done.at("log").as_array()) {
    const std::string text(line.as_string());
    // The marker " stage=" is seven characters long, so a line ending in " stage=metadata" adds
    // "metadata". Log lines without the marker, such as the one that records the queueing, are
    // passed over.
    if (const std::size_t at = text.find(" stage="); at != std::string::npos) {
      stages.push_back(text.substr(at + 7));
    }
  }
  // Only the first five stages are pinned, which leaves the later ones free to change. The min
  // keeps the end iterator inside a shorter list, so that case shows as a plain mismatch.
  const std::vector<std::string> head(stages.begin(),
                                      stages.begin() + std::min<std::size_t>(stages.size(), 5));
  EXPECT_EQ(head, (std::vector<std::string>{"analyze", "resolve-source", "metadata", "caption",
                                            "probe"}));
  EXPECT_TRUE(std::string(done.at("result").at("transcript").at("source").as_string())
                  .starts_with("remote-caption:"));
}

// The Whisper command-line tool of the Local Audio Runtime, a stand-in runner here (no Debian
// package carries whisper.cpp), over a local clip and over the analysis sample of a web address
// that has no captions: its SubRip output is the transcript, "remote-asr:" in front for the web
// address; a failing runner is noted with its error output.
TEST_F(IngestChannelTest, WhisperTranscribesLocalMediaAndFetchedCopies) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto project = domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  const fs::path runtime = temp_path() / "audio-runtime";
  const fs::path runner = runtime / "bin" / "whisper-cpp" / "whisper-cli";
  const fs::path model = runtime / "models" / "whisper" / "base" / "ggml-base.bin";
  fs::create_directories(runner.parent_path());
  fs::create_directories(model.parent_path());
  std::ofstream(model) << "ggml";
  // The runner writes its arguments here one per line and overwrites the file on each run, so
  // after an ingest it holds the arguments of the latest run only.
  const fs::path args_log = temp_path() / "whisper-args.txt";
  // While this file does not exist the runner works; once it does, the runner prints an error and
  // exits with 3. The script looks for it on each run, so the test can switch to failure while the
  // desktop stays up.
  const fs::path broken = temp_path() / "whisper-broken";
  // Takes the sound only as a WAV file and writes "<-of>.srt", as whisper-cli's -osrt does.
  std::ofstream(runner)
      << "#!/bin/bash\nprintf '%s\\n' \"$@\" > '" << args_log.string() << "'\nif [ -e '"
      << broken.string()
      << "' ]; then echo 'failed to load model' >&2; exit 3; fi\n"
         "while [ $# -gt 0 ]; do case \"$1\" in -of) out=\"$2\"; shift;; "
         "-f) wav=\"$2\"; shift;; esac; shift; done\n"
         "[ \"$(head -c 4 \"$wav\")\" = RIFF ] || { echo 'not a WAV' >&2; exit 2; }\n"
         "printf '1\\n00:00:00,200 --> 00:00:00,800\\nspoken words\\n' > "
         "\"$out.srt\"\n";
  fs::permissions(runner, fs::perms::owner_all);
  env_.set("NUVRA_AUDIO_RUNTIME_DIR", runtime.string());
  const fs::path clip = temp_path() / "media" / "talk.mp4";
  fs::create_directories(clip.parent_path());
  ASSERT_TRUE(commands::video_editor::testing::make_clip(clip, "blue", 1.0, 160, 120));
  const fs::path site_dir = temp_path() / "site";
  fs::create_directories(site_dir);
  ASSERT_TRUE(
      commands::video_editor::testing::make_clip(site_dir / "talk.mp4", "green", 1.0, 160, 120));
  nuvra::testing::FileSite site(site_dir);
  env_.unset("NUVRA_VIDEO_YT_DLP");
  start_desktop();
  if (HasFatalFailure()) return;
  const std::string url = "http://127.0.0.1:" + std::to_string(site.port()) + "/talk.mp4";
  const bj::array words =
      bj::parse(R"([{"index":1,"startMs":200,"endMs":800,"text":"spoken words"}])").as_array();
  // The language column shows the mapping to whisper-cli's -l option: "en-GB" is cut to "en", and
  // no language becomes "auto". With the "auto" runtime there is no sidecar beside this clip, so
  // the runner is reached after that search. For fetched media the two prefixes are chained, as in
  // "remote-asr:whisper-cli:" followed by the path.
  const struct {
    const char* name;
    std::string kind;  // empty for a local clip
    std::string runtime, language, prefix, whisper_language;
  } cases[] = {
      {"local, whisper only", "", "whisper", "en-GB", "whisper-cli:", "en"},
      {"local, after the sidecar", "", "auto", "", "whisper-cli:", "auto"},
      {"fetched sample", "remote-url", "whisper_cli", "", "remote-asr:whisper-cli:", "auto"},
      {"fetched sample of a YouTube source", "youtube", "whisper", "",
       "youtube-asr:whisper-cli:", "auto"},
  };
  for (const auto& c : cases) {
    bj::object input{{"projectId", *project},      {"generateProxy", false},
                     {"generateFilmstrip", false}, {"generateWaveform", false},
                     {"speechRuntime", c.runtime}, {"force", true}};
    // The last two cases differ from the caption test in having both the confirmation and the
    // analysis right. Together they allow a sample to be fetched, and without that file there
    // would be no sound to give to the runner.
    const bool remote = !c.kind.empty();
    if (remote) {
      input["sourceUrl"] = url;
      input["sourceType"] = c.kind;
      input["userConfirmedProcessable"] = true;
      input["analysisOnly"] = true;
    } else {
      input["path"] = clip.string();
    }
    if (!c.language.empty()) input["transcriptLanguage"] = c.language;
    const bj::value result = ok("video_editor_ingest_local_media", bj::object{{"input", input}});
    ASSERT_TRUE(result.is_object()) << c.name;
    const bj::object& transcript = result.at("transcript").as_object();
    // The runner adds ".srt" to the name given with -of, so the output argument must be this path
    // without its extension.
    const fs::path srt =
        fs::path(std::string(result.at("cacheDir").as_string())) / "whisper-transcript.srt";
    EXPECT_EQ(transcript.at("status"), "succeeded") << c.name << bj::serialize(transcript);
    EXPECT_EQ(transcript.at("source"), bj::value(c.prefix + srt.string())) << c.name;
    EXPECT_EQ(transcript.at("segments"), words) << c.name;
    EXPECT_EQ(transcript.at("diagnostics"), bj::array{}) << c.name;
    EXPECT_TRUE(fs::exists(srt)) << c.name;
    std::ifstream logged(args_log);
    const std::string args{std::istreambuf_iterator<char>(logged), {}};
    // With one argument per line, a flag, a newline, its value and another newline match only if
    // the two are whole neighbouring arguments. This ties the model path to -m and the language to
    // -l, rather than finding the texts anywhere in the log.
    EXPECT_NE(args.find("-m\n" + model.string() + "\n"), std::string::npos) << args;
    EXPECT_NE(args.find("\n-osrt\n-l\n" + c.whisper_language + "\n"), std::string::npos) << args;
    // For web media captions are tried before speech recognition. The failed attempt is recorded
    // with the media, while the transcript's own diagnostics stay empty because the runner
    // succeeded.
    if (remote) {
      const std::string label = c.kind == "youtube" ? "YouTube" : "remote media";
      EXPECT_EQ(result.at("resolvedMedia").at("status"), "analysis-sample");
      EXPECT_EQ(result.at("resolvedMedia").at("captionStatus"), "unavailable");
      EXPECT_EQ(result.at("resolvedMedia").at("diagnostics"),
                bj::array{bj::value(label + " captions unavailable: no caption track was found")});
    }
  }

  // A runner that fails leaves the placeholder with its error output; on the fetched copy the
  // caption note comes first.
  std::ofstream(broken) << "";
  // The same address was ingested successfully just above, so "force" is needed for the runner to
  // be called again and fail.
  const bj::value failed = ok("video_editor_ingest_local_media",
                              bj::object{{"input", bj::object{{"projectId", *project},
                                                              {"sourceUrl", url},
                                                              {"userConfirmedProcessable", true},
                                                              {"analysisOnly", true},
                                                              {"generateProxy", false},
                                                              {"generateFilmstrip", false},
                                                              {"speechRuntime", "whisper"},
                                                              {"force", true}}}});
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed.at("transcript").at("source"), "none");
  // Of the runner's failure the note keeps the text from its error output. The closing note also
  // differs from the one in the caption test: here a local sample exists, so it names the ways to
  // get a transcript from a file instead of saying that no file is cached.
  EXPECT_EQ(
      failed.at("transcript").at("diagnostics"),
      (bj::array{"remote media captions unavailable: no caption track was found",
                 "whisper transcript unavailable: whisper-cli failed: failed to load model",
                 "transcript unavailable; attach .srt/.vtt sidecar, start Local Audio "
                 "Runtime, configure Whisper CLI, or connect an audio.transcribe provider."}));
}

// An audio.transcribe route runs through the connector service, on the instance or connection
// that the speech runtime names, here a loopback stand-in of ElevenLabs granted the capability.
// The service counts a transcription as an outside write, and an ingest request carries no
// user approval for one: the service's own refusal is the note and nothing reaches the
// provider. A named instance without a grant is refused by the route resolution.
TEST_F(IngestChannelTest, AnAudioTranscribeRouteIsAskedThroughTheConnectorService) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto project = domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  const fs::path clip = temp_path() / "media" / "talk.mp4";
  fs::create_directories(clip.parent_path());
  ASSERT_TRUE(commands::video_editor::testing::make_clip(clip, "blue", 1.0, 160, 120));
  // The provider is set up to answer with a valid transcription. If a request did get through, it
  // would succeed and show in the result, which gives the count of zero at the end its meaning.
  nuvra::testing::FakeOAuthServer provider;
  provider.route("/xi/v1/speech-to-text",
                 {200, "application/json", R"({"text":"Hi there.","audio_duration_secs":1.0})"});
  start_desktop();
  if (HasFatalFailure()) return;
  // The base URL points the connection at the loopback server, so even a call that was let through
  // by mistake would not leave the machine.
  const bj::object elevenlabs{{"apiKey", "xi-ingest"}, {"baseUrl", provider.origin() + "/xi/v1"}};
  auto saved =
      call(0, "save_config",
           bj::object{
               {"config", bj::object{{"appConnections", bj::object{{"elevenlabs", elevenlabs}}}}}});
  ASSERT_TRUE(saved && saved->at("ok").as_bool()) << (saved ? bj::serialize(*saved) : "");
  // The connection is saved before this grant, which refers to it as "app:elevenlabs". With the
  // capability granted, a refusal of the first three cases cannot be put down to a missing grant.
  ok("connection_upsert_grant",
     bj::object{{"input", bj::object{{"instanceId", "app:elevenlabs"},
                                     {"capabilityId", "audio.transcribe"},
                                     {"scopeKind", "capability"},
                                     {"scopeId", "audio.transcribe"}}}});
  const std::string closing =
      "transcript unavailable; attach .srt/.vtt sidecar, start Local Audio Runtime, configure "
      "Whisper CLI, or connect an audio.transcribe provider.";
  const std::string prefix = "audio.transcribe App Connection unavailable: ";
  // The first three spellings reach the same connection: by instance, by target, and by the
  // capability alone without naming one. All three must get as far as the refusal about the write
  // intent. The last has spaces around an unknown instance id and must already fail while the
  // route is resolved, which its different text shows.
  const struct {
    const char* runtime;
    std::string refusal;  // a piece of the connector service's refusal
  } cases[] = {
      {"instance:app:elevenlabs", "writeIntent"},
      {"target:elevenlabs", "writeIntent"},
      {"audio_transcribe", "writeIntent"},
      {"instance: app:nowhere ", "capability=audio.transcribe"},
  };
  for (const auto& c : cases) {
    const bj::value result = ok("video_editor_ingest_local_media",
                                bj::object{{"input", bj::object{{"projectId", *project},
                                                                {"path", clip.string()},
                                                                {"generateProxy", false},
                                                                {"generateFilmstrip", false},
                                                                {"speechRuntime", c.runtime},
                                                                {"force", true}}}});
    ASSERT_TRUE(result.is_object()) << c.runtime;
    const bj::object& transcript = result.at("transcript").as_object();
    EXPECT_EQ(transcript.at("source"), "none") << c.runtime;
    const bj::array& notes = transcript.at("diagnostics").as_array();
    // Fatal because both entries are read by index below. Exactly two notes are allowed: the
    // service's refusal and the closing hint.
    ASSERT_EQ(notes.size(), 2u) << c.runtime << bj::serialize(transcript);
    const std::string note(notes[0].as_string());
    EXPECT_TRUE(note.starts_with(prefix)) << note;
    EXPECT_NE(note.find(c.refusal), std::string::npos) << c.runtime << ": " << note;
    EXPECT_EQ(notes[1], bj::value(closing));
  }
  // Checked once after the loop, so it covers all four runtimes together.
  EXPECT_EQ(provider.requests_to("/xi/v1/speech-to-text").size(), 0u);
}

TEST_F(IngestChannelTest, FilmstripFramesAndShotsAreScored) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto project = domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  const fs::path clip = temp_path() / "strip" / "blue.mp4";
  fs::create_directories(clip.parent_path());
  // Two seconds rather than one, so that the filmstrip has the three or more frames that the
  // checks by index below rely on.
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
  // The analysis has to give one entry for each filmstrip frame. The minimum of three is fatal
  // because the third frame is read later as the example of one that follows an identical picture.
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
  // The tag and warning lists are compared as sequences, and the expected ones are in alphabetical
  // order, so a new tag has to be placed by name and not at the end.
  EXPECT_EQ(texts(frames[0].at("warnings")),
            (Texts{"low-contrast-frame", "low-light-frame", "soft-frame"}));
  EXPECT_TRUE(frames[0].at("metrics").at("motionDelta").is_null());
  // The expected score is left as a sum so that a changed weight can be found term by term; it
  // comes to 0.44. The later frame below has the same terms except the last 0.06 and comes to
  // 0.38, so being the opening frame is worth 0.06 and the "stable-frame" tag adds nothing. The
  // tolerance absorbs floating-point rounding.
  EXPECT_NEAR(frames[0].at("score").to_number<double>(),
              0.06 - 0.1 - 0.12 + 0.04 + 0.45 + 0.05 + 0.06, 1e-9);
  EXPECT_EQ(texts(frames[2].at("tags")),
            (Texts{"color-rich", "filmstrip-frame", "has-audio", "landscape", "no-face-detected",
                   "pixel-analyzed", "stable-frame"}));
  EXPECT_NEAR(frames[2].at("score").to_number<double>(), 0.06 - 0.1 - 0.12 + 0.04 + 0.45 + 0.05,
              1e-9);

  // Each shot boundary of the record must have one scored shot. The check for a non-empty list
  // keeps the loop below from passing without looking at anything.
  const bj::array& shots = va.at("shots").as_array();
  ASSERT_EQ(shots.size(), result.at("shotBoundaries").as_array().size());
  ASSERT_FALSE(shots.empty());
  for (const bj::value& shot : shots) {
    EXPECT_EQ(keys(shot.as_object()),
              (Texts{"index", "startSeconds", "endSeconds", "sourceFrameIndex", "score", "tags",
                     "warnings", "metrics"}));
    const Texts tags = texts(shot.at("tags"));
    // Fatal because the first two tags are read by index. Tags after them are left open, except
    // that a picture without faces must not give a shot cued by one.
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
  // The script looks for the gate every 0.05 seconds and then hands all its arguments to the real
  // ffprobe. Because of exec, ffprobe takes over the shell's process, so the process id in the
  // job's log stays valid both before and after the gate opens.
  std::ofstream(probe) << "#!/bin/bash\nwhile [ ! -e '" << gate.string()
                       << "' ]; do sleep 0.05; done\nexec ffprobe \"$@\"\n";
  fs::permissions(probe, fs::perms::owner_all);
  env_.set("NUVRA_VIDEO_FFPROBE", probe.string());
  start_desktop();
  if (HasFatalFailure()) return;

  // The path is padded with spaces on purpose. The job's "sourcePath" must come back trimmed,
  // while "request" must keep the text exactly as it was sent.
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
  // The id is the prefix "video-ingest-" and a random UUID of version 4: the third group starts
  // with 4, and the fourth with 8, 9, a or b.
  const std::string id(job.at("jobId").as_string());
  EXPECT_TRUE(std::regex_match(
      id, std::regex(
              "video-ingest-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(job.at("schemaVersion"), 1);
  EXPECT_EQ(job.at("sourcePath"), bj::value(clip.string()));
  EXPECT_EQ(job.at("status"), "queued");
  EXPECT_EQ(job.at("stage"), "queued");
  // Boost.JSON does not treat an integer and a double as equal, so the literal 0.0 also checks
  // that the progress is sent as a floating-point number; the same goes for 100.0 further down.
  EXPECT_EQ(job.at("progressPercent"), 0.0);
  // The log opens with a single line built from the very time stamp in "queuedAt", so both must
  // come from one reading of the clock.
  EXPECT_EQ(job.at("log"),
            bj::array{bj::value(std::string(job.at("queuedAt").as_string()) + " queued")});
  EXPECT_EQ(job.at("diagnostics"), bj::array{});
  // Fields without a value yet are sent as null and not left out, which keeps the set of keys the
  // same from the queued job to the finished one.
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
  // Key order must not matter when a request is matched to a live job, and the priority is not
  // part of the match either. The closed gate keeps the first job from finishing between these
  // calls, which would make the answers depend on timing.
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

  // Creating the file is what opens the gate; its content is not read. The waiting probe sees it
  // within about 0.05 seconds and the job can go on to its end.
  std::ofstream(gate) << "open";
  const bj::object done = wait_for(id, [](const bj::object& j) {
    return j.at("status") != "queued" && j.at("status") != "running";
  });
  ASSERT_FALSE(done.empty());
  ASSERT_EQ(done.at("status"), "succeeded") << bj::serialize(done);
  EXPECT_EQ(done.at("stage"), "completed");
  EXPECT_EQ(done.at("progressPercent"), 100.0);
  EXPECT_EQ(done.at("result").at("sourcePath"), bj::value(clip.string()));
  // The job repeats the diagnostics of its result at the top level, so the two lists have to stay
  // equal.
  EXPECT_EQ(done.at("diagnostics"), done.at("result").at("diagnostics"));
  EXPECT_EQ(done.at("jobId"), bj::value(id));

  // The file holds the finished record, indented by two spaces.
  const std::string stored =
      storage::read_file_if_exists(commands::video_editor::ingest_job_file_path(id))
          .value_or(std::nullopt)
          .value_or("");
  // Checks the raw text because the comparison after it ignores key order and spacing. The job id
  // directly after the schema version also shows that the file belongs to this job.
  EXPECT_TRUE(stored.starts_with("{\n  \"schemaVersion\": 1,\n  \"jobId\": \"" + id + "\",\n"))
      << stored.substr(0, 80);
  EXPECT_EQ(bj::parse(stored), bj::value(done));

  // A second job is held in its probe when the desktop dies.
  fs::remove(gate);
  bj::object forced = input;
  // Without "force" the clip would be answered from the cache that the first job filled, as the
  // first test shows, and no probe would be started for the gate to hold. The new id also shows
  // that a finished job is not handed out again for a later request.
  forced["force"] = true;
  const bj::value second = ok("video_editor_start_ingest_job", bj::object{{"input", forced}});
  ASSERT_TRUE(second.is_object());
  const std::string killed_id(second.at("jobId").as_string());
  EXPECT_NE(killed_id, id);
  // Waits for the process id in the log and not just for the "running" status, so that the desktop
  // is killed while an external tool is certain to have been started.
  const bj::object probing =
      wait_for(killed_id, [](const bj::object& j) { return tool_pid(j).has_value(); });
  ASSERT_FALSE(probing.empty());
  EXPECT_EQ(probing.at("status"), "running");
  // Read before the desktop is killed, since the record cannot be asked for afterwards. SIGKILL
  // leaves the desktop no chance to stop its tool, and the gate stays closed, so the script would
  // go on looping; the test ends it by this id.
  const int probe_pid = *tool_pid(probing);
  ::kill(pid_, SIGKILL);
  (void)nuvra::testing::wait_exit_code(pid_);
  // The process has ended and its exit has been collected, so its number may be given to another
  // process. Clearing it keeps later code from taking it for a running desktop.
  pid_ = -1;
  ::kill(probe_pid, SIGKILL);

  start_desktop();
  if (HasFatalFailure()) return;
  // The finished job must come back from its file unchanged in every field. Only jobs that were
  // still live when the desktop died are rewritten.
  EXPECT_EQ(get_job(id), done);
  const bj::object interrupted = get_job(killed_id);
  ASSERT_FALSE(interrupted.empty());
  EXPECT_EQ(interrupted.at("status"), "failed");
  EXPECT_EQ(interrupted.at("stage"), "interrupted");
  // An interrupted job counts as ended: progress is set to 100 and a finish time is filled in
  // although the status is "failed". Callers that wait for an end state therefore do not hang on
  // it.
  EXPECT_EQ(interrupted.at("progressPercent"), 100.0);
  EXPECT_FALSE(interrupted.at("finishedAt").is_null());
  EXPECT_EQ(interrupted.at("error"), "Video ingest was interrupted before the app restarted.");
  EXPECT_EQ(interrupted.at("diagnostics"),
            bj::array{"Previous ingest worker did not survive app restart; retry the ingest job."});
  EXPECT_TRUE(interrupted.at("log").as_array().back().as_string().ends_with(
      " recovered as interrupted after app restart"));
  // A second read must give the identical record. The recovery is thus applied once, and does not
  // set a new finish time or add another log line on each read.
  EXPECT_EQ(get_job(killed_id), interrupted);
  // The list gives the newest job first: the killed one was started after the finished one.
  // Comparing whole records also shows that the list and the single read give the same content.
  EXPECT_EQ(ok("video_editor_list_ingest_jobs", bj::object{}),
            (bj::array{bj::value(interrupted), bj::value(done)}));
  // An unknown id is refused with a text that repeats the id, instead of being answered with an
  // empty job.
  EXPECT_EQ(refused("video_editor_get_ingest_job", bj::object{{"jobId", "video-ingest-none"}}),
            "Video editor ingest job not found: video-ingest-none");
}

}  // namespace
}  // namespace nuvra
