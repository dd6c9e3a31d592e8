// The media ingest command through the desktop's outside test channel with the real ffmpeg and
// ffprobe: a clip ingested into its project's cache with the whole result record answered and
// the same record written as "manifest.json", reused without force, and the refusals.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/video_editor/render_test_media.h"
#include "domain/company/company_service.h"
#include "storage/atomic_file.h"
#include "testing/desktop_channel_fixture.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class IngestChannelTest : public nuvra::testing::DesktopChannelTest {
 protected:
  IngestChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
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

  const bj::object input{{"projectId", *project},   {"path", clip.string()},
                         {"generateProxy", false},  {"generateFilmstrip", false},
                         {"posterTimeSeconds", 0.5}, {"assetId", "asset-1"}};
  const bj::value result = ok("video_editor_ingest_local_media", bj::object{{"input", input}});
  ASSERT_TRUE(result.is_object()) << result;
  const bj::object& r = result.as_object();
  // Every key of the result, the index present; an answer keeps its keys in ascending order.
  std::vector<std::string> keys;
  for (const auto& entry : r) keys.emplace_back(entry.key());
  std::vector<std::string> expected{
                      "schemaVersion", "sourcePath", "source", "resolvedMedia", "cacheKey",
                      "cacheDir", "manifestPath", "posterPath", "posterTimeSeconds", "proxy",
                      "renderAudioPath", "filmstrip", "waveform", "transcript", "shotBoundaries",
                      "sceneTags", "visualAnalysis", "sourceIntelligence", "formatName",
                      "durationSeconds", "sizeBytes", "videoStreams", "audioStreams", "width",
                      "height", "codecVideo", "codecAudio", "streams", "diagnostics",
                      "generatedAt"};
  std::sort(expected.begin(), expected.end());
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
  EXPECT_EQ(transcript.at("source"), bj::value("subtitle-sidecar:" + (temp_path() / "media" / "clip.vtt").string()));
  EXPECT_EQ(transcript.at("segments"),
            bj::parse(R"([{"index":1,"startMs":100,"endMs":900,"text":"Hi"}])"));
  EXPECT_EQ(transcript.at("generatedAt"), r.at("generatedAt"));
  EXPECT_EQ(r.at("shotBoundaries").as_array().size(), 1u);
  EXPECT_EQ(r.at("shotBoundaries").at(0).at("source"), "duration-window");
  EXPECT_EQ(r.at("sourceIntelligence").at("assetId"), "asset-1");
  EXPECT_EQ(r.at("diagnostics"), bj::array{});
  const std::string manifest = storage::read_file_if_exists(std::string(r.at("manifestPath").as_string()))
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
  EXPECT_EQ(cached.at("diagnostics"), bj::array{"video ingest restored from governed encrypted cache"});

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

}  // namespace
}  // namespace nuvra
