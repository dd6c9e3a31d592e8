// video_editor_prepare_character_candidate on head-less nuvra_desktop: a reviewed video job of
// the project comes back as its candidate materials with the clip's frame rate, duration and
// size; clips, jobs and projects it cannot take answer their codes.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "storage_plane/data_dir.h"
#include "testing/desktop_channel_fixture.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wc = domain::workflow_capabilities;

class CharacterCandidateChannelTest : public testing::DesktopChannelTest {
 protected:
  CharacterCandidateChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // Copies into the project go through the registration platform, which Linux lacks.
    env_.set("NUVRA_STANDIN_REGISTRATION_PLATFORM", "1");
    auto project = domain::company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
  }
  // A clip of `seconds` at `rate` frames per second, 32x24.
  fs::path clip(const std::string& name, int seconds, int rate) {
    const fs::path path = storage_plane::data_dir() / "media" / name;
    fs::create_directories(path.parent_path());
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=blue:s=32x24:r=" +
        std::to_string(rate) + ":d=" + std::to_string(seconds) + " -pix_fmt yuv420p '" +
        path.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return path;
  }
  // A ready video job of the project whose character review accepted it.
  void insert_reviewed_job(const std::string& id, const fs::path& file, bool reviewed = true) {
    const bj::value usage{{"schemaVersion", 1}, {"setId", "set-1"}, {"revision", 2}};
    wc::MediaJobRecord job;
    job.id = id;
    job.kind = "video";
    job.capability_id = "video.generate";
    job.status = "ready";
    job.project_id = project_;
    job.artifact_id = "art-" + id;
    job.storage = bj::object{{"absolutePath", file.string()}};
    bj::object metadata{
        {"mediaRequest", {{"characterUsage", usage}, {"mediaAssets", bj::array()}}}};
    if (reviewed) {
      metadata["assetCuration"] = {{"characterReview",
                                    {{"decision", "consistent"},
                                     {"jobId", id},
                                     {"projectId", project_},
                                     {"artifactId", "art-" + id},
                                     {"characterUsage", usage}}}};
    }
    job.metadata = std::move(metadata);
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(wc::insert_media_job(*db, job));
  }
  bj::object args(const std::string& project, const std::string& job) {
    return bj::object{{"projectId", project}, {"jobId", job}, {"artifactId", "art-" + job}};
  }
  std::string project_;
};

TEST_F(CharacterCandidateChannelTest, AReviewedClipComesBackAnnotated) {
  insert_reviewed_job("short", clip("short.mp4", 2, 25));
  start_desktop();
  const bj::value candidate =
      ok("video_editor_prepare_character_candidate", args("  " + project_ + " ", "short"));
  ASSERT_TRUE(candidate.is_object()) << bj::serialize(candidate);
  const bj::object& first = candidate.at("assets").at(0).as_object();
  EXPECT_EQ(first.at("id"), "accepted:short");
  EXPECT_EQ(first.at("fps"), 25.0);
  EXPECT_EQ(first.at("durationMs"), 2000);
  EXPECT_EQ(first.at("width"), 32);
  EXPECT_EQ(first.at("height"), 24);
  // The clip probed is the project's own copy, not the job's file.
  const std::string uri(first.at("uri").as_string());
  EXPECT_NE(uri.find("Artifacts/character-candidates/short/"), std::string::npos) << uri;
  EXPECT_TRUE(fs::exists(uri));
  // Only the first asset is annotated.
  EXPECT_FALSE(candidate.at("assets").at(1).as_object().contains("fps"));
}

TEST_F(CharacterCandidateChannelTest, RefusalsAnswerTheirCodes) {
  insert_reviewed_job("long", clip("long.mp4", 61, 2));
  insert_reviewed_job("unreviewed", clip("plain.mp4", 1, 10), false);
  start_desktop();
  struct Case {
    bj::object args;
    std::string text;
  } cases[] = {
      {args("  ", "long"), "项目 ID 不能为空"},
      {args(project_, "missing"), "character_candidate_missing"},
      {args(project_, "unreviewed"), "character_candidate_review_required"},
      {args(project_, "long"), "character_candidate_format_unsupported"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused("video_editor_prepare_character_candidate", c.args), c.text)
        << bj::serialize(c.args);
  }
  EXPECT_EQ(refused("video_editor_prepare_character_candidate",
                    bj::object{{"projectId", project_}, {"jobId", "long"}}),
            "invalid args `artifactId` for command `video_editor_prepare_character_candidate`: "
            "command video_editor_prepare_character_candidate missing required key artifactId");
}

}  // namespace
}  // namespace nuvra
