// Workflows whose delivery node hands a fixture live artifact or a media file to the project,
// run by head-less nuvra_desktop: the rows, their details and references, a refusal's text on
// the failed node, a second run on the same file, the rows after a kill and a restart, and a
// pending media artifact delivered from its media job once that is ready.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/sqlite.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/polling.h"
#include "wiring/app_migrations.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates the parent folders first, because an output stream does not make missing directories.
// The stream is a temporary, so it is flushed and closed when the statement ends, and the desktop
// can read the whole file as soon as this returns.
void put_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The fixture shared by both workflow tests. SetUp prepares the default company and project from
// this process while no desktop runs; each test then lays down its files, calls start_desktop
// itself and drives the program through ok(). project_ is set before the test body and is the
// project the deliveries go to.
class WorkflowDeliveryTest : public testing::DesktopChannelTest {
 protected:
  WorkflowDeliveryTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    // Comes before the company services below, which work on the app database and need its tables.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto tenant = domain::company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant);
    auto co = domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    ASSERT_TRUE(co);
    auto project =
        domain::company::ensure_default_project(tenant->tenant_id, co->id, tenant->owner_user_id);
    ASSERT_TRUE(project);
    project_ = project->id;
    // Lets go of this process's idle database connections before a test starts the desktop on the
    // same database.
    storage::close_idle_connections();
  }

  // A one-node workflow delivering what its literal inputs name.
  void create_workflow(const std::string& id, const bj::object& inputs) {
    bj::object input_map;
    // Each input is written as JSON text, so a string keeps its quotes inside the value: the id
    // la-1 is stored as four characters plus two quote marks. The pending test below writes the
    // same quoted form by hand.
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
    // Waits at most 600 rounds of 100 ms, about a minute besides the calls themselves. Null comes
    // back when the start gave no object or the run did not end, so callers check is_object()
    // before they index the detail.
    bj::value started =
        ok("workflow_run_start", bj::object{{"workflowId", workflow_id}, {"input", bj::object{}}});
    if (!started.is_object()) return nullptr;
    const std::string run_id(started.at("runId").as_string());
    for (int i = 0; i < 600; ++i) {
      bj::value detail = ok("workflow_run_get", bj::object{{"runId", run_id}});
      const auto& status = detail.at("run").at("status");
      // All three are end states, so a caller that expects success still has to compare the status
      // itself.
      if (status == "success" || status == "failed" || status == "partial_success") return detail;
      // Prompts the worker after a read that finds the run unfinished; a run that has already
      // ended is returned without another tick.
      ok("workflow_run_worker_tick", bj::object{});
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "run " << run_id << " did not end";
    return nullptr;
  }
  // The reference points into the caller's detail, which must outlive it. Index 0 is the delivery
  // node of the one-node workflows from create_workflow; in the two-node workflow further down the
  // delivery sits at index 1.
  static const bj::value& node_run(const bj::value& detail) { return detail.at("nodeRuns").at(0); }
  std::string scalar(std::string_view sql) { return storage::first_column_text(sql); }

  std::string project_;
};

// Four workflows run against one desktop, two of them refused, and a second desktop process then
// lists the deliverables. The live artifact workflow and the file workflow leave one row each,
// which is what the count after the restart rests on.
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
  // Copied out as a string, because the row is looked up by this id after the process that made it
  // has been killed.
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
  // primaryPreview is left out while a manifest path is given. The refusal names the absent input,
  // so the made-up path "x" is not what the message reports.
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
  // The killed process has been waited for, so its id no longer belongs to this test and must not
  // be signalled again; a new desktop is then started on the same data.
  pid_ = -1;
  start_desktop();
  bj::value listed = ok("opc_list_deliverables", bj::object{{"projectId", project_}});
  ASSERT_TRUE(listed.is_array());
  // Two rows from five runs: one from wf_live and one shared by both runs of wf_file. The two
  // refused runs stored nothing.
  ASSERT_EQ(listed.as_array().size(), 2u) << bj::serialize(listed);
  bool saw_live = false;
  for (const auto& d : listed.as_array()) {
    EXPECT_EQ(d.at("kind"), "workflow_artifact");
    EXPECT_EQ(d.at("sourceEvent"), "workflow.artifact.delivered");
    // The references are read by position, so their order matters as well as their content: the
    // artifact first, the run second.
    EXPECT_EQ(d.at("sourceRefs").at(0).at("sourceKind"), "artifact");
    EXPECT_EQ(d.at("sourceRefs").at(1).at("label"), "Workflow run");
    if (d.at("id").as_string() == live_id) {
      saw_live = true;
      EXPECT_EQ(d.at("title"), "Board");
      EXPECT_EQ(d.at("detailsJson").at("documentFormat"), "html_template_v1");
      EXPECT_EQ(d.at("detailsJson").at("workflowId"), "wf_live");
    }
  }
  // Without this check the title and details comparisons would be skipped unnoticed if no row
  // carried the id.
  EXPECT_TRUE(saw_live);
}

// A media artifact an upstream node listed while its job still ran is delivered from that job:
// the retried delivery is refused while the job runs and delivers the job's file once it is
// ready.
TEST_F(WorkflowDeliveryTest, APendingMediaArtifactIsDeliveredOnceItsJobIsReady) {
  namespace caps = domain::workflow_capabilities;
  const fs::path clip = temp_path() / "clip.mp4";
  put_file(clip, "0123456789");
  start_desktop();
  // Written out here because create_workflow makes one node only. The edge leads from gen to
  // deliver, so the delivery has an upstream step whose output can list artifacts.
  ok("workflow_create",
     bj::object{
         {"payload",
          bj::object{
              {"id", "wf_pending"},
              {"name", "wf_pending"},
              {"status", "active"},
              {"nodes",
               bj::array{bj::object{{"id", "gen"}, {"type", "trigger"}, {"name", "Generate"}},
                         bj::object{{"id", "deliver"},
                                    {"type", "delivery"},
                                    {"name", "Deliver"},
                                    {"capabilityId", "project.delivery.create"},
                                    {"inputMap", bj::object{{"artifactId", "\"m-1\""}}}}}},
              {"edges", bj::array{bj::object{
                            {"id", "e1"}, {"fromNodeId", "gen"}, {"toNodeId", "deliver"}}}}}}});
  bj::value source = run_to_end("wf_pending");
  ASSERT_TRUE(source.is_object());
  // The first run has to fail, as nothing lists m-1 yet. It leaves a failed delivery node to retry
  // and a run id to tie the job to.
  ASSERT_EQ(source.at("run").at("status"), "failed") << bj::serialize(source);
  const std::string run_id(source.at("run").at("id").as_string());

  // The upstream node listed the artifact while its job was still generating.
  auto db = storage::open_app_database();
  ASSERT_TRUE(db) << db.error().text();
  // Job, artifact and run have to name each other: artifact_id is the artifact's id, run_id is the
  // run in its provenance, and the artifact's mediaJobId is this job's id. The job goes in without
  // storage, which only the ready update brings.
  caps::MediaJobRecord job;
  job.id = "job-1";
  job.capability_id = "video.generate";
  job.kind = "video";
  job.status = "running";
  job.display_state = "generating";
  job.prompt = "a clip";
  job.run_id = run_id;
  job.project_id = project_;
  job.artifact_id = "m-1";
  ASSERT_TRUE(caps::insert_media_job(*db, job));
  const bj::value pending = bj::object{
      {"schemaVersion", 1},
      {"id", "m-1"},
      {"kind", "video"},
      {"capabilityId", "video.generate"},
      {"status", "pending"},
      {"displayState", "generating"},
      {"storage", nullptr},
      {"preview", bj::object{{"mode", "pending"}, {"mediaType", "video"}, {"title", "Clip"}}},
      {"provenance", bj::object{{"runId", run_id},
                                {"capabilityId", "video.generate"},
                                {"providerId", "p"},
                                {"bindingId", "b"},
                                {"executionTargetId", "t"},
                                {"projectId", project_}}},
      {"createdAt", "2026-01-01T00:00:00Z"},
      {"message", nullptr},
      {"metadata", bj::object{{"mediaJobId", "job-1"}}}};
  // json_set changes just the artifacts member of the gen step's stored output and keeps the rest.
  // The json() call around the bound text matters: without it SQLite would store the array as one
  // JSON string.
  auto listed = db->prepare(
      "UPDATE execution_steps SET output_json = json_set(output_json, '$.artifacts', json(?1)) "
      "WHERE run_id = ?2 AND step_key = 'gen'");
  ASSERT_TRUE(listed);
  ASSERT_TRUE(listed->bind_text(1, bj::serialize(bj::array{pending})));
  ASSERT_TRUE(listed->bind_text(2, run_id));
  ASSERT_TRUE(listed->run());

  struct Case {
    std::string name;
    std::string job_status;
    std::string run_status;
    std::string piece;  // of the delivery node's run
  };
  // The order counts. Both rows retry the same failed node of the same source run, and the second
  // moves the job to ready before it retries, so the refusal has to be seen first.
  const Case cases[] = {
      {"the job still runs", "running", "failed",
       "project_delivery_media_pending: 媒体任务仍在生成，请稍后重试交付"},
      {"the job is ready", "ready", "success", "\"status\":\"succeeded\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.job_status == "ready") {
      caps::MediaJobStateUpdate ready;
      ready.job_id = "job-1";
      ready.status = "ready";
      ready.display_state = "ready";
      ready.finished_at = "2026-01-01T00:01:00Z";
      // sizeBytes matches the ten digits written to the clip, and the path and type here are what
      // the stored deliverable's details are compared with at the end.
      ready.storage = bj::object{{"uri", "file://clip"},
                                 {"absolutePath", clip.string()},
                                 {"mimeType", "video/mp4"},
                                 {"sizeBytes", 10}};
      ready.preview = bj::object{{"mode", "file"},
                                 {"absolutePath", clip.string()},
                                 {"mediaType", "video"},
                                 {"title", "Clip"}};
      ASSERT_TRUE(caps::update_media_job_state(*db, std::nullopt, ready));
    }
    const bj::value retried =
        ok("workflow_run_retry_node", bj::object{{"runId", run_id}, {"nodeId", "deliver"}});
    // A retry answers with a run id, and that is the run polled below; run_id stays the source of
    // both retries.
    ASSERT_TRUE(retried.is_string()) << bj::serialize(retried);
    bj::value detail;
    // detail is filled by reference inside the polled lambda, so the checks after the wait see the
    // last answer read. This wait asks for no worker ticks.
    EXPECT_TRUE(testing::eventually([&] {
      detail = ok("workflow_run_get", bj::object{{"runId", retried}});
      const auto& status = detail.at("run").at("status");
      return status == "success" || status == "failed";
    }));
    EXPECT_EQ(detail.at("run").at("status"), bj::value(c.run_status)) << bj::serialize(detail);
    // Index 1 is the delivery node, after gen.
    EXPECT_NE(bj::serialize(detail.at("nodeRuns").at(1)).find(c.piece), std::string::npos)
        << bj::serialize(detail.at("nodeRuns").at(1));
  }
  // One row after three delivery attempts: the first run and the refused retry left nothing
  // behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM deliverables"), "1");
  // The job's file, as the job's storage names it.
  EXPECT_EQ(scalar("SELECT details_json ->> '$.previewPath' || ' ' || (details_json ->> "
                   "'$.mimeType') FROM deliverables"),
            clip.string() + " video/mp4");
}

}  // namespace
}  // namespace nuvra
