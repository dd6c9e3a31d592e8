// The bridge's vocabulary and order of checks, in process.
#include "aux_bins/tavrel/command_bridge.h"

#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "aux_bins/tavrel/bridge_guards.h"
#include "aux_bins/tavrel/bridge_table.h"
#include "domain/company/builtin_template_catalog.h"
#include "domain/company/company_service.h"
#include "domain/company/writable_project.h"
#include "domain/image_materials/material_set_store.h"
#include "domain/workflow_capabilities/media_jobs.h"
#include "invoke/command_table.h"
#include "platform/override.h"
#include "storage/app_database.h"
#include "testing/capture_images.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"
#include "wiring/program_wiring.h"

namespace nuvra::tavrel {
namespace {

// Joins the run names, the refused families and the names with no arm, in that order, and keeps
// duplicates so that VocabularyShape can detect them. begin() and end() come from separate calls,
// so each accessor must hand back the same sequence both times. The views point at the tables' own
// text and copy nothing.
std::vector<std::string_view> all_names() {
  std::vector<std::string_view> names(bridge_run_commands().begin(), bridge_run_commands().end());
  for (const BridgeFamily& family : bridge_refused_families()) {
    names.insert(names.end(), family.commands.begin(), family.commands.end());
  }
  names.insert(names.end(), bridge_no_arm_commands().begin(), bridge_no_arm_commands().end());
  return names;
}

TEST(CommandBridgeTest, VocabularyShape) {
  EXPECT_EQ(bridge_run_commands().size(), 162u);
  EXPECT_EQ(bridge_no_arm_commands().size(), 6u);
  std::vector<std::size_t> sizes;
  for (const BridgeFamily& family : bridge_refused_families())
    sizes.push_back(family.commands.size());
  // The vectors are compared element by element, so moving a family fails here just as resizing
  // one does. A new command needs its group's number raised and the total below with it.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{23, 7, 13, 8, 2}));
  std::vector<std::string_view> names = all_names();
  // The groups add up to 162 + 6 + (23 + 7 + 13 + 8 + 2) = 221. The set drops repeats, so reaching
  // 221 also proves that no name is listed twice, within a group or across two of them.
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 221u);
}

TEST(CommandBridgeTest, EveryListedNamePassesAndNearMissesDoNot) {
  for (std::string_view name : all_names()) {
    EXPECT_TRUE(check_browser_read_allowlist(name)) << name;
    std::string upper(name);
    // Subtracting 32 turns an ASCII lowercase letter into its capital, so "list_media_jobs"
    // becomes "List_media_jobs". This counts on names being non-empty and starting with a
    // lowercase letter. The changed name must be refused, which pins the lookup as case-sensitive.
    upper[0] = static_cast<char>(upper[0] - 32);
    Status refused = check_browser_read_allowlist(upper);
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().text(),
        "tavrel/browser mode is read-only; command is not in the read-only allowlist: " + upper);
    // A trailing space is enough to miss the list: the name is matched as given, with no trimming
    // first.
    EXPECT_FALSE(check_browser_read_allowlist(std::string(name) + " "));
  }
  // Well-formed command names that are in none of the groups are refused too, as is the empty
  // name.
  EXPECT_FALSE(check_browser_read_allowlist("quick_entry_ask"));
  EXPECT_FALSE(check_browser_read_allowlist("operations_list_audit_events"));
  EXPECT_FALSE(check_browser_read_allowlist(""));
}

TEST(CommandBridgeTest, RefusedFamiliesAnswerBeforeArguments) {
  for (const BridgeFamily& family : bridge_refused_families()) {
    for (std::string_view name : family.commands) {
      // The arguments are the number 3, not an object, so reading a required argument would answer
      // "missing argument". Getting the family's refusal text instead shows that the refusal is
      // decided before the arguments are looked at.
      auto result = dispatch_api_command_wait(std::string(name), boost::json::value(3));
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error().text(), family.refusal) << name;
    }
  }
}

TEST(CommandBridgeTest, CommandsWithoutAnArmAreUnsupported) {
  for (std::string_view name : bridge_no_arm_commands()) {
    // These names pass check_browser_read_allowlist, as the test above shows, yet have nothing to
    // run. The error therefore has to be the "unsupported" one and not the allow-list's refusal,
    // which keeps the two causes apart for the caller.
    auto result = dispatch_api_command_wait(std::string(name), boost::json::object());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "unsupported tavrel command: " + std::string(name));
  }
}

TEST(CommandBridgeTest, ArgumentReaders) {
  // One member for each way of reading: "t" is good text, "n" is present but null, and "i" is
  // 4294967296, which is 2^32 and so one more than a 32-bit unsigned number can hold.
  boost::json::value args = boost::json::object{{"t", "x"}, {"n", nullptr}, {"i", 4294967296}};
  EXPECT_EQ(read_required_argument<std::string>(args, "t").value(), "x");
  EXPECT_EQ(read_required_argument<std::string>(args, "gone").error().text(),
            "missing argument: gone");
  // Arguments that are not an object have no members, so the reader reports the key as missing and
  // not as a wrong type.
  EXPECT_EQ(read_required_argument<std::string>(boost::json::value(5), "t").error().text(),
            "missing argument: t");
  // Null separates the two readers: a required argument finds the key and then fails to read null
  // as text, while the optional reader below takes the same null as no value.
  EXPECT_TRUE(read_required_argument<std::string>(args, "n").error().text().starts_with(
      "invalid argument n: "));
  EXPECT_EQ(read_optional_argument<std::uint32_t>(args, "n").value(), std::nullopt);
  EXPECT_EQ(read_optional_argument<std::uint32_t>(args, "gone").value(), std::nullopt);
  EXPECT_TRUE(read_optional_argument<std::uint32_t>(args, "i").error().text().starts_with(
      "invalid argument i: "));
  // 4294967295 is the largest 32-bit unsigned value and must read unchanged. With the failure at
  // 4294967296 above, this fixes the limit exactly, and shows that a number too large is an error
  // and is never wrapped to 0.
  boost::json::value max = boost::json::object{{"i", 4294967295u}};
  EXPECT_EQ(read_optional_argument<std::uint32_t>(max, "i").value(), 4294967295u);
}

// Adds nothing to TestEnvironment. Tests here register the app migrations themselves when their
// command needs the database, unlike BridgeGuardsTest, whose SetUp does it for each test.
class BridgeLedgerTest : public testing::TestEnvironment {};

TEST_F(BridgeLedgerTest, RunGetReadsFromAFreshDataDirectory) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto result = dispatch_api_command_wait("durable_execution_ledger_run_get",
                                          boost::json::object{{"runId", "missing"}});
  ASSERT_TRUE(result) << result.error().text();
  // A run id that does not exist is a success holding null, not an error, so a caller has to check
  // the value as well as the result.
  EXPECT_TRUE(result->is_null());
}

TEST_F(BridgeLedgerTest, ScheduledTaskListsReadTheStoreWithTheirArguments) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto tasks = dispatch_api_command_wait("scheduled_task_list", boost::json::object());
  ASSERT_TRUE(tasks) << tasks.error().text();
  EXPECT_EQ(*tasks, boost::json::array());
  // A null taskId reads as no filter, so the listing succeeds over an empty store. Naming a task
  // that does not exist is an error in the next call, not an empty list.
  auto runs = dispatch_api_command_wait("scheduled_task_run_list",
                                        boost::json::object{{"taskId", nullptr}, {"limit", 5}});
  ASSERT_TRUE(runs) << runs.error().text();
  EXPECT_EQ(*runs, boost::json::array());
  auto missing = dispatch_api_command_wait("scheduled_task_run_list",
                                           boost::json::object{{"taskId", "sched_x"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "计划任务不存在: sched_x");
  // A negative limit is stopped while the arguments are read, so the error carries the bridge's
  // prefix and the task store is never asked.
  auto bad =
      dispatch_api_command_wait("scheduled_task_run_list", boost::json::object{{"limit", -1}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("invalid argument limit: ")) << bad.error().text();
}

TEST_F(BridgeLedgerTest, MediaReadsListAndLoadJobs) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  namespace wc = domain::workflow_capabilities;
  {
    // The inner block ends this database handle before the bridge commands run and open the store
    // for themselves.
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    // 85 jobs are five more than the default listing returns, so the cap can be seen. Jobs 0 to 4
    // belong to run-1, and job-3 alone is "ready", which gives the filter and the ordering below
    // something to tell apart.
    for (int i = 0; i < 85; ++i) {
      wc::MediaJobRecord job;
      job.id = "job-" + std::to_string(i);
      job.capability_id = "image.generate";
      job.kind = "image";
      job.status = i == 3 ? "ready" : "pending";
      job.run_id = i < 5 ? std::optional<std::string>("run-1") : std::nullopt;
      ASSERT_TRUE(wc::insert_media_job(*db, job));
    }
  }
  auto all = dispatch_api_command_wait("list_media_jobs", boost::json::object());
  ASSERT_TRUE(all) << all.error().text();
  // With no query the listing stops at 80 of the 85 stored jobs. A caller who needs more cannot
  // take a bare call as the full list.
  EXPECT_EQ(all->as_array().size(), 80u);
  auto run = dispatch_api_command_wait(
      "list_media_jobs", boost::json::object{{"query", boost::json::object{{"runId", "run-1"}}}});
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_EQ(run->as_array().size(), 5u);
  // job-3 was inserted fourth and differs from the other run-1 jobs in its status, so finding it
  // first shows that ready jobs are listed ahead of pending ones.
  EXPECT_EQ(run->as_array()[0].at("id"), boost::json::value("job-3"));
  auto one = dispatch_api_command_wait(
      "list_media_jobs", boost::json::object{{"query", boost::json::object{{"limit", 0}}}});
  ASSERT_TRUE(one);
  // A limit of 0 is raised to 1: it means neither "no rows" nor "no limit".
  EXPECT_EQ(one->as_array().size(), 1u);
  auto job = dispatch_api_command_wait("get_media_job", boost::json::object{{"jobId", "job-7"}});
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(job->at("capabilityId"), boost::json::value("image.generate"));
  // An unknown job id answers null here, but get_media_job_recovery below fails with
  // "media_job_missing" for one. The two reads treat absence differently, and callers depend on
  // which one they use.
  auto none = dispatch_api_command_wait("get_media_job", boost::json::object{{"jobId", "nope"}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  auto missing = dispatch_api_command_wait("get_media_job", boost::json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "missing argument: jobId");
  auto recovery =
      dispatch_api_command_wait("get_media_job_recovery", boost::json::object{{"jobId", " nope"}});
  ASSERT_FALSE(recovery);
  EXPECT_EQ(recovery.error().text(), "media_job_missing");
  auto described =
      dispatch_api_command_wait("get_media_job_recovery", boost::json::object{{"jobId", "job-3"}});
  ASSERT_TRUE(described) << described.error().text();
  // Comparing the serialized text pins the field order as well as the values. Comparing two JSON
  // objects would not, since object equality ignores the order of keys. Adding or moving a field
  // of this record means changing this text.
  EXPECT_EQ(boost::json::serialize(*described),
            R"({"schemaVersion":1,"jobId":"job-3","artifactId":null,"projectId":null,)"
            R"("recordVersion":0,"primaryAction":null,"allowedActions":[],)"
            R"("reasonCodes":["media_recovery_artifact_identity_missing"],)"
            R"("localFileAvailable":false,"projectionRegistered":false,"outputSynced":false,)"
            R"("originalQueryAvailable":false,"regenerationAllowed":true})");
  auto bad = dispatch_api_command_wait("list_media_jobs", boost::json::object{{"query", 5}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("invalid argument query: ")) << bad.error().text();
}

// The material set reads run the desktop's bodies over the real store.
TEST_F(BridgeLedgerTest, MaterialSetRevisionsAreReadWithTheirChecks) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  // With no project requested, the resolver still supplies one. Its id is used both to save the
  // set and to read it back, so the two sides agree on the project.
  auto project = domain::company::resolve_request_project_id(std::nullopt);
  ASSERT_TRUE(project) << project.error().text();
  std::string set_id;
  {
    auto db = storage::open_app_database();
    ASSERT_TRUE(db);
    auto dir = domain::company::project_workspace_dir(*db, *project);
    ASSERT_TRUE(dir) << dir.error().text();
    const std::filesystem::path picture = dir->parent_path() / "front.png";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before save_image_material_revision has to read it. Binary mode keeps the picture's bytes
    // unchanged on platforms that translate line ends.
    std::ofstream(picture, std::ios::binary) << testing::png_bytes();
    domain::image_materials::MaterialSetDraft draft;
    draft.title = "Lamp";
    // The image is filled by position, so a field added or moved in that struct shifts these
    // values. Only the picture's path and the text "Front" are given; the other five are left
    // empty.
    draft.images.push_back({std::nullopt, picture.string(), "Front", std::nullopt, std::nullopt,
                            std::nullopt, std::nullopt});
    auto saved = domain::image_materials::save_image_material_revision(*db, *project, *dir, draft,
                                                                       std::nullopt);
    ASSERT_TRUE(saved) << saved.error().text();
    set_id = saved->set.id;
  }
  auto latest =
      dispatch_api_command_wait("get_latest_image_material_revision",
                                boost::json::object{{"projectId", *project}, {"setId", set_id}});
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(latest->at("title"), boost::json::value("Lamp"));
  EXPECT_EQ(latest->at("images").at(0).at("available"), boost::json::value(true));
  // One save made one revision, so asking for revision 2 passes the argument checks and fails in
  // the body, with the store's own message and not an "invalid argument" one.
  auto second = dispatch_api_command_wait(
      "get_image_material_revision",
      boost::json::object{{"projectId", *project}, {"setId", set_id}, {"revision", 2}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "Material revision not found in this project");
  // The library's two listings run through the bridge too.
  auto summaries = dispatch_api_command_wait("list_image_material_set_summaries",
                                             boost::json::object{{"projectId", *project}});
  ASSERT_TRUE(summaries) << summaries.error().text();
  EXPECT_EQ(summaries->at("items").at(0).at("title"), boost::json::value("Lamp"));
  // No projectId is passed here, yet the set shows up, although it was saved under the project the
  // resolver picked when none was requested.
  auto sets = dispatch_api_command_wait("list_image_material_sets", boost::json::object());
  ASSERT_TRUE(sets) << sets.error().text();
  EXPECT_EQ(sets->at("sets").at(0).at("id"), boost::json::value(set_id));
}

// The dashboard's and the inbox's reads run the desktop's own bodies through the bridge.
TEST_F(BridgeLedgerTest, DashboardAndInboxReadsRun) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  // The arguments are the number 3 on purpose: this command reads none, so even a value that is
  // not an object must not stop it.
  auto summary = dispatch_api_command_wait("get_dashboard_summary", boost::json::value(3));
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_TRUE(summary->as_object().contains("schemaVersion")) << *summary;
  auto health = dispatch_api_command_wait("get_dashboard_system_health", boost::json::object());
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_TRUE(health->is_object());
  auto inbox = dispatch_api_command_wait("inbox_list_tasks", boost::json::object());
  ASSERT_TRUE(inbox) << inbox.error().text();
  EXPECT_EQ(*inbox, boost::json::array());
}

// The two listed usage reads run the desktop's bodies over the operations audit log; a query
// that is not an object stops at the bridge.
TEST_F(BridgeLedgerTest, UsageOverviewAndRecordsRun) {
  // One event on one line, and each total below comes from it: level "error" makes failedCount 1,
  // and "tokens=40" inside the free text of detail makes totalEstimatedTokens 40. The date is far
  // in the past so that a listing of the current month cannot include it.
  testing::write_file(
      data_dir() / "observability" / "operations" / "audit-events.jsonl",
      R"({"id":"e1","source":"operations","level":"error","action":"operations.sync",)"
      R"("summary":"s","detail":"tokens=40","occurredAt":"2020-01-06T10:00:00+00:00"})"
      "\n");
  // A query that names a granularity but no dates still reaches the event of 2020. Leaving the
  // query out altogether is different, and narrows the listing to the current month.
  const boost::json::value all{{"query", boost::json::object{{"granularity", "week"}}}};
  auto overview = dispatch_api_command_wait("operations_get_usage_overview", all);
  ASSERT_TRUE(overview) << overview.error().text();
  EXPECT_EQ(overview->at("totalRequests"), 1);
  EXPECT_EQ(overview->at("failedCount"), 1);
  EXPECT_EQ(overview->at("totalEstimatedTokens"), 40);
  auto records = dispatch_api_command_wait("operations_list_usage_records", all);
  ASSERT_TRUE(records) << records.error().text();
  ASSERT_EQ(records->as_array().size(), 1u);
  // A usage record's id is the audit event's id with "usage:" in front, so e1 becomes usage:e1.
  EXPECT_EQ(records->at(0).at("id"), "usage:e1");
  // Without a query: this month to date, which the event of 2020 is not in.
  auto month = dispatch_api_command_wait("operations_list_usage_records", boost::json::object());
  ASSERT_TRUE(month) << month.error().text();
  EXPECT_EQ(*month, boost::json::array());
  EXPECT_EQ(dispatch_api_command_wait("operations_get_usage_overview",
                                      boost::json::object{{"query", "week"}})
                .error()
                .text(),
            "invalid argument query: expected an object");
}

// The company reads the bridge lists run the desktop's bodies: the triage switches read as
// their defaults, an empty store offers no triage candidates, the role work page refuses a blank project with the body's own text.
TEST_F(BridgeLedgerTest, CompanyReadsRunTheirBodies) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto settings =
      dispatch_api_command_wait("inbox_get_triage_automation_settings", boost::json::object());
  ASSERT_TRUE(settings) << settings.error().text();
  // The main switch is off by default while the switch for failed scheduled tasks is on, so a true
  // value in one of the finer switches does not mean that automation is running.
  EXPECT_EQ(settings->at("enabled"), false);
  EXPECT_EQ(settings->at("autoCreateScheduledTaskFailedHigh"), true);
  auto triage = dispatch_api_command_wait("inbox_list_triage_candidates",
                                          boost::json::object{{"input", boost::json::object{}}});
  ASSERT_TRUE(triage) << triage.error().text();
  EXPECT_EQ(*triage, boost::json::array());
  // The input may be left out for this command and then gives the same answer as an empty object.
  auto no_input = dispatch_api_command_wait("inbox_list_triage_candidates", boost::json::object());
  ASSERT_TRUE(no_input) << no_input.error().text();
  EXPECT_EQ(*no_input, boost::json::array());
  auto pack = dispatch_api_command_wait(
      "opc_template_pack_installation_get",
      boost::json::object{{"packId", "studio"}, {"locale", "zh-CN"}});
  ASSERT_TRUE(pack) << pack.error().text();
  EXPECT_EQ(pack->at("state"), "not_installed");
  EXPECT_EQ(pack->at("current"), false);
  auto work = dispatch_api_command_wait(
      "opc_project_role_work_list",
      boost::json::object{{"query", boost::json::object{{"projectId", " "}}}});
  ASSERT_FALSE(work);
  EXPECT_EQ(work.error().text(), "Project Role work query requires projectId");
  // A project id that is not blank gets past the check above and fails later, when the project is
  // read. rfind with position 0 can match only at the start, so this tests the prefix and leaves
  // the rest of the message open.
  auto unknown = dispatch_api_command_wait(
      "opc_project_role_work_list",
      boost::json::object{{"query", boost::json::object{{"projectId", "no-such-project"}}}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text().rfind("Failed to read project: ", 0), 0u);
}

// The video editor's runtime status runs its desktop body through the bridge: three engines
// in their fixed order.
TEST_F(BridgeLedgerTest, VideoRuntimeStatusRuns) {
  auto status = dispatch_api_command_wait("video_editor_get_runtime_status", boost::json::object());
  ASSERT_TRUE(status) << status.error().text();
  const auto& engines = status->at("engines").as_array();
  ASSERT_EQ(engines.size(), 3u);
  EXPECT_EQ(engines[0].at("engineId"), "nuvra.video.render-sidecar-export");
  EXPECT_EQ(engines[1].at("engineId"), "nuvra.video.scene-compat-preview");
  EXPECT_EQ(engines[2].at("engineId"), "nuvra.video.remote-resolver");
  EXPECT_EQ(status->at("schemaVersion"), 1);
}

TEST_F(BridgeLedgerTest, SkillListingAndHubStatusRun) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  auto skills = dispatch_api_command_wait("get_all_skills", boost::json::object());
  ASSERT_TRUE(skills) << skills.error().text();
  EXPECT_EQ(*skills, boost::json::array());
  auto hub = dispatch_api_command_wait("get_skillhub_status", boost::json::object());
  ASSERT_TRUE(hub) << hub.error().text();
  EXPECT_FALSE(hub->at("available").as_bool());
}

// The skill detail, template and MCP runtime reads the bridge lists run their bodies.
TEST_F(BridgeLedgerTest, SkillDetailTemplatesAndRuntimeRegistryReadsRun) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  // Asking for one skill that is not there is an error, whereas get_all_skills answers an empty
  // store with an empty array.
  auto missing =
      dispatch_api_command_wait("get_skill_detail", boost::json::object{{"skillId", "deck"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "技能不存在");
  auto templates = dispatch_api_command_wait("get_skill_templates", boost::json::object());
  ASSERT_TRUE(templates) << templates.error().text();
  EXPECT_EQ(templates->at(0).at("id"), "nuvra-video-shorts");
  auto report = dispatch_api_command_wait("get_skill_templates_sync_report", boost::json::object());
  ASSERT_TRUE(report) << report.error().text();
  // Null is the answer when there is no sync report yet, as in this new data folder; the templates
  // above are listed all the same.
  EXPECT_TRUE(report->is_null());
  auto status = dispatch_api_command_wait("get_skills_sync_status", boost::json::object());
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->at("enabledSkills"), 0);
  auto runtime =
      dispatch_api_command_wait("mcp_get_runtime_registry_status", boost::json::object());
  ASSERT_TRUE(runtime) << runtime.error().text();
  EXPECT_FALSE(runtime->at("exists").as_bool());
}

}  // namespace
}  // namespace nuvra::tavrel

namespace nuvra::tavrel {
namespace {

// The arguments are written as JSON text, which must parse: its value is taken without a check, so
// a typing mistake in a test shows up here and not as a bridge error.
Result<boost::json::value> call(const std::string& command, std::string_view args) {
  return dispatch_api_command_wait(command, json::parse(args).value());
}

// Turns either outcome into one string, so a table of cases can compare passes and refusals with a
// single EXPECT_EQ. The angle brackets keep the marker from being mistaken for a real error text.
std::string error_of(const Result<boost::json::value>& result) {
  return result ? std::string("<answered>") : result.error().text();
}

// Each test in a data folder of its own: the bodies these guards let through write their
// ledgers there, never into the profile's.
class BridgeGuardsTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    // The base SetUp has to run first, since it prepares the environment that the migrations and
    // the commands then use. A failed ASSERT in SetUp makes the test framework skip the test's
    // body.
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
};

TEST_F(BridgeGuardsTest, KnowledgeQueryNeedsIndexedKnowledgeOnly) {
  struct Case {
    std::string members;  // beside the query
    bool refused;
  };
  // Each text is spliced in after the query, so it starts with a comma. Blank text counts as not
  // given, and the backend is trimmed before it is compared. A list of references is refused once
  // one entry is not blank. For qdrant, an empty object already counts as given, while null does
  // not. Inline sources are allowed.
  const std::vector<Case> cases = {
      {R"()", false},
      {R"(,"backend":" nuvra_local ")", false},
      {R"(,"backend":"  ")", false},
      {R"(,"backend":"qdrant")", true},
      {R"(,"sourceKind":"web")", true},
      {R"(,"sourceKind":" ")", false},
      {R"(,"sourceQuery":"q")", true},
      {R"(,"sourceResourceRefs":[" ",""])", false},
      {R"(,"sourceResourceRefs":["", "ref"])", true},
      {R"(,"qdrant":{})", true},
      {R"(,"qdrant":null)", false},
      {R"(,"vectorStore":{"adapterId":"x"})", true},
      {R"(,"sources":[{"text":"inline"}])", false},
  };
  // What passes runs the desktop's own body over an empty knowledge base.
  for (const Case& c : cases) {
    auto result =
        call("knowledge_test_query", R"({"input":{"query":"cats")" + c.members + "}}");
    EXPECT_EQ(error_of(result), c.refused ? std::string(kKnowledgeQueryRefusal) : "<answered>")
        << c.members;
  }
  // The input is read as the whole record before the guard looks at it.
  EXPECT_EQ(error_of(call("knowledge_test_query", R"({"input":{"backend":"qdrant"}})")),
            "invalid argument input: missing field `query`");
  EXPECT_EQ(
      error_of(call("knowledge_test_query", R"({"input":{"query":"q","sources":[{"kind":1}]}})")),
      "invalid argument input: missing field `text`");
  // The guard is called directly because it rewrites the input as well as refusing it, and the
  // command's answer would not show that. The blank references and the byte limit are dropped, and
  // persistTestRun goes in as true and comes out false, so a query from the browser does not save
  // a test run.
  auto passed = guard_browser_knowledge_query(
      from_json_text<KnowledgeTestQueryInput>(
          R"({"query":"q","sourceResourceRefs":[" "],"maxSourceBytes":9,"persistTestRun":true})")
          .value());
  ASSERT_TRUE(passed);
  EXPECT_FALSE(passed->source_resource_refs);
  EXPECT_FALSE(passed->max_source_bytes);
  EXPECT_EQ(passed->persist_test_run, false);
  EXPECT_EQ(error_of(call("knowledge_test_query", "{}")), "missing argument: input");
}

TEST_F(BridgeGuardsTest, AcceptanceReportMayNotWriteAFile) {
  // This input lacks knowledgeBaseId too, yet the refusal is what comes back, so the output path
  // is checked before the body reads its own fields.
  EXPECT_EQ(error_of(call("knowledge_acceptance_report", R"({"input":{"outputPath":"/tmp/r"}})")),
            kAcceptanceReportRefusal);
  // A blank, absent or null path passes the guard. The error that follows is worded "invalid args
  // `input` for command", not the bridge's own "invalid argument input:", which shows that the
  // call got as far as the body's reading of its input.
  for (std::string_view input : {R"({"outputPath":"   "})", R"({})", R"({"outputPath":null})"}) {
    EXPECT_EQ(
        error_of(call("knowledge_acceptance_report", R"({"input":)" + std::string(input) + "}")),
        "invalid args `input` for command `knowledge_acceptance_report`: missing field "
        "`knowledgeBaseId`")
        << input;
  }
}

TEST_F(BridgeGuardsTest, CapabilityExecutionOnlyForTheWebReads) {
  // The capability id must match exactly: a trailing space or a capital letter is enough to be
  // refused. This is stricter than the knowledge guard, which trims the backend's name.
  for (std::string_view id : {"web.search ", "Web.search", "web.write", ""}) {
    EXPECT_EQ(error_of(call("connection_execute_capability",
                            R"({"input":{"capabilityId":")" + std::string(id) + R"("}})")),
              kCapabilityRefusal)
        << id;
  }
  // A web read runs the desktop's own body, which answers for itself (here: the built-in
  // headless lane, which has no page to read).
  const std::string ran =
      error_of(call("connection_execute_capability", R"({"input":{"capabilityId":"web.read"}})"));
  // The body is expected to fail here, so the test looks at who failed: the text must not be the
  // missing-arm error, and must name the headless lane.
  EXPECT_NE(ran, "unsupported tavrel command: connection_execute_capability");
  EXPECT_NE(ran.find("nuvra-headless"), std::string::npos) << ran;
  // The caller's own account of itself is not kept: "chat" becomes kTavrel and the run id r1 is
  // cleared. No attempt was sent, so its check only pins that none is made up.
  auto guarded = guard_browser_capability_execution(
      from_json_text<ExecuteConnectionCapabilityInput>(
          R"({"capabilityId":"web.read","invocationContext":{"caller":"chat","runId":"r1"}})")
          .value());
  ASSERT_TRUE(guarded);
  ASSERT_TRUE(guarded->invocation_context);
  const auto& context = guarded->invocation_context;
  EXPECT_EQ(context->caller, ConnectionActionCaller::kTavrel);
  EXPECT_FALSE(context->run_id);
  EXPECT_FALSE(context->attempt);
}

// Every listed command whose body the programs register runs that body: none of them may answer
// as unsupported, so a family added later gets its bridge arm with it.
TEST(CommandBridgeTest, EveryRegisteredBodyHasAnArm) {
  // The table is used just to learn which commands have a registered body. The registration result
  // is dropped because the lookup in the loop decides what is tested, and a name that is not found
  // is skipped.
  invoke::CommandTable table;
  (void)wiring::register_command_families(table);
  std::size_t registered = 0;
  for (const BridgeRunCommand& command : bridge_run_table()) {
    if (table.find(command.name) == nullptr) continue;
    ++registered;
    // Arguments that fail to read answer before any body; only "unsupported" means no arm.
    auto result = dispatch_api_command_wait(std::string(command.name), boost::json::value(7));
    if (!result) {
      EXPECT_NE(result.error().text(), "unsupported tavrel command: " + std::string(command.name));
    }
  }
  // Without this the test would pass even if no family had registered, since the loop would then
  // skip each command.
  EXPECT_GT(registered, 0u);
}

TEST(CommandBridgeTest, ListedMembersAreReadInOrderBeforeTheBody) {
  struct Case {
    std::string command;
    std::string args;
    std::string error_prefix;  // empty: the arguments read and the body ran
  } cases[] = {
      {"workflow_get_version", R"({"workflowId":"w","version":4294967296})",
       "invalid argument version: "},
      {"workflow_get_version", R"({"workflowId":"w","version":4294967295})", ""},
      {"workflow_get_version", R"({"version":1})", "missing argument: workflowId"},
      {"workflow_get_version", "[]", "missing argument: workflowId"},
      {"workflow_run_list", R"({"page":"x"})", "invalid argument page: "},
      {"workflow_run_list", R"({"page":null})", ""},
      {"workflow_template_registry_get", R"({"packageId":"p","version":3})",
       "invalid argument version: "},
  };
  invoke::CommandTable table;
  (void)wiring::register_command_families(table);
  // For the workflow version, 4294967296 is one past the 32-bit range and fails, while 4294967295
  // reads. An array has no members, so "[]" reports workflowId as missing. A null page counts as
  // absent, but text does not read as a page.
  for (const Case& c : cases) {
    if (table.find(c.command) == nullptr) continue;
    auto result = call(c.command, c.args);
    if (c.error_prefix.empty()) {
      if (!result) {
        // The body may still fail for reasons of its own, such as a workflow that does not exist.
        // What matters is that the error does not speak of an argument, which would mean that the
        // reading had stopped it.
        EXPECT_EQ(result.error().text().find("argument"), std::string::npos)
            << c.command << " " << c.args << ": " << result.error().text();
      }
    } else {
      ASSERT_FALSE(result) << c.command << " " << c.args;
      EXPECT_TRUE(result.error().text().starts_with(c.error_prefix))
          << c.command << " " << c.args << ": " << result.error().text();
    }
  }
}

TEST(CommandBridgeTest, ARegisteredReadAnswersItsBodysResult) {
  // Only success is asserted, so the test does not depend on how many workflows the store holds.
  auto listed = call("workflow_list", "{}");
  ASSERT_TRUE(listed) << listed.error().text();
}

// The template pack code's sources, as it will install them: one pack, one locale.
class OnePackTemplates : public domain::company::TemplateCatalogServices {
 public:
  // The folder is handed on as the source's root, and the catalog finds its template files there.
  // It has to exist with its files before a listing is asked for.
  explicit OnePackTemplates(std::filesystem::path root) : root_(std::move(root)) {}
  Result<std::vector<domain::company::TemplateSource>> list_template_sources() const override {
    return std::vector<domain::company::TemplateSource>{{"pack", "en", "en", "bundled-en", root_}};
  }
  // The record is built from the id alone with fixed values elsewhere, the date included, so the
  // listing can be compared as exact text. The keys are written in the order that the expected
  // text has them.
  Result<boost::json::object> build_template_record(
      std::string_view, std::string_view id, const domain::company::TemplateSource&,
      const domain::company::TemplateSource*) const override {
    return boost::json::object{{"id", id},          {"slug", id},
                               {"title", "Lead " + std::string(id)},
                               {"summary", ""},     {"category", nullptr},
                               {"sourceKind", "builtin_template"},
                               {"sourceRef", id},   {"sourceVersion", "bundled-en"},
                               {"status", "active"}, {"updatedAt", "2026-01-01T00:00:00Z"},
                               {"qualityWarnings", boost::json::array{}}, {"warningCount", 0}};
  }

 private:
  std::filesystem::path root_;
};

// The official template pack registry as the bridge reads it: the desktop's own cache files.
TEST_F(BridgeLedgerTest, TemplatePackRegistryReadsTheDesktopCache) {
  auto empty = dispatch_api_command_wait("opc_template_pack_registry_get", boost::json::object());
  ASSERT_TRUE(empty) << empty.error().text();
  // With no cache files the read still succeeds: both parts are null and stale is true, which
  // tells the caller that a fetch is due.
  EXPECT_EQ(*empty, (boost::json::value{{"registry", nullptr}, {"cacheMeta", nullptr},
                                        {"stale", true}}));
  const std::filesystem::path folder = data_dir() / "template-packs" / "registry";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "info.json")
      << R"({"version":1,"generatedAt":"g","registryVersion":"r1","packs":[]})";
  std::ofstream(folder / "info.meta.json")
      << R"({"sourceUrl":"https://example.com/info.json","fetchedAt":"not a time"})";
  auto cached = dispatch_api_command_wait("opc_template_pack_registry_get", boost::json::object());
  ASSERT_TRUE(cached) << cached.error().text();
  EXPECT_EQ(cached->at("registry").at("registryVersion"), "r1");
  EXPECT_EQ(cached->at("registry").at("source"), nullptr);
  EXPECT_EQ(cached->at("cacheMeta").at("etag"), nullptr);
  // "not a time" cannot be read as a date, and this counts as stale instead of failing the read.
  // The source command below returns the same text untouched, and gives null for the etag and
  // lastModified that the file does not have.
  EXPECT_EQ(cached->at("stale"), true);
  auto source =
      dispatch_api_command_wait("opc_template_pack_registry_source_get", boost::json::object());
  ASSERT_TRUE(source) << source.error().text();
  EXPECT_EQ(*source, (boost::json::value{{"url", "https://example.com/info.json"},
                                         {"fetchedAt", "not a time"},
                                         {"etag", nullptr},
                                         {"lastModified", nullptr}}));
  // Opening the file for writing empties it first, so it now holds a lone brace, which is not
  // valid JSON. A damaged meta file fails the whole registry read, even though info.json beside it
  // is still good; a missing one does not.
  std::ofstream(folder / "info.meta.json") << "{";
  auto broken = dispatch_api_command_wait("opc_template_pack_registry_get", boost::json::object());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text().rfind("解析 ", 0), 0u) << broken.error().text();
}

TEST_F(BridgeLedgerTest, BuiltInTemplateCatalogListsThroughTheBridge) {
  // Without a query the shipped packs of the locale answer, through the bridge too.
  env_.set("NUVRA_RESOURCE_DIR", NUVRA_TEST_RESOURCES);
  auto shipped = dispatch_api_command_wait("opc_builtin_template_catalog_list",
                                           boost::json::object());
  ASSERT_TRUE(shipped) << shipped.error().text();
  ASSERT_TRUE(shipped->is_array()) << boost::json::serialize(*shipped);
  ASSERT_FALSE(shipped->as_array().empty());
  EXPECT_EQ(shipped->as_array().front().at("sourceKind"), "builtin_template");
  const std::filesystem::path root =
      std::filesystem::path(::testing::TempDir()) / "bridge-catalog" / "en";
  // The temporary folder can outlive a test run, so leftovers are removed first; an extra file
  // would change the counts below.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "team");
  // A template's id is its path under the root without the ending, so team/lead.md becomes
  // "team/lead" and writer.md becomes "writer".
  for (const char* name : {"team/lead.md", "writer.md"}) {
    std::ofstream(root / name) << "---\nname: x\n---\n";
  }
  OnePackTemplates templates(root);
  // While this object lives, the catalog takes its sources from templates, which is declared first
  // and so is destroyed after it. The shipped packs had to be listed before this line.
  platform::ScopedOverride<const domain::company::TemplateCatalogServices> installed(templates);
  // The search ignores case and the leading space. "lead team" is found in the title "Lead
  // team/lead" but not in "Lead writer", which has just the first word, so one of the two files is
  // left.
  auto listed = dispatch_api_command_wait(
      "opc_builtin_template_catalog_list",
      boost::json::object{{"query", boost::json::object{{"search", " LEAD TEAM"}}},
                          {"locale", "en"}});
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(boost::json::serialize(*listed),
            R"([{"id":"team/lead","slug":"team/lead","title":"Lead team/lead","summary":"",)"
            R"("category":null,"sourceKind":"builtin_template","sourceRef":"team/lead",)"
            R"("sourceVersion":"bundled-en","status":"active","updatedAt":"2026-01-01T00:00:00Z",)"
            R"("qualityWarnings":[],"warningCount":0}])");
  // A null query is the same as none, so no search applies and both files are listed.
  auto all = dispatch_api_command_wait("opc_builtin_template_catalog_list",
                                       boost::json::object{{"query", nullptr}});
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->as_array().size(), 2u);
  auto bad = dispatch_api_command_wait("opc_builtin_template_catalog_list",
                                       boost::json::object{{"query", 5}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid argument query: expected an object");
}

TEST_F(BridgeLedgerTest, PluginStoreReadsRunWithTheirArguments) {
  ASSERT_TRUE(wiring::register_all_app_migrations());
  for (const char* name : {"plugin_installed_list", "plugin_enable_readiness_list_disabled"}) {
    auto listed = dispatch_api_command_wait(name, boost::json::object());
    ASSERT_TRUE(listed) << name << ": " << listed.error().text();
    EXPECT_EQ(*listed, boost::json::array()) << name;
  }
  auto catalog = dispatch_api_command_wait("plugin_local_action_catalog_readonly",
                                           boost::json::object{{"input", boost::json::object{}}});
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_EQ(catalog->at("lifecycleState"), "dry-run");
  // This command needs its input: an empty object is accepted above, but leaving it out is an
  // error, unlike inbox_list_triage_candidates.
  EXPECT_EQ(dispatch_api_command_wait("plugin_local_action_catalog_readonly", boost::json::object())
                .error()
                .text(),
            "missing argument: input");
  // Filtering by a plugin that is not installed is no error; it gives a count of 0.
  auto usage = dispatch_api_command_wait(
      "plugin_runtime_usage_projection_list_disabled",
      boost::json::object{{"input", boost::json::object{{"pluginId", "nobody"}}}});
  ASSERT_TRUE(usage) << usage.error().text();
  EXPECT_EQ(usage->at("pluginCount"), 0);
  auto evidence = dispatch_api_command_wait("plugin_action_execution_evidence_list",
                                            boost::json::object{{"limit", 5}});
  ASSERT_TRUE(evidence) << evidence.error().text();
  EXPECT_EQ(evidence->at("evidenceCount"), 0);
  EXPECT_TRUE(dispatch_api_command_wait("plugin_action_execution_evidence_list",
                                        boost::json::object{{"limit", -1}})
                  .error()
                  .text()
                  .starts_with("invalid argument limit: "));
  // A write command is answered with its family's refusal, not with a complaint about the empty
  // arguments.
  EXPECT_EQ(dispatch_api_command_wait("plugin_uninstall", boost::json::object()).error().text(),
            "tavrel/browser mode is read-only for plugin install, review, grant, enable, "
            "recovery, and execution commands");
}

}  // namespace
}  // namespace nuvra::tavrel
