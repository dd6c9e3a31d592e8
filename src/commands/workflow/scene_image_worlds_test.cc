// The scene image world bodies: the listing's project check and limit, and the acceptance's
// checks in their order, its cover rule and the hand-over to the scene asset store.
#include "commands/workflow/scene_image_worlds.h"

#include <string_view>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/companies_projects.h"
#include "domain/company/company_test_fixture.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace wfc = domain::workflow_capabilities;
namespace co = domain::company;

// Gives each test one company with two active projects: `project_`, which the tests act on, and
// `other_`, which supplies runs that must be filtered out or refused.
class SceneImageWorldsTest : public co::CompanyStoreTest {
 protected:
  void SetUp() override {
    // The base set-up goes first because `tenant_`, used for the company and both projects, is
    // inherited from it.
    CompanyStoreTest::SetUp();
    auto company = co::create_company({tenant_.tenant_id, "acme", "Acme", "", "active",
                                       tenant_.owner_user_id, tenant_.owner_user_id});
    ASSERT_TRUE(company) << company.error().text();
    company_ = *company;
    project_ = make_project("alpha");
    other_ = make_project("beta");
  }
  void TearDown() override {
    // The tests install lambdas that capture their own locals by reference, while the saver slot
    // outlives a test. Clearing it keeps a later test from calling into a dead stack frame, and
    // lets each one start with no saver.
    install_scene_spatial_saver(nullptr);
    CompanyStoreTest::TearDown();
  }
  std::string make_project(std::string slug) {
    co::NewProject p;
    p.tenant_id = tenant_.tenant_id;
    p.company_id = company_.id;
    p.workspace_root = (work_root() / slug).string();
    p.workspace_mode = "external";
    p.slug = slug;
    p.name = "Project " + slug;
    p.status = "active";
    p.created_by = p.updated_by = tenant_.owner_user_id;
    auto project = co::create_project(p);
    EXPECT_TRUE(project) << project.error().text();
    // A function that returns a value cannot use ASSERT, so a failed creation is recorded by the
    // EXPECT above and yields an empty id instead of dereferencing an error.
    return project ? project->id : "";
  }
  // A world generation run, moved to `status` with `output` when it is past running.
  std::string world_run(const std::string& id, const std::string& project, std::string status,
                        bj::value output, bj::value input = bj::object{{"title", "Harbour"}},
                        std::string provider = "velkora",
                        std::string capability = std::string(kSceneImageWorldCapability)) {
    auto db = storage::open_app_database();
    EXPECT_TRUE(db);
    auto created = wfc::create_capability_run(*db, {.id = id,
                                                    .capability_id = capability,
                                                    .provider_id = provider,
                                                    .project_id = project,
                                                    .input = std::move(input)});
    EXPECT_TRUE(created) << created.error().text();
    // The run is walked through the states one transition at a time. For "succeeded" it goes to
    // running here and to succeeded below; for "running" it stops after this step and `output` is
    // never stored.
    if (status != "queued") {
      EXPECT_TRUE(wfc::transition_capability_run(*db, {.run_id = id, .status = "running"}));
    }
    if (status != "queued" && status != "running") {
      auto moved =
          wfc::transition_capability_run(*db, {.run_id = id, .status = status, .output = output});
      EXPECT_TRUE(moved) << moved.error().text();
    }
    return id;
  }
  // The scene records as the store reads them; their files are the store's to check.
  static constexpr std::string_view kCandidate =
      R"({"kind":"spatial","id":"world","label":"World","coordinateFrame":"y_up_right_handed",)"
      R"("sceneUnit":"meters","scaleEvidence":"source_estimate",)"
      R"("visual":{"digest":"d","relativePath":"r.spz","format":"spz","bytes":1},)"
      R"("visualToScene":{"position":[0,0,0],"rotation":[0,0,0,1],"scale":[1,1,1]},)"
      R"("entry":{"position":[0,0,0],"target":[0,0,1]}})";
  static constexpr std::string_view kSource =
      R"({"providerId":"velkora","taskId":"t","worldId":"w","modelId":"m",)"
      R"("coordinateFrame":"f","metricScaleFactor":1,"groundPlaneOffset":0})";
  // An empty argument leaves its key out altogether, whereas the text "null" stores the key with a
  // JSON null. The cover tests rely on this difference.
  static bj::value output(std::string_view candidate, std::string_view cover,
                          std::string_view source) {
    bj::object out;
    if (!candidate.empty()) out["candidate"] = bj::parse(candidate);
    if (!cover.empty()) out["cover"] = bj::parse(cover);
    if (!source.empty()) out["sourceTask"] = bj::parse(source);
    return out;
  }
  // Passes every output check; its cover is present but null, so it also exercises the null branch
  // of the cover rule.
  static bj::value good_output() { return output(kCandidate, "null", kSource); }
  // Accepts `run` under `project_` and reduces the result to text. A success becomes "<ok>", so a
  // run accepted by mistake shows up as a plain mismatch in the comparison.
  std::string error_of(std::string_view run) {
    auto got = accept_scene_image_world(project_, run, bj::object{{"slot", 1}});
    return got ? "<ok>" : got.error().text();
  }

  co::Company company_;
  std::string project_;
  std::string other_;
};

TEST_F(SceneImageWorldsTest, TheListHoldsTheProjectsNewestWorldRuns) {
  // Creates w100 to w129, six more than the limit of 24. The clock moves 5 ms after each one, so
  // that their creation times differ and newest first is a definite order.
  for (int i = 0; i < 30; ++i) {
    world_run("w" + std::to_string(100 + i), project_, "succeeded", good_output());
    advance(std::chrono::milliseconds(5));
  }
  // This run and the next are created after w129, so if the project or capability filter let
  // either through, it would take a place at the front of the list.
  world_run("elsewhere", other_, "succeeded", good_output());
  world_run("image", project_, "succeeded", good_output(), bj::object{}, "velkora",
            "image.generate");
  auto listed = list_scene_image_worlds(project_);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 24u);
  // Newest first, the 24 kept runs go from w129 down to w106, since 129 - 24 + 1 = 106; w100 to
  // w105 fall off the end.
  EXPECT_EQ(listed->front().id, "w129");
  EXPECT_EQ(listed->back().id, "w106");
  EXPECT_EQ(list_scene_image_worlds("no-such-project").error().text(),
            "Project not found or archived");
}

TEST_F(SceneImageWorldsTest, AcceptanceChecksInOrderAndWritesNothingWhenRefused) {
  // The null output passed here is not stored, because the run stops at running; the status check
  // must answer before the output is looked at.
  world_run("running", project_, "running", {});
  // Sound in everything but its project, so only the ownership check can refuse it.
  world_run("theirs", other_, "succeeded", good_output());
  world_run("other-provider", project_, "succeeded", good_output(), bj::object{{"title", "x"}},
            "someone");
  world_run("no-candidate", project_, "succeeded", output("", "", kSource));
  // The number 3 is valid JSON but not an object, while the next run has an object with too few
  // fields. Both must be reported as invalid, not as unavailable.
  world_run("bad-candidate", project_, "succeeded", output("3", "", kSource));
  // The source is an empty object and the title is missing too, so this run has three faults.
  // Expecting the candidate message proves that the candidate is checked first.
  world_run("odd-candidate", project_, "succeeded", output(R"({"kind":"spatial"})", "", "{}"),
            bj::object{});
  world_run("bad-cover", project_, "succeeded", output(kCandidate, R"("x")", kSource));
  // Here the cover, source and title are all bad, and the cover must be the one named.
  world_run("odd-cover", project_, "succeeded", output(kCandidate, "{}", "{}"), bj::object{});
  // Leaves out the cover as well. The expected message is about the source, which shows that an
  // absent cover is accepted.
  world_run("no-source", project_, "succeeded", output(kCandidate, "", ""));
  // A source with only a task id is refused as invalid, and ahead of the missing title.
  world_run("odd-source", project_, "succeeded", output(kCandidate, "", R"({"taskId":"t"})"),
            bj::object{});
  world_run("no-title", project_, "succeeded", good_output(), bj::object{});
  int saves = 0;
  // Would accept anything and counts its calls, so a zero count shows that each refusal came
  // before the saver was reached.
  install_scene_spatial_saver([&](storage::Connection&, const SceneSpatialSave&) {
    ++saves;
    return Result<bj::value>(bj::value(bj::object{{"saved", true}}));
  });
  // Pairs each run id with its message. "missing" is never created, so it stands for an unknown
  // id.
  const std::pair<const char*, const char*> cases[] = {
      {"missing", "Scene generation not found"},
      {"theirs", "Scene generation does not belong to this project"},
      {"other-provider", "Scene generation does not belong to this project"},
      {"running", "Scene generation is not ready for acceptance"},
      {"no-candidate", "Scene candidate unavailable"},
      {"bad-candidate", "Scene candidate invalid"},
      {"odd-candidate", "Scene candidate invalid"},
      {"bad-cover", "Scene cover invalid"},
      {"odd-cover", "Scene cover invalid"},
      {"no-source", "Scene source unavailable"},
      {"odd-source", "Scene source invalid"},
      {"no-title", "Scene title unavailable"},
  };
  for (const auto& [run, error] : cases) EXPECT_EQ(error_of(run), error) << run;
  EXPECT_EQ(saves, 0);

  // The helper can still create and finish a run in this mode, so the refusal below comes from the
  // acceptance path and not from the run writes. The run itself is good, which leaves the mode as
  // the only reason to refuse.
  set_read_only(true);
  world_run("ready", project_, "succeeded", good_output());
  EXPECT_EQ(error_of("ready"), "当前处于只读模式，已阻止写操作: scene_asset.write");
  EXPECT_EQ(saves, 0);
}

TEST_F(SceneImageWorldsTest, AnAcceptedRunIsHandedToTheStoreWithoutANullCover) {
  world_run("ready", project_, "succeeded", good_output());
  // The run passes every check and stops only for want of a saver. The same run is accepted
  // further down, so a refusal here does not use it up.
  EXPECT_EQ(error_of("ready"), "Scene asset store is unavailable");
  // The save is passed by reference and ends with the call, so the lambda keeps a copy to inspect
  // afterwards.
  std::optional<SceneSpatialSave> seen;
  install_scene_spatial_saver([&](storage::Connection&, const SceneSpatialSave& save) {
    seen = save;
    return Result<bj::value>(bj::value("asset"));
  });
  auto accepted = accept_scene_image_world(project_, "ready", bj::object{{"slot", 1}});
  ASSERT_TRUE(accepted) << accepted.error().text();
  // The saver's own return value comes back to the caller unchanged.
  EXPECT_EQ(*accepted, "asset");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->title, "Harbour");
  EXPECT_EQ(seen->run_id, "ready");
  EXPECT_EQ(seen->project_id, project_);
  // The stored cover is JSON null, and the saver must see no cover at all, not an optional holding
  // null.
  EXPECT_FALSE(seen->cover);
  EXPECT_EQ(seen->candidate, bj::parse(kCandidate));
  EXPECT_EQ(seen->entry, bj::parse(R"({"slot":1})"));
}

}  // namespace
}  // namespace nuvra::commands::workflow
