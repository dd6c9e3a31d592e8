// `nuvra opc` as a process over the company data the desktop's service made: aliases, caps,
// project registration, the import gates, and the Work Pack instances with their runs.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "child_process.h"
#include "domain/company/company_service.h"
#include "domain/company/role_templates.h"
#include "domain/company/work_pack_instances.h"
#include "domain/company/work_pack_test_rows.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace co = nuvra::domain::company;
using nuvra_cli_test::Env;
using nuvra_cli_test::error_code;
using nuvra_cli_test::json_of;
using nuvra_cli_test::run_nuvra;

// Runs the nuvra command line as a child process and checks its exit code, JSON or text output,
// and effects on disk. The test process and the child work on one app database: SetUp fills it
// through the domain functions, tests add rows through those functions or raw SQL, and the child
// then lists or changes them. A refused command exits with 1 and, under --json, prints an error
// object on stderr, while a usage error exits with 2. The derived fixture further down adds
// helpers for Work Pack instances and their runs.
class OpcProcessTest : public nuvra::testing::TestEnvironment {
 protected:
  // Migrations are registered before the first domain call, so keep that order. A failed ASSERT
  // here makes gtest skip the test body, so tests can rely on both companies and on company_ being
  // set.
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
    auto tenant = co::resolve_local_tenant_context();
    ASSERT_TRUE(tenant.has_value());
    for (const char* name : {"Alpha", "Beta"}) {
      co::NewCompany c;
      c.tenant_id = tenant->tenant_id;
      c.slug = name;
      c.name = name;
      c.status = "active";
      c.created_by = c.updated_by = tenant->owner_user_id;
      auto made = co::create_company(c);
      ASSERT_TRUE(made.has_value()) << made.error().text();
      // Overwritten on each pass, so after the loop it holds the id of Beta, the second company.
      company_ = made->id;
    }
  }
  std::string company_;
};

// Follows one project from registration through the refusals, so the later cases depend on the
// root and manifest made by the first create-project call.
TEST_F(OpcProcessTest, AliasesCapsAndProjectRegistration) {
  for (const std::string alias : {"opc", "org", "organization"}) {
    auto all = run_nuvra({alias, "companies", "--json"});
    ASSERT_EQ(all.exit_code, 0) << all.err;
    EXPECT_EQ(json_of(all.out).as_array().size(), 2u) << alias;
  }
  // Two companies exist, yet a limit of 0 returns one row: for this command zero is raised to 1
  // instead of meaning none or unlimited.
  EXPECT_EQ(
      json_of(run_nuvra({"opc", "companies", "--limit", "0", "--json"}).out).as_array().size(), 1u);
  EXPECT_TRUE(
      json_of(run_nuvra({"opc", "deliverables", "--limit", "0", "--json"}).out).as_array().empty());

  // Registered through the project owner: the requested "user_owned" is a managed project, whose
  // folders and manifest are made in the root.
  const fs::path root = temp_path() / "my-project";
  fs::create_directories(root);
  auto made = run_nuvra({"opc", "create-project", "--company-id", company_, "--name", "My Project",
                         "--workspace-root", root.string(), "--json"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const bj::value project = json_of(made.out);
  const std::string id(project.at("id").as_string());
  EXPECT_EQ(project.at("companyId"), bj::value(company_));
  EXPECT_EQ(project.at("workspaceMode"), "managed");
  EXPECT_EQ(project.at("workspaceRoot"), bj::value(root.string()));
  EXPECT_EQ(project.at("summary"), "Project registered through the Nuvra CLI.");
  // Reads the project back in the test process, which shows that the child stored it and did not
  // merely print it.
  EXPECT_TRUE(co::get_active_project(id).has_value());
  for (const char* folder : {"Chat", "Roles", "Code", "Artifacts/staging", "Artifacts/live",
                             "Deliverables", "Exports"}) {
    EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
  }
  std::ifstream manifest_file(root / "project.nuvra.json");
  const std::string manifest_text((std::istreambuf_iterator<char>(manifest_file)), {});
  // A manifest that could not be opened reads as an empty string, so this stops the test before
  // the parser is given nothing.
  ASSERT_FALSE(manifest_text.empty());
  EXPECT_EQ(json_of(manifest_text).at("projectId"), bj::value(id));

  // One create-project call that must be turned down. The args follow the two command words, and
  // --json is appended in the loop.
  struct Refusal {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    // Searching for an empty string succeeds at position 0, so a row with no message passes the
    // text check whatever stderr holds.
    std::string message;  // a piece of the error's text; empty for a usage error
  };
  const fs::path fresh = temp_path() / "fresh";
  // The first row reuses the root whose manifest already names the project made above. The unknown
  // company row is the one that passes the fresh directory, which must still not exist after the
  // loop. The last row gives just --name and is rejected as a usage error with exit code 2.
  const Refusal refusals[] = {
      {"another project's root",
       {"--company-id", company_, "--name", "Second", "--workspace-root", root.string()},
       1,
       "workspace_project_manifest_conflict"},
      {"unknown company",
       {"--company-id", "nope", "--name", "X", "--workspace-root", fresh.string()},
       1,
       ""},
      {"relative root",
       {"--company-id", company_, "--name", "X", "--workspace-root", "rel/dir"},
       1,
       "项目工作目录必须是绝对路径"},
      {"no root", {"--name", "X"}, 2, ""},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> args{"opc", "create-project"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    args.push_back("--json");
    auto refused = run_nuvra(args);
    EXPECT_EQ(refused.exit_code, r.exit_code) << r.name << " " << refused.out << refused.err;
    // The error code is read for command failures alone; for the usage error the test relies on
    // the exit code.
    if (r.exit_code == 1) {
      EXPECT_EQ(error_code(refused), "command_failed") << r.name;
    }
    EXPECT_NE(refused.err.find(r.message), std::string::npos) << r.name << " " << refused.err;
  }
  // The company is checked before the workspace is touched: a refused call must not leave an empty
  // project directory behind.
  EXPECT_FALSE(fs::exists(fresh));

  // A changing command: refused in read-only mode before anything is made.
  ASSERT_EQ(run_nuvra({"ops", "mode", "--read-only", "true", "--json"}).exit_code, 0);
  // The company is real and the root is absolute and unused, so read-only mode is the one reason
  // left for refusing. The mode was set by an earlier child process, which shows that it outlives
  // the process that sets it.
  auto read_only = run_nuvra({"opc", "create-project", "--company-id", company_, "--name",
                              "Guarded", "--workspace-root", fresh.string(), "--json"});
  EXPECT_EQ(read_only.exit_code, 1);
  EXPECT_NE(read_only.err.find("当前处于只读模式，已阻止写操作: opc.project.create"),
            std::string::npos)
      << read_only.err;
  EXPECT_FALSE(fs::exists(fresh));
  // Switching the mode off is done with --confirm, which switching it on above did without.
  ASSERT_EQ(run_nuvra({"ops", "mode", "--read-only", "false", "--confirm"}).exit_code, 0);
}

TEST_F(OpcProcessTest, ImportNeedsADirectoryAndTheFlagWinsOverTheEnvironment) {
  // The variable is named in the second list of Env, the one for removal, so a value inherited
  // from the developer's shell cannot stand in for the argument.
  auto none = run_nuvra({"opc", "import-builtin", "--dry-run", "--json"}, "",
                        Env{{}, {"NUVRA_RESOURCE_DIR"}});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(json_of(none.err).at("error").at("code"), "missing_required_argument");
  // A dry run reports the input it resolved and succeeds although nothing creates /from/env. A
  // locale that was not given appears as null.
  auto from_env = run_nuvra({"opc", "import-builtin", "--dry-run", "--json"}, "",
                            Env{{{"NUVRA_RESOURCE_DIR", "/from/env"}}, {}});
  ASSERT_EQ(from_env.exit_code, 0) << from_env.err;
  // The whole object is compared, so an extra or absent key fails the test, while key order does
  // not matter.
  EXPECT_EQ(json_of(from_env.out).at("input"),
            json_of(R"({"locale":null,"resourceDir":"/from/env"})"));
  auto from_flag = run_nuvra(
      {"opc", "import-builtin", "--resource-dir", "/flag", "--locale", "zh", "--dry-run", "--json"},
      "", Env{{{"NUVRA_RESOURCE_DIR", "/from/env"}}, {}});
  EXPECT_EQ(json_of(from_flag.out).at("input"),
            json_of(R"({"locale":"zh","resourceDir":"/flag"})"));
}

// Lists the roles before and after bindings are inserted, so the counts can be seen to move from 0
// to the stored numbers.
TEST_F(OpcProcessTest, RolesOfACompanyCarryTheirBindingCounts) {
  auto tenant = co::resolve_local_tenant_context();
  ASSERT_TRUE(tenant.has_value());
  co::NewCompanyRole r;
  r.tenant_id = tenant->tenant_id;
  r.company_id = company_;
  r.slug = r.title = "writer";
  r.headcount_mode = "single";
  r.status = "active";
  r.created_by = r.updated_by = tenant->owner_user_id;
  auto role = co::create_company_role(r);
  ASSERT_TRUE(role) << role.error().text();

  auto none = run_nuvra({"opc", "roles", "--company-id", company_, "--json"});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  // Kept in a named variable because the loop below walks an array inside it; before C++23 a
  // temporary at that place in a range-for would be destroyed before the first pass.
  const bj::value none_rows = json_of(none.out);
  // An empty list would let the loop pass without checking anything.
  ASSERT_FALSE(none_rows.as_array().empty());
  for (const bj::value& row : none_rows.as_array()) {
    EXPECT_EQ(row.at("companyId"), bj::value(company_));
    EXPECT_EQ(row.at("skillsCount"), 0);
    EXPECT_EQ(row.at("workflowsCount"), 0);
  }

  auto db = nuvra::storage::open_app_database();
  ASSERT_TRUE(db.has_value());
  const std::string id = role->id;
  // Supplies three quoted values at once, for the tenant_id, company_id and role_id columns that
  // follow id in both inserts. The column order there must match this string.
  const std::string owner = "'" + tenant->tenant_id + "', '" + company_ + "', '" + id + "'";
  // Three bindings for one role, with s3 carrying an archived_at date, so the expected count is 3
  // - 1 = 2.
  ASSERT_TRUE(db->exec(
      "INSERT INTO role_skill_bindings (id, tenant_id, company_id, role_id, skill_id, created_at, "
      "updated_at, archived_at) VALUES ('s1', " + owner + ", 'a', 'x', 'x', NULL), ('s2', " +
      owner + ", 'b', 'x', 'x', NULL), ('s3', " + owner + ", 'c', 'x', 'x', '2025-01-01')"));
  ASSERT_TRUE(db->exec(
      "INSERT INTO role_workflow_bindings (id, tenant_id, company_id, role_id, workflow_id, "
      "created_at, updated_at) VALUES ('w1', " + owner + ", 'wf', 'x', 'x')"));
  auto counted = run_nuvra({"opc", "roles", "--company-id", company_, "--json"});
  ASSERT_EQ(counted.exit_code, 0) << counted.err;
  // Rows of other roles are skipped, so this flag catches the case where the new role is not
  // listed and no count was compared.
  bool seen = false;
  const bj::value counted_rows = json_of(counted.out);
  for (const bj::value& row : counted_rows.as_array()) {
    if (row.at("id") != bj::value(id)) continue;
    seen = true;
    EXPECT_EQ(row.at("skillsCount"), 2);  // the archived binding does not count
    EXPECT_EQ(row.at("workflowsCount"), 1);
  }
  EXPECT_TRUE(seen);
  // Without a company the rows stay as they are.
  auto all = run_nuvra({"opc", "roles", "--json"});
  ASSERT_EQ(all.exit_code, 0);
  const bj::value all_rows = json_of(all.out);
  // The key itself must be absent; a count of 0 or null would fail here.
  EXPECT_FALSE(all_rows.at(0).as_object().contains("skillsCount"));
}

// Changes the stored template by SQL between listings. The warnings follow those changes, so they
// are worked out from the stored columns when listing and not fixed at import.
TEST_F(OpcProcessTest, TemplatesCarryTheirQualityWarnings) {
  auto scope = co::open_local_company_scope();
  ASSERT_TRUE(scope) << scope.error().text();
  // Front matter of an agent definition: no warnings. A bare document without sections: all
  // three.
  const std::string agent = "---\nname: Writer\ndescription: Writes\n---\n# Mission\nWrite.\n";
  auto draft = co::parse_role_template_markdown(agent, std::nullopt);
  ASSERT_TRUE(draft) << draft.error().text();
  // The source_ref "ref-1" given here is what the update below uses to find the row.
  ASSERT_TRUE(co::import_role_template_markdown(*scope, agent, *draft, temp_path() / "t", "plugin",
                                                "ref-1"));
  // Replaces the front matter with a lone title and blanks the three sections. The rules are set
  // to a single space, which shows that whitespace counts as a missing section too.
  ASSERT_TRUE(scope->connection.exec(
      "UPDATE role_templates SET raw_frontmatter_json = '{\"title\":\"x\"}', mission_md = '', "
      "rules_md = ' ', workflow_md = '' WHERE source_ref = 'ref-1'"));
  auto listed = run_nuvra({"opc", "templates", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const bj::value rows = json_of(listed.out);
  ASSERT_EQ(rows.as_array().size(), 1u);
  EXPECT_EQ(rows.at(0).at("warningCount"), 3);
  EXPECT_EQ(rows.at(0).at("qualityWarnings"),
            json_of(R"(["missing_mission","missing_rules","missing_workflow"])"));
  EXPECT_EQ(rows.at(0).at("sourceKind"), "plugin");
  EXPECT_EQ(rows.at(0).at("sourceVersion"), nullptr);

  // The sections stay blank and just the front matter changes: the "vibe" key is enough to mark an
  // agent definition, and all three warnings go away.
  ASSERT_TRUE(scope->connection.exec(
      "UPDATE role_templates SET raw_frontmatter_json = '{\"vibe\":\"calm\"}'"));
  // Reading row 0 of the result needs at least one row, so this also shows that a limit of 0 is
  // raised to 1 for templates.
  auto clean = run_nuvra({"opc", "templates", "--limit", "0", "--json"});
  ASSERT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_EQ(json_of(clean.out).at(0).at("warningCount"), 0);
}

TEST_F(OpcProcessTest, ImportBuiltinRecordsTheJobAndTheTemplatesAreListed) {
  const fs::path resources = temp_path() / "resources";
  const fs::path engineering = resources / "opc-templates" / "agency-agents" / "engineering";
  fs::create_directories(engineering);
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // child process reads it.
  std::ofstream(engineering / "reviewer.md")
      << "---\nname: Code Reviewer\ndescription: Reviews\n---\n# Mission\nReview.\n";
  // The README is neither imported nor reported: successCount stays at 1 and skippedFiles stays
  // empty.
  std::ofstream(engineering / "README.md") << "# About";
  auto imported =
      run_nuvra({"opc", "import-builtin", "--resource-dir", resources.string(), "--json"});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  const bj::value result = json_of(imported.out);
  EXPECT_EQ(result.at("job").at("status"), "completed");
  EXPECT_EQ(result.at("job").at("successCount"), 1);
  EXPECT_EQ(result.at("importedTemplates").at(0).at("title"), "Code Reviewer");
  EXPECT_EQ(result.at("skippedFiles"), json_of("[]"));

  auto listed = run_nuvra({"opc", "templates", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // The category comes from the name of the directory that holds the Markdown file, as the front
  // matter has none.
  EXPECT_EQ(json_of(listed.out).at(0).at("category"), "engineering");

  // A directory that is named but does not exist fails as command_failed, in contrast to
  // missing_required_argument when no directory is given at all.
  auto missing = run_nuvra(
      {"opc", "import-builtin", "--resource-dir", (temp_path() / "none").string(), "--json"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(error_code(missing), "command_failed");
}

// Adds helpers that create instances and runs in the test process and read ids out of a listing.
class OpcWorkPackProcessTest : public OpcProcessTest {
 protected:
  // Creates a draft instance and returns its id, or an empty string on failure. It uses EXPECT
  // because ASSERT needs a function that returns void. The pack id is derived from the title, so
  // "b" gives "pack-b", and no company is set, which is why listings show companyId as null.
  std::string instance(const std::string& title, std::optional<std::string> project = {}) {
    auto tenant = co::resolve_local_tenant_context();
    EXPECT_TRUE(tenant.has_value());
    co::WorkPackInstanceCreate in;
    in.tenant_id = tenant->tenant_id;
    in.work_pack_id = "pack-" + title;
    in.title = title;
    in.status = "draft";
    in.project_id = std::move(project);
    in.created_by = in.updated_by = tenant->owner_user_id;
    in.work_pack = bj::object{{"tasks", bj::array{1, 2, 3}}};
    auto made = co::create_work_pack_instance(in);
    EXPECT_TRUE(made.has_value()) << made.error().text();
    return made ? made->id : "";
  }
  // Inserts a run together with its linked ledger row. A failed ASSERT here leaves this helper but
  // not the calling test, which carries on with the failure recorded.
  void run(co::testing::TestWorkPackRun r) {
    auto db = nuvra::storage::open_app_database();
    ASSERT_TRUE(db.has_value());
    auto made = co::testing::insert_linked_work_pack_run(*db, r);
    ASSERT_TRUE(made.has_value()) << made.error().text();
  }
  // Keeps the ids in the order of the listing, so comparing the result with a vector checks
  // sorting as well as content.
  std::vector<std::string> ids_of(const nuvra_cli_test::Outcome& listed) {
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    std::vector<std::string> ids;
    const bj::value rows = json_of(listed.out);
    for (const bj::value& row : rows.as_array()) ids.emplace_back(row.at("id").as_string());
    return ids;
  }
};

TEST_F(OpcWorkPackProcessTest, WorkPacksListTheLiveInstancesWithTheirBindings) {
  auto tenant = co::resolve_local_tenant_context();
  ASSERT_TRUE(tenant.has_value());
  // Must come before the query below, which needs at least one row in projects and takes whichever
  // comes first.
  ASSERT_TRUE(co::ensure_default_company(tenant->tenant_id, tenant->owner_user_id));
  const std::string project = nuvra::storage::first_column_text("SELECT id FROM projects LIMIT 1");
  const std::string a = instance("a");
  const std::string b = instance("b", project);
  // Shares its project with b, so the --project-id listing must drop it for being archived and not
  // for belonging elsewhere.
  instance("gone", project);
  // The SQL below sets updated_at to 2026-01-01 for a, 2026-01-02 for b and 2026-01-03 for "gone".
  // Being the newest, the archived instance would head the list and take the single place under
  // --limit 1 if it were not filtered out first.
  auto db = nuvra::storage::open_app_database();
  ASSERT_TRUE(db.has_value());
  // Newest first: b, then a; the archived one is not listed.
  ASSERT_TRUE(
      db->exec("UPDATE work_pack_instances SET updated_at = '2026-01-0' || CASE title "
               "WHEN 'a' THEN '1' WHEN 'b' THEN '2' ELSE '3' END; UPDATE "
               "work_pack_instances SET archived_at = 'x', workflow_id = 'wf-1', "
               "agent_assignment_id = 'agent-assignment-1' WHERE title = 'gone'; UPDATE "
               "work_pack_instances SET workflow_id = 'wf-b', agent_assignment_id = "
               "'agent-assignment-b', status = 'assigned' WHERE title = 'b'"));

  auto listed = run_nuvra({"opc", "work-packs", "--json"});
  EXPECT_EQ(ids_of(listed), (std::vector<std::string>{b, a}));
  const bj::value rows = json_of(listed.out);
  // Compares the full row, so a new output field must be added here. createdAt is copied from the
  // output because the SQL above does not fix it.
  EXPECT_EQ(rows.at(0), json_of(R"({"agentAssignmentId":"agent-assignment-b","companyId":null,)"
                                R"("createdAt":")" +
                                std::string(rows.at(0).at("createdAt").as_string()) +
                                R"(","id":")" + b + R"(","projectId":")" + project +
                                R"(","roleId":null,"status":"assigned","summary":null,)"
                                R"("title":"b","updatedAt":"2026-01-02","workPackId":"pack-b",)"
                                R"("workflowId":"wf-b"})"));
  // An unbound instance still has the key, with null as its value; at() would throw if the key
  // were left out.
  EXPECT_EQ(rows.at(1).at("workflowId"), nullptr);

  EXPECT_EQ(ids_of(run_nuvra({"opc", "work-packs", "--project-id", project, "--json"})),
            std::vector<std::string>{b});
  EXPECT_EQ(ids_of(run_nuvra({"org", "work-packs", "--limit", "1", "--json"})),
            std::vector<std::string>{b});
  // Zero really means no rows here, unlike companies, templates and work-pack-runs, where it still
  // gives one.
  EXPECT_TRUE(ids_of(run_nuvra({"opc", "work-packs", "--limit", "0", "--json"})).empty());

  auto text = run_nuvra({"opc", "work-packs"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("Work Packs"), std::string::npos);
  EXPECT_NE(text.out.find("agent-assignment-b"), std::string::npos) << text.out;
}

// Inserts 25 runs, r00 to r24, each one second newer than the last. That is more than the default
// limit of 20, so the cut can be seen.
TEST_F(OpcWorkPackProcessTest, WorkPackRunsAreReadAsTheLedgerShowsThemAndCapped) {
  const std::string id = instance("runs");
  for (int i = 0; i < 25; ++i) {
    // Only r24 is finished. It is stored as "success" with the ledger state "completed", and the
    // listing must show the ledger's word. Zero-padded seconds make text order and time order
    // agree.
    run({.id = fmt::format("r{:02}", i),
         .instance_id = id,
         .status = i == 24 ? "success" : "running",
         .ledger_state = i == 24 ? "completed" : "running",
         .updated_at = fmt::format("2026-01-01T00:00:{:02}Z", i),
         .deliverable_id = i == 24 ? std::optional<std::string>("deliverable-1") : std::nullopt});
  }
  auto all = run_nuvra({"opc", "work-pack-runs", "--instance-id", id, "--json"});
  const std::vector<std::string> ids = ids_of(all);
  EXPECT_EQ(ids.size(), 20u);  // the default limit
  ASSERT_FALSE(ids.empty());
  EXPECT_EQ(ids.front(), "r24");
  const bj::value newest = json_of(all.out).at(0);
  // The helper was given neither a workflow nor an execution run id, so "wf-r24" and "wpe-r24" are
  // derived from the run id. Likewise createdAt takes the time given as updated_at.
  EXPECT_EQ(newest,
            json_of(R"({"createdAt":"2026-01-01T00:00:24Z","deliverableId":"deliverable-1",)"
                    R"("errorSummary":null,"executionRunId":"wpe-r24","id":"r24",)"
                    R"("inboxTaskId":null,"instanceId":")" +
                    id +
                    R"(","status":"completed","updatedAt":"2026-01-01T00:00:24Z",)"
                    R"("workflowRunId":"wf-r24"})"));

  // A limit of 0 is raised to 1, 3 is used as it is, and 500 returns all 25 rows, so an explicit
  // limit may go beyond the default of 20.
  const struct {
    const char* limit;
    std::size_t count;
  } caps[] = {{"0", 1}, {"3", 3}, {"500", 25}};
  for (const auto& c : caps) {
    EXPECT_EQ(ids_of(run_nuvra({"opc", "work-pack-runs", "--instance-id", id, "--limit", c.limit,
                                "--json"}))
                  .size(),
              c.count)
        << c.limit;
  }

  // A run whose ledger moved on without it fails the listing instead of showing a stale state.
  auto db = nuvra::storage::open_app_database();
  ASSERT_TRUE(db.has_value());
  // The message names the run's status word as stored, not the state it stands for.
  ASSERT_TRUE(db->exec("UPDATE execution_runs SET state = 'failed' WHERE id = 'wpe-r03'"));
  // Changes the domain row of the same run whose ledger row was just set to failed, so the two now
  // describe different outcomes.
  ASSERT_TRUE(
      db->exec("UPDATE work_pack_instance_runs SET status = 'in_progress' WHERE id = 'r03'"));
  // Counting from r24 as the newest, r03 is in place 22, outside the default 20 rows. The listing
  // fails all the same, so the comparison with the ledger is not confined to the rows that would
  // be returned.
  auto stale = run_nuvra({"opc", "work-pack-runs", "--instance-id", id, "--json"});
  EXPECT_EQ(stale.exit_code, 1);
  EXPECT_EQ(error_code(stale), "command_failed");
  EXPECT_EQ(json_of(stale.err).at("error").at("message"),
            "Work Pack domain/ledger lifecycle disagrees: r03 (domain=in_progress, ledger=failed)");
}

// Tells apart three cases: an unknown instance is a command failure, an omitted --instance-id is a
// usage error, and a known instance without runs succeeds.
TEST_F(OpcWorkPackProcessTest, WorkPackRunsNeedAKnownInstance) {
  auto unknown = run_nuvra({"opc", "work-pack-runs", "--instance-id", "nope", "--json"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(error_code(unknown), "command_failed");
  EXPECT_EQ(json_of(unknown.err).at("error").at("message"),
            "Failed to query work pack instance: Query returned no rows");
  EXPECT_EQ(run_nuvra({"opc", "work-pack-runs"}).exit_code, 2);
  const std::string id = instance("empty");
  // Having no runs is not an error: the text output still prints its heading and the exit code is
  // 0.
  auto none = run_nuvra({"opc", "work-pack-runs", "--instance-id", id});
  ASSERT_EQ(none.exit_code, 0) << none.err;
  EXPECT_NE(none.out.find("Work Pack Runs"), std::string::npos);
}

}  // namespace
