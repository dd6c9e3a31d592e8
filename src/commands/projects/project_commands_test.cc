// Project member admission and the app capsule commands through the command table.
#include "commands/projects/project_commands.h"

#include "commands/projects/company_command_test_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/app_capsules/records.h"
#include "domain/company/company_service.h"
#include "domain/company/project_workspace.h"
#include "domain/company/work_pack_test_rows.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage/app_database.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::projects {
namespace {

// Drives the project, deliverable and capsule commands by name through the command table, with
// JSON text in and JSON text out, as a caller would. The base fixture supplies the tenant,
// company, project and owner role that the tests put into their arguments. Where a state cannot be
// reached through a command, such as a torn manifest or a run without its workflow, the test
// writes files or rows directly and then asks the commands about them. Refusals are checked
// together with what must stay unchanged afterwards.
class ProjectCommandsTest : public CompanyCommandTest {
 protected:
  // Makes a project through the command and returns its record. The extra text is pasted in after
  // the name as raw JSON, so it must start with a comma, and neither text is escaped. An answer
  // that cannot be parsed becomes JSON null after the failure is recorded.
  boost::json::value created(std::string name, std::string extra = "") {
    auto outcome = call(
        "opc_project_create",
        fmt::format(R"({{"input":{{"companyId":"{}","name":"{}"{}}}}})", company_, name, extra));
    EXPECT_TRUE(outcome.ok) << outcome.json;
    return json::parse(outcome.json).value_or(nullptr);
  }
  // Expects the call itself to succeed. A denied membership is a normal answer with decision
  // "deny", so it passes this check too.
  boost::json::value answer(std::string args) {
    auto outcome = call("project_member_admission_resolve", std::move(args));
    EXPECT_TRUE(outcome.ok) << outcome.json;
    return json::parse(outcome.json).value_or(nullptr);
  }
};

TEST_F(ProjectCommandsTest, MembershipFollowsTheTenantMode) {
  const auto allowed =
      answer(R"({"input":{"projectId":" )" + project_ + R"( ","action":"start_execution"}})");
  EXPECT_EQ(allowed.at("decision"), "allow");
  EXPECT_EQ(allowed.at("memberRole"), "owner");
  EXPECT_EQ(allowed.at("action"), "start_execution");
  EXPECT_EQ(allowed.at("projectRef").as_string(), "project:" + project_);
  // An unknown project is denied, not reported as an error, and the answer still names the id it
  // was asked about and a way to recover.
  const auto unknown = answer(R"({"input":{"projectId":"nope","action":"read_workspace"}})");
  EXPECT_EQ(unknown.at("decision"), "deny");
  EXPECT_EQ(unknown.at("projectRef"), "project:nope");
  EXPECT_EQ(unknown.at("recoveryAction"), "connect_or_sync_membership");
  // Without a project id there is nothing to refer to, so projectRef is null and the reason says
  // that the membership could not be resolved.
  const auto none = answer(R"({"input":{"action":"read_workspace"}})");
  EXPECT_EQ(none.at("projectRef"), nullptr);
  EXPECT_EQ(none.at("reasonCode"), "work_scope_membership_unresolved");
  // An action outside the known set fails the call as a whole, unlike the denials above, which are
  // successful answers.
  EXPECT_FALSE(call("project_member_admission_resolve", R"({"input":{"action":"fly"}})").ok);
}

TEST_F(ProjectCommandsTest, AppCapsuleCases) { run_cases(NUVRA_APP_CAPSULE_CASES); }

TEST_F(ProjectCommandsTest, ProjectCases) { run_cases(NUVRA_PROJECT_CASES); }

// A fresh data directory: the lists answer without a local tenant made by hand.
class GovernanceCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, then the migrations are registered before a case can touch the
    // database. A failed ASSERT in SetUp keeps the test body from running.
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
};

TEST_F(GovernanceCommandsTest, Cases) { run_cases(NUVRA_GOVERNANCE_CASES); }

// The name and folder rules of a new project, in the order the body checks them.
TEST_F(ProjectCommandsTest, ProjectCreationRefusesBadNamesAndFolders) {
  // Eighty characters of three UTF-8 bytes each make 240 bytes. The name is accepted, which shows
  // that the limit of 80 counts characters and not bytes; one more character is refused.
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "项";
  // With the leading slash this is 2001 characters. It has to be absolute, or the check for a
  // relative path would refuse it before its length is looked at.
  const std::string long_root = "/" + std::string(2000, 'a');
  struct Case {
    std::string name;
    std::string extra;
    std::string error;  // empty: accepted
  } cases[] = {
      // External and without a folder: only the name rule applies.
      {eighty, R"(,"workspaceMode":" external ")", ""},
      {eighty + "项", "", "项目名称需为 1-80 字"},
      {"   ", "", "项目名称需为 1-80 字"},
      {"Rel", R"(,"workspaceRoot":"relative/dir")", "项目工作目录必须是绝对路径"},
      {"Long", R"(,"workspaceRoot":")" + long_root + R"(")", "项目工作目录路径过长"},
      {"Owner", R"(,"ownerRoleId":"no-such-role")",
       "Failed to read company role: Query returned no rows"},
  };
  for (const Case& c : cases) {
    // The extra members follow the name inside the input object. The name is valid in the folder
    // and owner cases, so the check that each case is about is the one that answers.
    auto outcome =
        call("opc_project_create", fmt::format(R"({{"input":{{"companyId":"{}","name":"{}"{}}}}})",
                                               company_, c.name, c.extra));
    if (c.error.empty()) {
      EXPECT_TRUE(outcome.ok) << c.name << ": " << outcome.json;
    } else {
      // An error arrives as a JSON string, so the expected text is serialized the same way before
      // it is compared, quotes included.
      EXPECT_EQ(outcome.json, boost::json::serialize(boost::json::value(c.error))) << c.name;
    }
  }
}

// A manifest torn to zero bytes is written back by the repair, which reports the project's
// health; a second repair leaves it as it is; a folder holding another project's manifest is
// refused and left as it was.
TEST_F(ProjectCommandsTest, ManifestRepairRestoresATornManifestAndLeavesAForeignOne) {
  const boost::json::value project = created("Mend");
  const std::string id(project.at("id").as_string());
  const std::filesystem::path manifest =
      std::filesystem::path(std::string(project.at("workspaceRoot").as_string())) /
      "project.nuvra.json";
  // The content written at creation is kept as the yardstick: the repair must bring back the same
  // bytes, not just a manifest that can be read.
  const std::string good = nuvra::testing::read_file(manifest);
  // Eight NUL bytes give the file a length but no JSON, so the repair has to look at the content
  // and not only at whether the file exists.
  nuvra::testing::write_file(manifest, std::string(8, '\0'));

  auto repaired = call("opc_project_manifest_repair", fmt::format(R"({{"projectId":"{}"}})", id));
  ASSERT_TRUE(repaired.ok) << repaired.json;
  const boost::json::value entry = json::parse(repaired.json).value();
  EXPECT_EQ(entry.at("projectId").as_string(), id);
  EXPECT_EQ(entry.at("manifestPath").as_string(), manifest.string());
  EXPECT_EQ(nuvra::testing::read_file(manifest), good);

  // The manifest is now good, so the repair has nothing to mend. It still answers with success,
  // which lets a caller run it without checking first.
  auto again = call("opc_project_manifest_repair", fmt::format(R"({{"projectId":"{}"}})", id));
  ASSERT_TRUE(again.ok) << again.json;
  EXPECT_EQ(nuvra::testing::read_file(manifest), good);

  const boost::json::value other = created("Other");
  const std::filesystem::path other_manifest =
      std::filesystem::path(std::string(other.at("workspaceRoot").as_string())) /
      "project.nuvra.json";
  // This manifest is well formed and names another company and project. The file is not damaged,
  // so writing over it would destroy the mark of a different project.
  const std::string foreign =
      R"({"companyId":"c-x","kind":"project","product":"Nuvra","projectId":"p-x","schemaVersion":1})";
  nuvra::testing::write_file(other_manifest, foreign);
  auto refused =
      call("opc_project_manifest_repair",
           fmt::format(R"({{"projectId":"{}"}})", std::string(other.at("id").as_string())));
  EXPECT_FALSE(refused.ok);
  // rfind from position 0 tests for a prefix. The text begins with a quote because the error is a
  // JSON string, and only the start of the code is fixed here, not the full reason.
  EXPECT_EQ(refused.json.rfind("\"project_manifest_repair_", 0), 0u) << refused.json;
  EXPECT_EQ(nuvra::testing::read_file(other_manifest), foreign);
}

// A draft's title is a required member: absent or null is refused with the reader's error and
// nothing is made; a blank one is "Untitled App Capsule".
TEST_F(ProjectCommandsTest, ADraftNeedsItsTitleAndABlankOneIsUntitled) {
  // The reader's errors name the argument and the command first, so both refusals below share this
  // start and differ only in the detail.
  const std::string prefix = "invalid args `input` for command `app_capsule_create_draft`: ";
  EXPECT_EQ(call("app_capsule_create_draft", R"({"input":{"sourceHtml":"<p>x</p>"}})").error(),
            prefix + "missing field `title`");
  // A null title gives another message than an absent one: the key was found but its value has the
  // wrong type.
  EXPECT_EQ(call("app_capsule_create_draft", R"({"input":{"sourceHtml":"<p>x</p>","title":null}})")
                .error(),
            prefix + "invalid type: null, expected a string");
  // The empty list shows that the two refused calls left no draft behind. It has to be asked
  // before the loop below makes some.
  auto listed = call("app_capsule_list");
  ASSERT_TRUE(listed.ok) << listed.json;
  EXPECT_EQ(listed.json, "[]");
  for (const char* title : {"  ", " Budget "}) {
    auto made = call("app_capsule_create_draft",
                     fmt::format(R"({{"input":{{"sourceHtml":"<p>x</p>","title":"{}"}}}})", title));
    ASSERT_TRUE(made.ok) << made.json;
    // Titles are trimmed before they are judged: two spaces become empty and get the default
    // title, while " Budget " is stored as "Budget".
    EXPECT_EQ(json::parse(made.json).value().at("manifest").at("title"),
              std::string_view(title) == "  " ? "Untitled App Capsule" : "Budget");
  }
}

// Capsule folders laid down in the default project's capsule area as the capsule store writes
// them: found by id and workspace, listed newest first, the automation switch written back;
// plans, hand-offs and the publish refusals of a capsule that exists.
TEST_F(ProjectCommandsTest, CapsulesInTheProjectsAreFoundListedAndSwitched) {
  auto root = domain::company::resolve_project_workspace_root(project_);
  ASSERT_TRUE(root) << root.error().text();
  // The capsules are laid in the folder that the commands search for this project. A different
  // path here would make the lists below come back empty.
  const auto area = root->workspace_root / "Artifacts" / "app-capsules";
  // Writes one capsule folder with its manifest. The id doubles as folder name and title, and the
  // one time given is used for both creation and update, so it alone decides the place in the
  // list.
  auto lay = [&](std::string id, std::string workspace, std::string updated, std::string kind,
                 std::string source) {
    domain::app_capsules::AppCapsuleManifest m;
    m.capsule_id = id;
    m.workspace_id = workspace;
    m.title = id;
    m.capsule_kind = "static";
    m.status = "draft";
    m.source_kind = kind;
    m.source_artifact_id = source;
    // The metadata starts as a plain string, not an object. Saving the automation settings further
    // down must still end with an object that holds publishAutomation.
    m.metadata_json = "keep";
    m.manifest_path = (area / id / "manifest.json").string();
    m.created_at = updated;
    m.updated_at = updated;
    ASSERT_TRUE(domain::app_capsules::write_json_file_pretty(m.manifest_path, m));
  };
  // cap-a and cap-c share a source artifact but not a workspace, and cap-c is the newest of the
  // three. If the workspace filter were dropped, cap-c would come first in the default list and
  // join the list for art-1.
  lay("cap-a", "local", "2026-01-02T00:00:00+00:00", "next_app", "art-1");
  lay("cap-b", "local", "2026-03-01T00:00:00+00:00", "single_html", "art-2");
  lay("cap-c", "other", "2026-04-01T00:00:00+00:00", "next_app", "art-1");
  // One delivery record with its nullable members written out as null. It is compared as a whole
  // after the automation switch, so a member lost on the way would show.
  const std::string records =
      R"([{"deliveryId":"d1","capsuleId":"cap-a","providerId":"vercel",)"
      R"("executionTarget":"provider_api","capabilityId":"delivery.publish",)"
      R"("sourceKind":"next_app","sourceArtifactId":null,"sourcePackageId":null,)"
      R"("repositoryRef":null,"url":"https://a.example","localPreviewPath":null,)"
      R"("status":"published","version":3,"provenanceRef":null,"workflowRunId":null,)"
      R"("revokeSupported":false,"createdAt":"t","updatedAt":"t"}])";
  nuvra::testing::write_file(area / "cap-a" / "delivery-records.json", records);
  // A folder without a manifest is passed over in the lists, unlike the unreadable manifest at the
  // end of the test, which is an error.
  nuvra::testing::write_file(area / "stray" / "notes.txt", "no manifest");

  // Reduces a list answer to its capsule ids in the order received. An answer that is not an array
  // gives an empty list, after the failed call has been recorded.
  auto ids = [&](std::string args) {
    auto got = call("app_capsule_list", std::move(args));
    EXPECT_TRUE(got.ok) << got.json;
    std::vector<std::string> out;
    const boost::json::value list = json::parse(got.json).value_or(nullptr);
    if (!list.is_array()) return out;
    for (const auto& c : list.as_array()) {
      out.emplace_back(c.at("manifest").at("capsuleId").as_string());
    }
    return out;
  };
  using Ids = std::vector<std::string>;
  // With no query the local workspace is meant: cap-b of March comes before cap-a of January, and
  // cap-c is left out. A limit of 1 then keeps the newest.
  EXPECT_EQ(ids("{}"), (Ids{"cap-b", "cap-a"}));
  EXPECT_EQ(ids(R"({"query":{"limit":1}})"), (Ids{"cap-b"}));
  // Filter texts are trimmed, so " art-1 " matches. A filter made only of spaces counts as none,
  // and the next line gets the full list again.
  EXPECT_EQ(ids(R"({"query":{"sourceArtifactId":" art-1 "}})"), (Ids{"cap-a"}));
  EXPECT_EQ(ids(R"({"query":{"sourceArtifactId":"  ","projectId":" "}})"), (Ids{"cap-b", "cap-a"}));
  EXPECT_EQ(ids(R"({"query":{"workspaceId":"other"}})"), (Ids{"cap-c"}));

  // A capsule with no recommendation and no detection is handed to the user.
  const auto plan =
      json::parse(call("app_capsule_plan_delivery", R"({"input":{"capsuleId":" cap-a "}})").json)
          .value();
  EXPECT_EQ(plan.at("executionTarget"), "human_guided");
  EXPECT_EQ(plan.at("status"), "needs_user_guidance");
  // Another workspace's capsule is not found.
  EXPECT_EQ(call("app_capsule_plan_delivery", R"({"input":{"capsuleId":"cap-c"}})").json, "null");
  // The hand-off plans the browser target whatever target steered the provider.
  const auto handoff =
      json::parse(call("app_capsule_prepare_browser_handoff",
                       R"({"input":{"capsuleId":"cap-a","executionTarget":"provider_api"}})")
                      .json)
          .value();
  EXPECT_EQ(handoff.at("status"), "handoff_requested");
  EXPECT_EQ(handoff.at("deliveryPlan").at("executionTarget"), "browser_extension");
  EXPECT_EQ(handoff.at("browserSession").at("status"), "handoff_requested");
  EXPECT_EQ(handoff.at("browserSession").at("handoffStatus"), "requested");

  // The args hold the members of the input object without its braces; the loop below puts those
  // around them.
  struct Publish {
    std::string command, args, answer;
  };
  // The rows show the order of the refusals. A single HTML capsule is refused at once, even with
  // an external address given. For cap-a the provider decides: a blank one leads to the Vercel
  // message, " railway " is trimmed and asks for a connection, and " Netlify " is trimmed and
  // answered as not implemented. The CLI command without a provider answers with how the target
  // was chosen.
  const Publish publishes[] = {
      {"app_capsule_publish_provider_api", R"("capsuleId":"cap-b")",
       "Single HTML apps use Nuvra Preview and Share; App Publish is reserved for code projects "
       "and provider-hosted apps."},
      {"app_capsule_publish_nuvra_cloud", R"("capsuleId":"cap-b","externalUrl":"https://x")",
       "Single HTML apps use Nuvra Preview and Share; App Publish is reserved for code projects "
       "and provider-hosted apps."},
      {"app_capsule_publish_provider_api", R"("capsuleId":"cap-a","providerId":"  ")",
       "Provider API publish is not ready: Choose the Vercel team that should own this "
       "deployment before publishing."},
      {"app_capsule_publish_provider_api", R"("capsuleId":"cap-a","providerId":" railway ")",
       "Provider API publish is not ready: Connect Railway before publishing."},
      {"app_capsule_publish_provider_api", R"("capsuleId":"cap-a","providerId":" Netlify ")",
       "Netlify provider API publishing is not implemented yet."},
      {"app_capsule_publish_provider_cli", R"("capsuleId":"cap-a","providerId":"vercel")",
       "vercel provider CLI publishing is not implemented yet."},
      {"app_capsule_publish_provider_cli", R"("capsuleId":"cap-a")",
       "Provider CLI publish is not ready: Delivery target was selected from manifest "
       "recommendations."},
  };
  for (const Publish& p : publishes) {
    auto got = call(p.command, "{\"input\":{" + p.args + "}}");
    EXPECT_FALSE(got.ok) << p.command << " " << p.args;
    EXPECT_EQ(got.error(), p.answer) << p.command << " " << p.args;
  }

  // Switching the automation off rewrites the manifest with a new update time, the same one that
  // is set inside publishAutomation. That moves cap-a from its January date past cap-b's 1 March,
  // which the list afterwards relies on.
  auto switched = call("app_capsule_save_publish_automation_settings",
                       R"({"input":{"capsuleId":"cap-a","autoPublishOnSourceChange":false}})");
  ASSERT_TRUE(switched.ok) << switched.json;
  const auto record = json::parse(switched.json).value();
  const auto& automation = record.at("manifest").at("metadataJson").at("publishAutomation");
  EXPECT_EQ(automation.at("status"), "disabled");
  EXPECT_EQ(automation.at("autoPublishOnSourceChange"), false);
  EXPECT_EQ(record.at("manifest").at("updatedAt"), automation.at("updatedAt"));
  // The deliveries are kept apart from the manifest in their own file, and saving the settings
  // must leave them as they were.
  EXPECT_EQ(record.at("deliveryRecords"), json::parse(records).value());
  // Written back: the switched capsule now lists first.
  EXPECT_EQ(ids("{}"), (Ids{"cap-a", "cap-b"}));

  // One unreadable manifest fails the whole list.
  nuvra::testing::write_file(area / "cap-d" / "manifest.json", "{broken");
  // Comes last because the broken manifest stays on disk: each list asked after it would fail in
  // the same way.
  auto broken = call("app_capsule_list");
  EXPECT_FALSE(broken.ok);
  EXPECT_TRUE(broken.error().starts_with("parse ")) << broken.error();
}

}  // namespace
}  // namespace nuvra::commands::projects

namespace nuvra::commands::projects {
namespace {

namespace rows = domain::company::testing;

// The roles of a project with their work: a running run whose workflow run is stored, an
// undelivered run without one, a failed run of a second role, a
// pack that never ran (no item); pages by cursor.
TEST_F(ProjectCommandsTest, RoleWorkListsEachMemberRoleWithItsRuns) {
  // The packs below are attached to this role. With an empty id the page would miss them for a
  // reason that has nothing to do with the code under test.
  ASSERT_FALSE(owner_role_.empty());
  // Work packs and their runs are inserted directly, since the test needs combinations such as a
  // completed run whose workflow run does not exist.
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // Adds a work pack for a role of the test's project. Its title is made from its id, which is how
  // the item further down comes to be called "Pack wpi-run".
  auto instance = [&](std::string id, std::string role, std::string updated) {
    rows::TestWorkPackInstance w;
    w.id = id;
    w.tenant_id = tenant_;
    w.project_id = project_;
    w.role_id = role;
    w.title = "Pack " + id;
    w.updated_at = updated;
    ASSERT_TRUE(rows::insert_test_work_pack_instance(*c, w));
  };
  // Adds a run that is linked to a workflow run and an execution by ids derived from its own, as
  // in r-run, wf-r-run and wpe-r-run. The workflow run itself is not created here.
  auto run = [&](std::string id, std::string instance_id, std::string status, std::string updated) {
    rows::TestWorkPackRun r;
    r.id = id;
    r.instance_id = instance_id;
    r.status = status;
    r.updated_at = updated;
    auto inserted = rows::insert_linked_work_pack_run(*c, r);
    ASSERT_TRUE(inserted) << inserted.error().text();
  };
  instance("wpi-run", owner_role_, "2026-01-01T00:00:00Z");
  run("r-run", "wpi-run", "running", "2026-01-03T00:00:00Z");
  instance("wpi-done", owner_role_, "2026-01-01T00:00:00Z");
  run("r-done", "wpi-done", "completed", "2026-01-04T00:00:00Z");
  // This pack has the latest update time but no run, so it must not show up among the work items,
  // even though it would sort first by its own date.
  instance("wpi-idle", owner_role_, "2026-01-05T00:00:00Z");
  {
    namespace wf = domain::workflow;
    wf::WorkflowRunDetail d;
    // Has to match the id that the run r-run is linked to; under any other id the page would
    // report this run's workflow as not stored, as it does for the other two.
    d.run.id = "wf-r-run";
    d.run.workflow_id = "wf_1";
    d.run.workflow_version = 1;
    d.run.definition_snapshot.id = "wf_1";
    d.run.started_at = "2026-01-03T00:00:00Z";
    wf::WorkflowRunNode n;
    n.run_id = d.run.id;
    n.node_id = "a";
    n.status = "pending";
    d.node_runs.push_back(n);
    // Fills in the starting state of the run before it is stored. The page later shows this item
    // as queued, although the pack's own run says running.
    wf::initial_workflow_run_state(d.run);
    auto created = wf::create_workflow_run_execution(d);
    ASSERT_TRUE(created) << created.error().text();
  }
  const std::string ghost = "zz-second-role";
  // Selecting from the company's own row gives the new role a matching tenant, company and
  // creator. The doubled braces are escapes of the format call and reach the database as {}.
  ASSERT_TRUE(c->exec(fmt::format(
      "INSERT INTO company_roles (id, tenant_id, company_id, slug, title, headcount_mode, status, "
      "config_json, created_by, updated_by, created_at, updated_at) SELECT '{}', tenant_id, id, "
      "'second', 'Second', 'single', 'active', '{{}}', created_by, created_by, 'x', 'x' FROM "
      "companies WHERE id = '{}'",
      ghost, company_)));
  instance("wpi-ghost", ghost, "2026-01-01T00:00:00Z");
  run("r-ghost", "wpi-ghost", "failed", "2026-01-02T00:00:00Z");

  // Asks for a page with the project id padded by spaces, which the answer must show trimmed. The
  // extra text is raw JSON added to the query and must begin with a comma.
  auto page_of = [&](std::string extra) {
    auto got = call("opc_project_role_work_list",
                    fmt::format(R"({{"query":{{"projectId":" {} "{}}}}})", project_, extra));
    EXPECT_TRUE(got.ok) << got.json;
    return json::parse(got.json).value_or(nullptr);
  };
  const boost::json::value page = page_of("");
  EXPECT_EQ(page.at("projectId").as_string(), project_);
  // No scheduled task was set up, so only work packs count as covered.
  EXPECT_EQ(page.at("coverage"), boost::json::array{"work_pack"});
  // The failed run's and the undelivered run's workflow runs were never stored.
  EXPECT_EQ(page.at("completeness"), "partial");
  EXPECT_EQ(page.at("warnings"), boost::json::array{"workflow_run_missing"});
  EXPECT_EQ(page.at("nextCursor"), nullptr);
  const auto& items = page.at("items").as_array();
  ASSERT_EQ(items.size(), 2u) << boost::json::serialize(page);
  const auto& owner = items.at(0);
  EXPECT_EQ(owner.at("roleId").as_string(), owner_role_);
  EXPECT_EQ(owner.at("membershipSources"), (boost::json::array{"project_owner", "work_pack"}));
  // Only wpi-run is counted, as queued. The item of wpi-done has the state unknown, which belongs
  // to none of the five counters, so the counts add up to 1 for two work items.
  EXPECT_EQ(owner.at("counts"), (boost::json::object{{"queued", 1},
                                                     {"running", 0},
                                                     {"waitingApproval", 0},
                                                     {"settling", 0},
                                                     {"needsAttention", 0}}));
  const auto& work = owner.at("workItems").as_array();
  // The items follow the time of their runs, newest first: r-done of 4 January before r-run of 3
  // January.
  ASSERT_EQ(work.size(), 2u);
  EXPECT_EQ(work.at(0).at("instanceId"), "wpi-done");
  // The pack's run says completed, but its workflow run cannot be found, so the page does not
  // repeat that claim and answers unknown with the reason.
  EXPECT_EQ(work.at(0).at("state"), "unknown");
  EXPECT_EQ(work.at(0).at("reasonCode"), "execution_evidence_missing");
  // A running pack whose workflow run is still queued shows as queued.
  EXPECT_EQ(work.at(1), (boost::json::object{{"instanceId", "wpi-run"},
                                             {"workPackTitle", "Pack wpi-run"},
                                             {"scheduledTaskId", nullptr},
                                             {"scheduledRunId", nullptr},
                                             {"workPackRunId", "r-run"},
                                             {"workflowRunId", "wf-r-run"},
                                             {"rootExecutionRunId", "wpe-r-run"},
                                             {"state", "queued"},
                                             {"reasonCode", nullptr},
                                             {"inboxTaskId", nullptr},
                                             {"pendingNodeIds", boost::json::array{}},
                                             {"deliverableId", nullptr}}));
  EXPECT_EQ(owner.at("workItemsTruncated"), false);
  EXPECT_EQ(items.at(1).at("roleTitle"), "Second");
  EXPECT_EQ(items.at(1).at("workItems").at(0).at("reasonCode"), "execution_evidence_missing");

  // A limit of 0 still gives one role, so a page always moves forward. The cursor is the id of the
  // last role on the page.
  const boost::json::value first = page_of(R"(,"limit":0)");
  ASSERT_EQ(first.at("items").as_array().size(), 1u);
  EXPECT_EQ(first.at("nextCursor").as_string(), owner_role_);
  const boost::json::value second =
      page_of(fmt::format(R"(,"cursor":"{}","limit":500)", owner_role_));
  ASSERT_EQ(second.at("items").as_array().size(), 1u);
  EXPECT_EQ(second.at("items").at(0).at("roleId").as_string(), ghost);
  EXPECT_EQ(second.at("nextCursor"), nullptr);
  EXPECT_EQ(page_of(fmt::format(R"(,"roleId":"{}")", ghost)).at("items").as_array().size(), 1u);
}

}  // namespace
}  // namespace nuvra::commands::projects

namespace nuvra::commands::projects {
namespace {

// Import jobs newest first, their keys in the record's order, an unreadable report as {};
// 20 without a limit, none for 0.
TEST_F(ProjectCommandsTest, TemplateImportJobsAreListedNewestFirst) {
  auto c = storage::open_app_database();
  ASSERT_TRUE(c);
  // Makes job-01 to job-22, created on 1 to 22 January, so the newest has the highest number. Only
  // the last one gets a report that is not JSON, which puts it at the top of the list.
  for (int i = 0; i < 22; ++i) {
    ASSERT_TRUE(c->exec(fmt::format(
        "INSERT INTO template_import_jobs (id, tenant_id, import_kind, source_ref, status, "
        "total_count, success_count, failure_count, report_json, created_by, created_at, "
        "updated_at) SELECT 'job-{0:02}', id, 'local', '/src', 'completed', 3, 2, 1, '{1}', "
        "(SELECT id FROM users LIMIT 1), '2026-01-{0:02}T00:00:00Z', 't' FROM tenants "
        "WHERE id = '{2}'",
        i + 1, i == 21 ? "not json" : R"({"failed":[]})", tenant_)));
  }
  auto listed = call("opc_template_import_job_list", "{}");
  ASSERT_TRUE(listed.ok) << listed.json;
  const boost::json::value all = json::parse(listed.json).value();
  // Twenty of the 22 jobs are returned when no limit is given. Newest first, that is job-22 down
  // to job-03, and the two oldest are cut off.
  ASSERT_EQ(all.as_array().size(), 20u);
  EXPECT_EQ(all.at(0).at("id"), "job-22");
  EXPECT_EQ(all.at(0).at("reportJson"), boost::json::object{});
  EXPECT_EQ(all.at(19).at("id"), "job-03");
  auto one = call("opc_template_import_job_list", R"({"limit":1})");
  // Compared as text and not as parsed JSON, because the order of the keys and the members written
  // out as null are part of what is checked. The creator's id is taken from the first answer,
  // since the insert picked it from the users table.
  EXPECT_EQ(one.json,
            fmt::format(R"([{{"id":"job-22","tenantId":"{}","importKind":"local",)"
                        R"("sourceRef":"/src","status":"completed","totalCount":3,)"
                        R"("successCount":2,"failureCount":1,"errorSummary":null,)"
                        R"("reportJson":{{}},"startedAt":null,"finishedAt":null,)"
                        R"("createdBy":"{}","createdAt":"2026-01-22T00:00:00Z","updatedAt":"t"}}])",
                        tenant_, std::string(all.at(0).at("createdBy").as_string())));
  // Here a limit of 0 means an empty list, unlike the role work page above, where it still gives
  // one entry.
  EXPECT_EQ(call("opc_template_import_job_list", R"({"limit":0})").json, "[]");
  // Cutting the first and last character takes the brackets off the one-element list. Fetching a
  // job by id must give exactly the text it has in the list, with its unreadable report shown as
  // {} too.
  EXPECT_EQ(call("opc_template_import_job_get", R"({"id":"job-22"})").json,
            one.json.substr(1, one.json.size() - 2));
}

}  // namespace
}  // namespace nuvra::commands::projects
