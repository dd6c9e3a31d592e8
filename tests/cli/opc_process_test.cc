// `nuvra opc` as a process over the company data the desktop's service made: aliases, caps,
// project registration and the import gates.
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "child_process.h"
#include "domain/company/company_service.h"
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

}  // namespace
