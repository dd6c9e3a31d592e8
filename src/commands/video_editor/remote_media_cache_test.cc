// Web media downloaded once into a cache and kept in a project folder under its address's key,
// and the analysis sample beside it: the real yt-dlp against a loopback site, and a stand-in
// yt-dlp for its other outcomes.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "commands/video_editor/remote_media_cache.h"
#include "commands/video_editor/render_sources.h"
#include "commands/video_editor/render_test_media.h"
#include "testing/file_site.h"
#include "testing/test_environment.h"
#include "utils/hash.h"

namespace nuvra::commands::video_editor {
namespace {

namespace fs = std::filesystem;

// Checks the downloads from end to end through their public functions, in a temporary cache and
// project folder. Two sources feed them: the real yt-dlp against a local site that counts its
// requests, and a shell script in its place that plays out one chosen outcome. Whether something
// was fetched again is judged by comparing request or run counts before and after a call. A test
// picks its source first, by serving the clip or installing the script, because both set the
// variable that decides which yt-dlp runs.
class RemoteMediaDownloadTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    cache_ = temp_path() / "cache";
    project_ = temp_path() / "project" / "Artifacts" / "web";
  }
  // The body is shell code that finds the output template in $OUT. The run record lies at the same
  // path that runs() reads, and calling this again swaps the script for the next case.
  void fake_yt_dlp(const std::string& body) {
    testing::write_fake_yt_dlp(temp_path() / "bin" / "yt-dlp", temp_path() / "runs", body);
    env_.set("NUVRA_VIDEO_YT_DLP", (temp_path() / "bin" / "yt-dlp").string());
  }
  int runs() const { return testing::fake_yt_dlp_runs(temp_path() / "runs"); }
  // A loopback site serving "clip.mp4", fetched by the real yt-dlp.
  void serve_clip() {
    const fs::path site_dir = temp_path() / "site";
    fs::create_directories(site_dir);
    // A failed assertion leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    ASSERT_TRUE(testing::make_clip(site_dir / "clip.mp4", "red", 1.0, 160, 120));
    site_.emplace(site_dir);
    // Without the variable, the lookup has to find the installed yt-dlp instead of a script.
    env_.unset("NUVRA_VIDEO_YT_DLP");
  }
  // Needs serve_clip() first, as the port comes from the running site.
  std::string address(std::string_view file) const {
    return "http://127.0.0.1:" + std::to_string(site_->port()) + "/" + std::string(file);
  }
  nuvra::testing::ScopedEnv env_;
  fs::path cache_, project_;
  std::optional<nuvra::testing::FileSite> site_;
};

TEST_F(RemoteMediaDownloadTest, KeysIgnoreSurroundingBlanks) {
  EXPECT_EQ(remote_media_key("  https://x/v "), remote_media_key("https://x/v"));
  // Pins the exact form of the key, since files already kept in projects are found by it.
  EXPECT_EQ(remote_media_key("https://x/v"), sha256_hex_of_bytes("https://x/v").substr(0, 24));
}

TEST_F(RemoteMediaDownloadTest, TheRealYtDlpDownloadsOnceAndTheProjectKeepsIt) {
  ASSERT_NO_FATAL_FAILURE(serve_clip());
  nuvra::testing::FileSite& site = *site_;
  const std::string url = address("clip.mp4");
  auto first = download_remote_media_to_cache(url, cache_, project_);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, project_ / (remote_media_key(url) + ".mp4"));
  // Guards against an empty or tiny file passing for the clip.
  EXPECT_GT(fs::file_size(*first), 1000u);
  EXPECT_FALSE(find_newest_media_file(cache_ / "media", {"mp4"}));  // moved out of the cache
  const int requests = site.requests();
  // The blanks around the address must not change the key. The unchanged request count then shows
  // that the answer came from the project folder without touching the site.
  auto second = download_remote_media_to_cache(" " + url + " ", cache_, project_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(site.requests(), requests);
}

TEST_F(RemoteMediaDownloadTest, AnAnalysisSampleIsFetchedOnceIntoSampleMedia) {
  ASSERT_NO_FATAL_FAILURE(serve_clip());
  nuvra::testing::FileSite& site = *site_;
  const std::string url = address("clip.mp4");
  auto sample = download_remote_analysis_sample(url, cache_);
  ASSERT_TRUE(sample) << sample.error().text();
  EXPECT_EQ(*sample, cache_ / "sample-media" / "source.mp4");
  // The sample must not land in the folder of the full download, where it would later be served as
  // one.
  EXPECT_FALSE(fs::exists(cache_ / "media"));
  const int requests = site.requests();
  EXPECT_EQ(download_remote_analysis_sample(url, cache_), *sample);
  EXPECT_EQ(site.requests(), requests);
  // Another folder is needed here: the first one already holds a sample, which would be returned
  // without asking the site for the missing file.
  auto gone = download_remote_analysis_sample(address("gone.mp4"), temp_path() / "other");
  ASSERT_FALSE(gone);
  // The site's status reaches the caller through yt-dlp's error output.
  EXPECT_NE(gone.error().text().find("404"), std::string::npos) << gone.error().text();
}

TEST_F(RemoteMediaDownloadTest, OutcomesOfTheDownload) {
  struct Case {
    const char* name;
    std::string script;
    std::string outcome;  // "video" or the error text's beginning
  };
  // The scripts replace the extension placeholder in the template, as yt-dlp would. They cover a
  // video written before a failing exit, sound without video, success without any file, and a
  // plain refusal whose surrounding blanks must be trimmed.
  const Case cases[] = {
      {"merged, then failed", "f=$(echo \"$OUT\" | sed 's/%(ext)s/mp4/'); echo v > \"$f\"; exit 1",
       "video"},
      {"audio only", "f=$(echo \"$OUT\" | sed 's/%(ext)s/m4a/'); echo a > \"$f\"",
       "remote_resolver_audio_only_no_video_stream: yt-dlp produced audio-only evidence"},
      {"nothing", "true", "yt-dlp completed but did not produce a cacheable media file"},
      {"refused", "echo ' ERROR: no such video ' >&2; exit 1", "ERROR: no such video"},
  };
  for (const auto& c : cases) {
    // A video left by the previous case would be served from the cache and the script would never
    // run.
    fs::remove_all(cache_);
    fake_yt_dlp(c.script);
    // Without a project folder the file stays in the cache, so its path there can be checked.
    auto got = download_remote_media_to_cache("https://example.invalid/v", cache_, std::nullopt);
    if (c.outcome == "video") {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, cache_ / "media" / "source.mp4") << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // A reverse search limited to position 0 tests for a prefix, so the text may go on after the
      // expected beginning.
      EXPECT_EQ(got.error().text().rfind(c.outcome, 0), 0u) << c.name << ": " << got.error().text();
    }
  }
  // A video already in the cache: no run, and the project keeps it.
  fs::remove_all(cache_);
  // This script would fail if it ran, so success already points to the cache.
  fake_yt_dlp("exit 9");
  fs::create_directories(cache_ / "media");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // download looks for it. Its webm extension must carry over to the project.
  std::ofstream(cache_ / "media" / "source.webm") << "video";
  // The cases above have already run scripts, so the count is compared with this value and not
  // with zero.
  const int before = runs();
  auto kept = download_remote_media_to_cache("https://example.invalid/w", cache_, project_);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(*kept, project_ / (remote_media_key("https://example.invalid/w") + ".webm"));
  EXPECT_EQ(runs(), before);
  EXPECT_FALSE(fs::exists(cache_ / "media" / "source.webm"));
}

// Captions come fresh from yt-dlp as WebVTT, in the language asked for; a caption left by an
// earlier run never passes for one, and each way of having none says why.
TEST_F(RemoteMediaDownloadTest, CaptionsAreFetchedFreshOrTheirAbsenceIsSaid) {
  const fs::path args = temp_path() / "args.txt";
  // Writes each argument on its own line, ahead of the case's own code, so it is recorded even
  // when that code exits at once. The file is overwritten on each run and holds the current case
  // only.
  const std::string record = "printf '%s\\n' \"$@\" > '" + args.string() + "'\n";
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> language;
    std::string file;   // the caption answered, in "<cache>/captions"
    std::string error;  // else the error
  } cases[] = {
      {"asked language", "printf 'WEBVTT\\n' > \"$(dirname \"$OUT\")/caption.fr.vtt\"", "fr",
       "caption.fr.vtt", ""},
      {"nothing written", "exit 0", std::nullopt, "", "no caption track was found"},
      {"nothing in the language", "exit 0", "de", "", "no caption track in de was found"},
      {"refused", "echo ' ERROR: HTTP Error 403 ' >&2; exit 1", std::nullopt, "",
       "ERROR: HTTP Error 403"},
      {"silent failure", "exit 2", std::nullopt, "", "yt-dlp failed"},
  };
  for (const auto& c : cases) {
    fake_yt_dlp(record + c.body);
    // An earlier run's caption in the folder.
    fs::create_directories(cache_ / "captions");
    // Were this file not removed, the cases that write nothing would find it and wrongly succeed.
    std::ofstream(cache_ / "captions" / "caption.en.vtt") << "WEBVTT\n";
    auto got = download_remote_captions("https://example.test/talk", cache_, c.language);
    // Checked before the outcome, so it covers failed runs as well as successful ones.
    EXPECT_FALSE(fs::exists(cache_ / "captions" / "caption.en.vtt")) << c.name;
    if (c.file.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, cache_ / "captions" / c.file);
    }
    std::ifstream in(args);
    const std::string sent{std::istreambuf_iterator<char>(in), {}};
    // The line breaks on both sides make this match a whole argument and not part of a longer one.
    EXPECT_NE(sent.find("\n--skip-download\n"), std::string::npos) << sent;
    // Checks the order too: the template, then the end of options, then the address as the last
    // argument.
    EXPECT_NE(sent.find("\n-o\n" + (cache_ / "captions" / "caption.%(ext)s").string() +
                        "\n--\nhttps://example.test/talk\n"),
              std::string::npos)
        << sent;
    // The language option must be absent when none was asked for, which leaves the choice to
    // yt-dlp.
    EXPECT_EQ(sent.find("--sub-langs") != std::string::npos, c.language.has_value()) << sent;
    if (c.language) {
      EXPECT_NE(sent.find("\n--sub-langs\n" + *c.language + "\n"), std::string::npos) << sent;
    }
  }
  // A configured path that does not exist must give the "not installed" error, even on a machine
  // where a real yt-dlp is present.
  env_.set("NUVRA_VIDEO_YT_DLP", (temp_path() / "no-such-yt-dlp").string());
  auto missing = download_remote_captions("https://example.test/talk", cache_, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "yt-dlp is not installed or NUVRA_VIDEO_YT_DLP is not configured");
}

}  // namespace
}  // namespace nuvra::commands::video_editor
