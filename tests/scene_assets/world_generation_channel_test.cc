// Generating a world from a project picture through the desktop's outside test channel: the
// submission's refusals in their order before any run exists (ending at the sign-in, which no
// account here has), and the poll's refusals and unchanged answers for runs of other projects,
// finished runs and runs whose submission outcome is unknown.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "domain/design_boards/previs_asset_store.h"
#include "domain/design_boards/previs_test_files.h"
#include "storage/app_database.h"
#include "testing/desktop_channel_fixture.h"
#include "utils/hash.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace db = domain::design_boards;
using namespace domain::design_boards::testing;

class WorldGenerationChannelTest : public testing::DesktopChannelTest {
 protected:
  WorldGenerationChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto project = domain::company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    auto dir = domain::company::project_workspace_dir(*c, project_);
    ASSERT_TRUE(dir) << dir.error().text();
    // A background picture of the project's previs assets.
    const std::string png = png_of_size(16, 8);
    const std::string digest = sha256_hex_bytes(png);
    picture_ = bj::object{{"digest", digest},
                          {"relativePath", "Design/Previs/Assets/" + digest + ".png"},
                          {"kind", "background"}};
    db::PrevisAssetRef ref{digest, "Design/Previs/Assets/" + digest + ".png", "background"};
    ASSERT_TRUE(db::store_verified_previs_asset(*dir, ref, png));
  }

  bj::object submit_args(std::string title, std::optional<std::string> prompt = std::nullopt,
                         std::string kind = "background") const {
    bj::object image = picture_;
    image["kind"] = kind;
    bj::object args{{"projectId", project_}, {"inputImage", image}, {"title", std::move(title)}};
    if (prompt) args["prompt"] = *prompt;
    return args;
  }
  std::string create_run(bj::object fields) {
    fields.emplace("capabilityId", "scene.image_to_world");
    auto run = ok("capability_run_create", bj::object{{"input", std::move(fields)}});
    return run.is_object() ? std::string(run.at("id").as_string()) : std::string();
  }

  std::string project_;
  bj::object picture_;
};

TEST_F(WorldGenerationChannelTest, SubmissionRefusalsComeInOrderBeforeAnyRun) {
  start_desktop();
  if (HasFatalFailure()) return;
  struct Case {
    const char* what;
    bj::object args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"blank title", submit_args("   "), "Scene title must be 1..256 characters"},
      {"257 characters", submit_args(std::string(257, 't')),
       "Scene title must be 1..256 characters"},
      {"2001 with trailing spaces", submit_args("Hall", std::string(1999, 'g') + "  "),
       "Scene guidance exceeds 2000 characters"},
      {"a model", submit_args("Hall", std::nullopt, "model"), "Reference must be a project image"},
      // 256 characters of title and 2000 of guidance pass; without a signed-in account the
      // gateway is never reached.
      {"no account", submit_args(std::string(256, 't'), std::string(2000, 'g')),
       "Sign in to Nuvra before generating a 3D scene"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refused("submit_scene_image_world", c.args), c.error) << c.what;
  }
  bj::object missing_file = submit_args("Hall");
  missing_file["inputImage"].as_object()["digest"] = std::string(64, 'c');
  missing_file["inputImage"].as_object()["relativePath"] =
      "Design/Previs/Assets/" + std::string(64, 'c') + ".png";
  EXPECT_NE(refused("submit_scene_image_world", missing_file), "<ok>");
  EXPECT_EQ(refused("submit_scene_image_world",
                    bj::object{{"projectId", "nope"}, {"inputImage", picture_}, {"title", "Hall"}}),
            "Project not found or archived");
  EXPECT_EQ(ok("capability_run_list", bj::object{{"query", bj::object{}}}), bj::array());
}

TEST_F(WorldGenerationChannelTest, PollAnswersFinishedRunsUnchangedAndRefusesOthers) {
  start_desktop();
  if (HasFatalFailure()) return;
  EXPECT_EQ(refused("poll_scene_image_world",
                    bj::object{{"projectId", project_}, {"runId", "scene-none"}}),
            "Scene generation not found");
  const std::string foreign = create_run(bj::object{{"providerId", "other"},
                                                    {"projectId", project_},
                                                    {"status", "running"}});
  EXPECT_EQ(refused("poll_scene_image_world",
                    bj::object{{"projectId", project_}, {"runId", foreign}}),
            "Scene generation does not belong to this project");

  const std::string unknown = create_run(
      bj::object{{"providerId", "velkora"}, {"projectId", project_}, {"status", "running"}});
  ok("capability_run_transition",
     bj::object{{"input", bj::object{{"runId", unknown},
                                     {"status", "running"},
                                     {"outputJson", bj::object{{"stage", "submitting"}}}}}});
  EXPECT_EQ(refused("poll_scene_image_world",
                    bj::object{{"projectId", project_}, {"runId", unknown}}),
            "Scene submission outcome unknown; do not resubmit automatically");
  EXPECT_EQ(ok("capability_run_get", bj::object{{"runId", unknown}}).at("outputJson"),
            (bj::object{{"stage", "submitting"}}));

  const std::string done = create_run(
      bj::object{{"providerId", "velkora"}, {"projectId", project_}, {"status", "running"}});
  const bj::value failed = ok(
      "capability_run_transition",
      bj::object{{"input", bj::object{{"runId", done},
                                      {"status", "failed"},
                                      {"errorMessage", "World generation failed"},
                                      {"outputJson", bj::object{{"taskId", "t1"}}}}}});
  EXPECT_EQ(ok("poll_scene_image_world", bj::object{{"projectId", project_}, {"runId", done}}),
            failed);
}

}  // namespace
}  // namespace nuvra
