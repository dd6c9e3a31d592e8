// The image-to-world pieces: model choice from the defaults, task ids, world URLs and
// artifacts, staging into the spatial store, run transitions and the ownership check.
#include "commands/scene_assets/image_world_support.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/config/media_model_defaults.h"
#include "domain/company/writable_project.h"
#include "storage/app_database.h"
#include "testing/capture_images.h"
#include "wiring/default_project_test_fixture.h"

namespace nuvra::commands::scene_assets {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wc = domain::workflow_capabilities;

class ImageWorldTest : public wiring::DefaultProjectDbTest {
 protected:
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next read. Opening it truncates the file, so each call replaces the earlier defaults.
  void defaults(const std::string& json) {
    fs::create_directories(config::media_model_defaults_path().parent_path());
    std::ofstream(config::media_model_defaults_path()) << json;
  }
  // Creates a queued run with a fresh id. A failure is recorded with EXPECT because ASSERT cannot
  // be used in a function that returns a value; the caller then gets an empty id.
  std::string run(std::string project, std::string capability, std::string provider) {
    wc::CreateCapabilityRunInput in;
    in.id = new_scene_world_run_id();
    in.capability_id = std::move(capability);
    in.provider_id = std::move(provider);
    in.project_id = std::move(project);
    in.route_id = std::string(kImageWorldRoute);
    in.status = "queued";
    auto made = wc::create_capability_run(db_, in);
    EXPECT_TRUE(made) << made.error().text();
    return made ? made->id : "";
  }
};

TEST_F(ImageWorldTest, ModelChoiceFromTheDefaults) {
  // Runs before this test writes any defaults, so the built-in model is expected.
  EXPECT_EQ(resolve_image_to_world_model(), "marble-1.1");
  const std::pair<std::string, std::string> cases[] = {
      {R"({"scene.image_to_world":"velkora/marble-1.0-draft"})", "marble-1.0-draft"},
      {R"({"scene.image_to_world":"velkora/"})", ""},
      {R"({"scene.image_to_world":"other/marble-1.0"})", "marble-1.1"},
      {R"({"image.generate":"velkora/x"})", "marble-1.1"},
  };
  // The file is rewritten between calls on the same process, so the cases also show that each call
  // reads the defaults anew.
  for (const auto& [file, model] : cases) {
    defaults(file);
    EXPECT_EQ(resolve_image_to_world_model(), model) << file;
  }
}

TEST(ImageWorldPieces, TaskIdsUrlsAndArtifacts) {
  const std::string longest(100, 'a');
  EXPECT_EQ(*parse_scene_gateway_task_id(bj::object{{"id", longest}}), longest);
  EXPECT_EQ(*parse_scene_gateway_task_id(bj::object{{"id", "task_1-A"}}), "task_1-A");
  // The first three have a string id that breaks the length or character rule; the last three have
  // no string id at all, the array because it is not an object.
  const std::pair<bj::value, const char*> refused[] = {
      {bj::object{{"id", std::string(101, 'a')}}, "Scene gateway returned an invalid task id"},
      {bj::object{{"id", ""}}, "Scene gateway returned an invalid task id"},
      {bj::object{{"id", "a.b"}}, "Scene gateway returned an invalid task id"},
      {bj::object{{"id", 7}}, "Scene gateway omitted task id"},
      {bj::object{}, "Scene gateway omitted task id"},
      {bj::array{"id"}, "Scene gateway omitted task id"},
  };
  for (const auto& [response, text] : refused) {
    auto r = parse_scene_gateway_task_id(response);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), text);
  }
  // Pins that a trailing slash of the base is kept, which gives the double slash.
  EXPECT_EQ(scene_world_url("http://127.0.0.1:9/gw/", "w-1"),
            "http://127.0.0.1:9/gw//worldlabs/v1/worlds/w-1");
  // Two of the five entries survive, in their order: one has no key, one has a numeric key and one
  // is not an object.
  EXPECT_EQ(list_world_artifact_keys(bj::parse(
                R"({"artifacts":[{"key":"splat"},{"url":"x"},{"key":7},{"key":"mesh"},"x"]})")),
            (std::vector<std::string>{"splat", "mesh"}));
  // Artifacts that are no array, and a world that is no object, give an empty list and not an
  // error.
  EXPECT_TRUE(list_world_artifact_keys(bj::parse(R"({"artifacts":{}})")).empty());
  EXPECT_TRUE(list_world_artifact_keys(bj::value(3)).empty());
  auto client = build_scene_gateway_client();
  ASSERT_TRUE(client);
  // The request is only built and not sent, so nothing has to listen at this address.
  const auto request = client->request("GET", "http://127.0.0.1:1/x");
  EXPECT_EQ(request.timeout, std::chrono::milliseconds(90'000));
  EXPECT_EQ(request.pool, client->pool);
}

TEST_F(ImageWorldTest, StagedBytesLandInTheSpatialStore) {
  auto root = domain::company::project_workspace_dir(db_, project_);
  ASSERT_TRUE(root) << root.error().text();
  // A temporary folder of this test's own: other tests stage their files meanwhile.
  const fs::path tmp = temp_path() / "tmp";
  fs::create_directories(tmp);
  // On POSIX the standard library's temp_directory_path consults TMPDIR first and reports an error
  // if the folder does not exist, which is why the folder is created before this line.
  env_.set("TMPDIR", tmp.string());
  // Counts the names that begin with ".tmp", the prefix the staging gives its files; rfind with
  // position 0 matches only at the start.
  auto count_staged = [&tmp] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp)) {
      n += e.path().filename().string().rfind(".tmp", 0) == 0 ? 1 : 0;
    }
    return n;
  };
  const std::size_t before = count_staged();
  // These bytes are staged without trouble and refused only by the import, so the unchanged count
  // below shows that the staged file is removed on the failure path.
  auto bad = stage_and_import_spatial_resource(*root, "not a splat", "spz");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Unsupported SPZ encoding");
  EXPECT_EQ(count_staged(), before);
  const std::string png = nuvra::testing::png_bytes();
  // The success path: the stored file is found under the project root by its relative path, its
  // size equals the input, and again no staged file is left behind.
  auto cover = stage_and_import_spatial_resource(*root, png, "png");
  ASSERT_TRUE(cover) << cover.error().text();
  EXPECT_EQ(cover->format, "png");
  EXPECT_EQ(cover->bytes, png.size());
  EXPECT_TRUE(fs::exists(*root / cover->relative_path));
  EXPECT_EQ(count_staged(), before);
}

TEST_F(ImageWorldTest, RunsMoveAndBelongToTheirProject) {
  const std::string mine = run(project_, "scene.image_to_world", "velkora");
  // Moves the run out of "queued" first, so the ownership check below is made on a run that has
  // already changed its status.
  auto moved = record_scene_world_transition(db_, mine, "running",
                                             bj::value(bj::object{{"stage", "submitting"}}),
                                             std::nullopt);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->status, "running");
  EXPECT_EQ(moved->output, bj::value(bj::object{{"stage", "submitting"}}));
  auto owned = load_owned_scene_world_run(db_, project_, mine);
  ASSERT_TRUE(owned) << owned.error().text();
  EXPECT_EQ(owned->id, mine);
  EXPECT_EQ(owned->id.rfind("scene-", 0), 0u);

  // Each of these two runs differs from the accepted one in a single member, so each refusal below
  // can only come from the comparison of that member.
  const std::string other_capability = run(project_, "image.generate", "velkora");
  const std::string other_provider = run(project_, "scene.image_to_world", "elsewhere");
  // The first case asks for the accepted run under another project. The last uses an id that no
  // run has, and must give the "not found" text instead of the ownership one.
  const std::pair<std::pair<std::string, std::string>, const char*> refused[] = {
      {{"other-project", mine}, "Scene generation does not belong to this project"},
      {{project_, other_capability}, "Scene generation does not belong to this project"},
      {{project_, other_provider}, "Scene generation does not belong to this project"},
      {{project_, "scene-missing"}, "Scene generation not found"},
  };
  for (const auto& [args, text] : refused) {
    auto r = load_owned_scene_world_run(db_, args.first, args.second);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), text);
  }
}

}  // namespace
}  // namespace nuvra::commands::scene_assets
