// `nuvra opc` as a process over the company data the desktop's service made: aliases, caps,
// project registration and the import gates.
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "child_process.h"
#include "domain/company/company_service.h"
#include "domain/company/role_templates.h"
#include "storage/app_database.h"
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

class OpcProcessTest : public nuvra::testing::TestEnvironment {
 protected:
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
      company_ = made->id;
    }
  }
  std::string company_;
};

TEST_F(OpcProcessTest, AliasesCapsAndProjectRegistration) {
  for (const std::string alias : {"opc", "org", "organization"}) {
    auto all = run_nuvra({alias, "companies", "--json"});
    ASSERT_EQ(all.exit_code, 0) << all.err;
    EXPECT_EQ(json_of(all.out).as_array().size(), 2u) << alias;
  }
  EXPECT_EQ(
      json_of(run_nuvra({"opc", "companies", "--limit", "0", "--json"}).out).as_array().size(), 1u);
  EXPECT_TRUE(
      json_of(run_nuvra({"opc", "deliverables", "--limit", "0", "--json"}).out).as_array().empty());

  const fs::path root = temp_path() / "my-project";
  fs::create_directories(root);
  auto made = run_nuvra({"opc", "create-project", "--company-id", company_, "--name", "My Project",
                         "--workspace-root", root.string(), "--json"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  const bj::value project = json_of(made.out);
  EXPECT_EQ(project.at("companyId"), bj::value(company_));
  EXPECT_EQ(project.at("workspaceMode"), "user_owned");
  EXPECT_EQ(project.at("workspaceRoot"), bj::value(root.string()));
  EXPECT_TRUE(co::get_active_project(std::string(project.at("id").as_string())).has_value());

  auto unknown = run_nuvra({"opc", "create-project", "--company-id", "nope", "--name", "X",
                            "--workspace-root", root.string(), "--json"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(run_nuvra({"opc", "create-project", "--name", "X"}).exit_code, 2);
}

TEST_F(OpcProcessTest, ImportNeedsADirectoryAndTheFlagWinsOverTheEnvironment) {
  auto none = run_nuvra({"opc", "import-builtin", "--dry-run", "--json"}, "",
                        Env{{}, {"NUVRA_RESOURCE_DIR"}});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(json_of(none.err).at("error").at("code"), "missing_required_argument");
  auto from_env = run_nuvra({"opc", "import-builtin", "--dry-run", "--json"}, "",
                            Env{{{"NUVRA_RESOURCE_DIR", "/from/env"}}, {}});
  ASSERT_EQ(from_env.exit_code, 0) << from_env.err;
  EXPECT_EQ(json_of(from_env.out).at("input"),
            json_of(R"({"locale":null,"resourceDir":"/from/env"})"));
  auto from_flag = run_nuvra(
      {"opc", "import-builtin", "--resource-dir", "/flag", "--locale", "zh", "--dry-run", "--json"},
      "", Env{{{"NUVRA_RESOURCE_DIR", "/from/env"}}, {}});
  EXPECT_EQ(json_of(from_flag.out).at("input"),
            json_of(R"({"locale":"zh","resourceDir":"/flag"})"));
}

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
  const bj::value none_rows = json_of(none.out);
  ASSERT_FALSE(none_rows.as_array().empty());
  for (const bj::value& row : none_rows.as_array()) {
    EXPECT_EQ(row.at("companyId"), bj::value(company_));
    EXPECT_EQ(row.at("skillsCount"), 0);
    EXPECT_EQ(row.at("workflowsCount"), 0);
  }

  auto db = nuvra::storage::open_app_database();
  ASSERT_TRUE(db.has_value());
  for (const char* table : {"role_skill_bindings", "role_workflow_bindings"}) {
    ASSERT_TRUE(db->exec(std::string("CREATE TABLE IF NOT EXISTS ") + table +
                         " (id TEXT PRIMARY KEY, role_id TEXT, archived_at TEXT)"));
  }
  const std::string id = role->id;
  ASSERT_TRUE(
      db->exec("INSERT INTO role_skill_bindings (id, role_id, archived_at) VALUES ('s1', '" + id +
               "', NULL), ('s2', '" + id + "', NULL), ('s3', '" + id + "', '2025-01-01')"));
  ASSERT_TRUE(
      db->exec("INSERT INTO role_workflow_bindings (id, role_id, archived_at) VALUES "
               "('w1', '" +
               id + "', NULL)"));
  auto counted = run_nuvra({"opc", "roles", "--company-id", company_, "--json"});
  ASSERT_EQ(counted.exit_code, 0) << counted.err;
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
  EXPECT_FALSE(all_rows.at(0).as_object().contains("skillsCount"));
}

TEST_F(OpcProcessTest, TemplatesCarryTheirQualityWarnings) {
  auto scope = co::open_local_company_scope();
  ASSERT_TRUE(scope) << scope.error().text();
  // Front matter of an agent definition: no warnings. A bare document without sections: all
  // three.
  const std::string agent = "---\nname: Writer\ndescription: Writes\n---\n# Mission\nWrite.\n";
  auto draft = co::parse_frontmatter_markdown(agent);
  ASSERT_TRUE(draft) << draft.error().text();
  ASSERT_TRUE(co::import_role_template_markdown(*scope, agent, *draft, temp_path() / "t", "plugin",
                                                "ref-1"));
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

  ASSERT_TRUE(scope->connection.exec(
      "UPDATE role_templates SET raw_frontmatter_json = '{\"vibe\":\"calm\"}'"));
  auto clean = run_nuvra({"opc", "templates", "--limit", "0", "--json"});
  ASSERT_EQ(clean.exit_code, 0) << clean.err;
  EXPECT_EQ(json_of(clean.out).at(0).at("warningCount"), 0);
}

TEST_F(OpcProcessTest, ImportBuiltinRecordsTheJobAndTheTemplatesAreListed) {
  const fs::path resources = temp_path() / "resources";
  const fs::path engineering = resources / "opc-templates" / "agency-agents" / "engineering";
  fs::create_directories(engineering);
  std::ofstream(engineering / "reviewer.md")
      << "---\nname: Code Reviewer\ndescription: Reviews\n---\n# Mission\nReview.\n";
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
  EXPECT_EQ(json_of(listed.out).at(0).at("category"), "engineering");

  auto missing = run_nuvra(
      {"opc", "import-builtin", "--resource-dir", (temp_path() / "none").string(), "--json"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(error_code(missing), "command_failed");
}

}  // namespace
