// Workflows whose delivery node hands a fixture live artifact or a media file to the project,
// run by head-less nuvra_desktop: the rows, their details and references, a refusal's text on
// the failed node, a second run on the same file, and the rows after a kill and a restart.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "testing/desktop_channel_fixture.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class WorkflowDeliveryTest : public testing::DesktopChannelTest {
 protected:
  WorkflowDeliveryTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto tenant = domain::company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant);
    auto co = domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    ASSERT_TRUE(co);
    auto project =
        domain::company::ensure_default_project(tenant->tenant_id, co->id, tenant->owner_user_id);
    ASSERT_TRUE(project);
    project_ = project->id;
    storage::close_idle_connections();
  }

  // A one-node workflow delivering what its literal inputs name.
  void create_workflow(const std::string& id, const bj::object& inputs) {
    bj::object input_map;
    for (const auto& [k, v] : inputs) input_map[k] = bj::serialize(v);
    ok("workflow_create",
       bj::object{{"payload", bj::object{{"id", id},
                                         {"name", id},
                                         {"status", "active"},
                                         {"nodes", bj::array{bj::object{
                                                       {"id", "deliver"},
                                                       {"type", "delivery"},
                                                       {"name", "Deliver"},
                                                       {"capabilityId", "project.delivery.create"},
                                                       {"inputMap", input_map}}}}}}});
  }
  // Starts a run and waits for it to end; its detail.
  bj::value run_to_end(const std::string& workflow_id) {
    bj::value started =
        ok("workflow_run_start", bj::object{{"workflowId", workflow_id}, {"input", bj::object{}}});
    if (!started.is_object()) return nullptr;
    const std::string run_id(started.at("runId").as_string());
    for (int i = 0; i < 600; ++i) {
      bj::value detail = ok("workflow_run_get", bj::object{{"runId", run_id}});
      const auto& status = detail.at("run").at("status");
      if (status == "success" || status == "failed" || status == "partial_success") return detail;
      ok("workflow_run_worker_tick", bj::object{});
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "run " << run_id << " did not end";
    return nullptr;
  }
  static const bj::value& node_run(const bj::value& detail) { return detail.at("nodeRuns").at(0); }
  std::string scalar(std::string_view sql) { return storage::first_column_text(sql); }

  std::string project_;
};

TEST_F(WorkflowDeliveryTest, LiveArtifactAndMediaDeliveriesSurviveARestart) {
  const fs::path folder = temp_path() / "board";
  put_file(folder / "manifest.json",
           R"({"artifactId":"la-1","document":{"format":"html_template_v1"}})");
  put_file(folder / "preview.html", "<p>board</p>");
  const fs::path clip = temp_path() / "clip.mp4";
  put_file(clip, "0123456789");
  start_desktop();

  create_workflow("wf_live", {{"artifactId", "la-1"},
                              {"projectId", project_},
                              {"manifestPath", (folder / "manifest.json").string()},
                              {"primaryPreview", "single_html"},
                              {"title", "Board"}});
  bj::value live = run_to_end("wf_live");
  ASSERT_TRUE(live.is_object());
  ASSERT_EQ(live.at("run").at("status"), "success") << bj::serialize(live);
  const bj::value& out = node_run(live).at("output");
  EXPECT_EQ(out.at("status"), "succeeded");
  EXPECT_EQ(out.at("capabilityId").as_string().size() > 0, true);
  const std::string live_id(out.at("deliverableId").as_string());

  // A media file is delivered from the run's artifacts: here none lists it, so the node
  // fails with the check's text and nothing is stored.
  create_workflow("wf_media", {{"artifactId", "m-1"}, {"projectId", project_}});
  bj::value media = run_to_end("wf_media");
  ASSERT_TRUE(media.is_object());
  EXPECT_EQ(media.at("run").at("status"), "failed");
  EXPECT_NE(bj::serialize(node_run(media)).find("project_delivery_artifact_not_in_run"),
            std::string::npos)
      << bj::serialize(node_run(media));

  // A refused target.
  create_workflow("wf_bad",
                  {{"artifactId", "la-1"}, {"projectId", project_}, {"manifestPath", "x"}});
  bj::value bad = run_to_end("wf_bad");
  ASSERT_TRUE(bad.is_object());
  EXPECT_NE(bj::serialize(node_run(bad)).find("project.delivery.create requires primaryPreview"),
            std::string::npos);

  // The same live artifact with its source file, twice: the second run reuses the first row.
  create_workflow("wf_file", {{"artifactId", "la-1"},
                              {"projectId", project_},
                              {"manifestPath", (folder / "manifest.json").string()},
                              {"primaryPreview", "single_html"},
                              {"artifactPath", clip.string()}});
  bj::value first = run_to_end("wf_file");
  bj::value second = run_to_end("wf_file");
  ASSERT_TRUE(first.is_object() && second.is_object());
  ASSERT_EQ(second.at("run").at("status"), "success") << bj::serialize(second);
  EXPECT_EQ(node_run(second).at("output").at("reusedExisting"), true);
  EXPECT_EQ(node_run(second).at("output").at("deliverableId"),
            node_run(first).at("output").at("deliverableId"));

  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  pid_ = -1;
  start_desktop();
  bj::value listed = ok("opc_list_deliverables", bj::object{{"projectId", project_}});
  ASSERT_TRUE(listed.is_array());
  ASSERT_EQ(listed.as_array().size(), 2u) << bj::serialize(listed);
  bool saw_live = false;
  for (const auto& d : listed.as_array()) {
    EXPECT_EQ(d.at("kind"), "workflow_artifact");
    EXPECT_EQ(d.at("sourceEvent"), "workflow.artifact.delivered");
    EXPECT_EQ(d.at("sourceRefs").at(0).at("sourceKind"), "artifact");
    EXPECT_EQ(d.at("sourceRefs").at(1).at("label"), "Workflow run");
    if (d.at("id").as_string() == live_id) {
      saw_live = true;
      EXPECT_EQ(d.at("title"), "Board");
      EXPECT_EQ(d.at("detailsJson").at("documentFormat"), "html_template_v1");
      EXPECT_EQ(d.at("detailsJson").at("workflowId"), "wf_live");
    }
  }
  EXPECT_TRUE(saw_live);
}

}  // namespace
}  // namespace nuvra
