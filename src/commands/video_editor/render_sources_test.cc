// Analysis samples promoted to full-quality sources: the cache lookups, a stand-in yt-dlp for
// the download's outcomes, and the real yt-dlp fetching a loopback site.
#include "commands/video_editor/render_sources.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "commands/video_editor/render_jobs.h"
#include "commands/video_editor/render_test_media.h"
#include "testing/file_site.h"
#include "testing/test_environment.h"

namespace nuvra::commands::video_editor {
namespace {

namespace fs = std::filesystem;

// Checks source promotion at three levels: the file lookups on small dummy files, the download's
// outcomes with a scripted yt-dlp, and one real download from a local site. The fixture gives the
// tests a cache path in the temporary folder and one registered job, whose diagnostics the tests
// read back to see why a clip was or was not promoted. The scripted yt-dlp logs its download runs,
// which lets a test tell a cached result from a fresh one.
void write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class RenderSourcesTest : public nuvra::testing::TestEnvironment {
 protected:
  // The base set-up comes first, before temp_path() is used to build the cache path.
  void SetUp() override {
    TestEnvironment::SetUp();
    clear_render_jobs_for_testing();
    cache_ = temp_path() / "ingest" / "entry";
    register_job();
  }
  // Clears the job store before registering, so a test can call it again in a loop and start with
  // no diagnostics from the round before.
  void register_job() {
    clear_render_jobs_for_testing();
    VideoEditorRenderJobRecord job;
    job.job_id = "video-render-sources";
    job.status = "running";
    job.queued_at = "2026-01-01T00:00:00Z";
    register_render_job(job);
  }
  // Points NUVRA_VIDEO_YT_DLP at the script, which takes precedence over an installed yt-dlp.
  void fake_yt_dlp(const std::string& body) {
    testing::write_fake_yt_dlp(temp_path() / "bin" / "yt-dlp", temp_path() / "runs", body);
    env_.set("NUVRA_VIDEO_YT_DLP", (temp_path() / "bin" / "yt-dlp").string());
  }
  int runs() const { return testing::fake_yt_dlp_runs(temp_path() / "runs"); }
  // Meets every condition for promotion. The sample file itself is never written, as the decision
  // looks only at the path.
  RenderGraphClip sample_clip(const std::string& id, const std::string& url) const {
    RenderGraphClip c;
    c.clip_id = id;
    c.resource = (cache_ / "sample-media" / "sample.mp4").string();
    c.source_url = url;
    c.source_type = "remote-url";
    c.prefer_full_cache = true;
    return c;
  }
  // The job is used without a check, so it must still be registered when this is called.
  std::vector<VideoEditorRenderJobDiagnostic> notes(std::string_view code) const {
    std::vector<VideoEditorRenderJobDiagnostic> out;
    const auto job = find_render_job("video-render-sources");
    for (const auto& d : job->diagnostics) {
      if (d.code == code) out.push_back(d);
    }
    return out;
  }
  nuvra::testing::ScopedEnv env_;
  fs::path cache_;
};

TEST_F(RenderSourcesTest, CacheLookups) {
  write(cache_ / "media" / "old.webm");
  // The uppercase extension also shows that matching ignores case.
  write(cache_ / "media" / "new.MP4");
  write(cache_ / "media" / "notes.txt");
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // Set back an hour explicitly, because files written in quick succession could otherwise carry
  // the same time.
  fs::last_write_time(cache_ / "media" / "old.webm", old_time);
  EXPECT_EQ(find_newest_media_file(cache_ / "media", {"mp4", "webm"}),
            cache_ / "media" / "new.MP4");
  // A folder that does not exist gives no file and no exception.
  EXPECT_FALSE(find_newest_media_file(cache_ / "none", {"mp4"}));

  write(temp_path() / "dl" / "v.f134.mp4");
  write(temp_path() / "dl" / "v.f140.m4a");
  // A second ".m4a" makes sure the renamed match wins over whatever the folder scan would meet
  // first.
  write(temp_path() / "dl" / "other.m4a");
  EXPECT_EQ(sibling_audio_file(temp_path() / "dl" / "v.f134.mp4"),
            temp_path() / "dl" / "v.f140.m4a");
  // Without ".f134." in the name only the folder scan can find the track.
  write(temp_path() / "solo" / "clip.mp4");
  write(temp_path() / "solo" / "track.m4a");
  EXPECT_EQ(sibling_audio_file(temp_path() / "solo" / "clip.mp4"),
            temp_path() / "solo" / "track.m4a");

  RenderGraphClip clip = sample_clip("c", "https://example.invalid/v");
  EXPECT_EQ(ingest_cache_dir_for_clip(clip), cache_);
  clip.ingest_cache_dir = "/elsewhere";
  EXPECT_EQ(ingest_cache_dir_for_clip(clip), fs::path("/elsewhere"));
  clip.ingest_cache_dir.reset();
  // The sample's direct parent is now "deeper", so no cache directory can be derived from the
  // path.
  clip.resource = "/x/sample-media/deeper/s.mp4";
  EXPECT_FALSE(ingest_cache_dir_for_clip(clip));

  // Audio: an existing render audio path first, then the transcript audio of the cache.
  RenderGraphClip sounding = sample_clip("s", "u");
  write(cache_ / "transcript-audio" / "speech.wav");
  // The "sample-media" folder was never created, so no track is found beside the clip and the
  // search reaches the transcript audio.
  EXPECT_EQ(resolve_clip_audio_source(sounding),
            (cache_ / "transcript-audio" / "speech.wav").string());
  // A render audio path that does not exist is passed over, not returned.
  sounding.render_audio_path = (cache_ / "missing.m4a").string();
  EXPECT_EQ(resolve_clip_audio_source(sounding),
            (cache_ / "transcript-audio" / "speech.wav").string());
}

TEST_F(RenderSourcesTest, OneDownloadServesEveryClipOfItsUrl) {
  // The script fills in the output template as yt-dlp would: sed turns "source.%(ext)s" into
  // "source.mp4".
  fake_yt_dlp("f=$(echo \"$OUT\" | sed 's/%(ext)s/mp4/'); echo video > \"$f\"");
  RenderGraph graph;
  graph.clips = {sample_clip("a", "https://example.invalid/v"),
                 sample_clip("b", "https://example.invalid/v")};
  RenderGraphClip elsewhere = sample_clip("c", "https://example.invalid/v");
  // Only the path differs from the other two clips, so it alone keeps this one from being
  // promoted.
  elsewhere.resource = (temp_path() / "plain.mp4").string();
  graph.clips.push_back(elsewhere);
  resolve_render_sources("video-render-sources", graph);
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(graph.clips[0].resource, (cache_ / "media" / "source.mp4").string());
  EXPECT_EQ(graph.clips[1].resource, graph.clips[0].resource);
  EXPECT_EQ(graph.clips[2].resource, elsewhere.resource);  // not a sample: left alone
  const auto promoted = notes("render-source-promoted-to-full-cache");
  // Two clips were promoted, but the note is written only for the one that caused the source to be
  // prepared.
  ASSERT_EQ(promoted.size(), 1u);
  EXPECT_EQ(promoted[0].message, "Using high-quality render source " +
                                     (cache_ / "media" / "source.mp4").string() + " (remote-url).");

  // A later render finds the download and runs nothing.
  RenderGraph again;
  // A new call starts with an empty URL map, so it is the file on disk that saves the second run.
  again.clips = {sample_clip("a", "https://example.invalid/v")};
  resolve_render_sources("video-render-sources", again);
  EXPECT_EQ(runs(), 1);
  EXPECT_EQ(again.clips[0].resource, (cache_ / "media" / "source.mp4").string());
}

TEST_F(RenderSourcesTest, FailedPreparationsKeepTheSample) {
  struct Case {
    const char* name;
    std::string script;
    std::string message_part;
  };
  // The first two scripts exit with 0 and leave no video, which tests the check after the
  // download; the third exits with 1, and its error output becomes the message.
  const Case cases[] = {
      {"audio only", "f=$(echo \"$OUT\" | sed 's/%(ext)s/m4a/'); echo a > \"$f\"",
       "remote_resolver_audio_only_no_video_stream: yt-dlp produced audio-only evidence (" +
           (cache_ / "media" / "source.m4a").string() + ")"},
      {"nothing", "true", "yt-dlp completed but did not produce a render media file"},
      {"refused", "echo 'ERROR: Unsupported URL' >&2; exit 1", "ERROR: Unsupported URL"},
  };
  for (const auto& c : cases) {
    // The audio file left by the first case would otherwise turn the second case's message into
    // the audio-only one.
    fs::remove_all(cache_ / "media");
    register_job();
    fake_yt_dlp(c.script);
    RenderGraph graph;
    graph.clips = {sample_clip("a", "https://example.invalid/v")};
    resolve_render_sources("video-render-sources", graph);
    EXPECT_EQ(graph.clips[0].resource, (cache_ / "sample-media" / "sample.mp4").string()) << c.name;
    const auto warned = notes("render-source-full-cache-unavailable");
    ASSERT_EQ(warned.size(), 1u) << c.name;
    EXPECT_NE(warned[0].message.find(c.message_part), std::string::npos)
        << c.name << ": " << warned[0].message;
    // rfind with position 0 can match only at the start, so this checks that the message begins
    // with the text.
    EXPECT_EQ(
        warned[0].message.rfind(
            "Could not prepare high-quality render source; falling back to analysis sample. ", 0),
        0u);
  }
  // The path contains "sample-media", so the clip is chosen for promotion, but no cache directory
  // follows from it and the URL is never fetched.
  RenderGraph no_cache;
  no_cache.clips = {sample_clip("a", "u")};
  no_cache.clips[0].resource = "/x/sample-media/deeper/s.mp4";
  resolve_render_sources("video-render-sources", no_cache);
  EXPECT_EQ(notes("render-source-cache-dir-missing").size(), 1u);
}

TEST_F(RenderSourcesTest, TheRealYtDlpFetchesFromALoopbackSite) {
  const fs::path site_dir = temp_path() / "site";
  fs::create_directories(site_dir);
  ASSERT_TRUE(testing::make_clip(site_dir / "full.mp4", "red", 1.0, 640, 360));
  nuvra::testing::FileSite site(site_dir);
  // With the variable unset, the lookup goes on to the runtime folder and then PATH, so this test
  // needs an installed yt-dlp as well as ffmpeg.
  env_.unset("NUVRA_VIDEO_YT_DLP");
  RenderGraph graph;
  graph.clips = {sample_clip("a", "http://127.0.0.1:" + std::to_string(site.port()) + "/full.mp4")};
  // The sample framing was cut from a 320x180 analysis copy.
  graph.clips[0].framing = ClipFraming{320, 180, 10, 20, 100, 50};
  resolve_render_sources("video-render-sources", graph);
  // Only the folder is compared, as yt-dlp picks the extension. On failure the job's diagnostics
  // are printed, since they hold the reason.
  ASSERT_EQ(fs::path(graph.clips[0].resource).parent_path(), cache_ / "media") << [&] {
    std::string all;
    const auto job = find_render_job("video-render-sources");
    for (const auto& d : job->diagnostics) all += d.message + "\n";
    return all;
  }();
  EXPECT_GT(fs::file_size(graph.clips[0].resource), 1000u);
  const ClipFraming& f = *graph.clips[0].framing;
  // The served clip is 640x360, twice the sample's size each way, so x goes from 10 to 20, the
  // width from 100 to 200 and the height from 50 to 100.
  EXPECT_EQ(f.source_width, 640);
  EXPECT_EQ(f.crop_x, 20);
  EXPECT_EQ(f.crop_width, 200);
  EXPECT_EQ(f.crop_height, 100);
  EXPECT_EQ(notes("render-crop-scaled-for-full-cache").size(), 1u);
}

}  // namespace
}  // namespace nuvra::commands::video_editor
