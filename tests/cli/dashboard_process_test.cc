// `nuvra dashboard` as a process over company, workflow, approval and usage data that the
// desktop's stores wrote: the figures, the declared key order, the headings and the failure.
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "child_process.h"
#include "domain/company/approval_records.h"
#include "domain/company/company_service.h"
#include "domain/operations/audit_log.h"
#include "domain/workflow/run_state.h"
#include "domain/workflow/workflow_execution_store.h"
#include "domain/workflow/workflow_run_service.h"
#include "storage/app_database.h"
#include "storage_plane/roots.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace co = nuvra::domain::company;
namespace wf = nuvra::domain::workflow;
using nuvra_cli_test::error_code;
using nuvra_cli_test::json_of;
using nuvra_cli_test::run_nuvra;

class DashboardProcessTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  }

  void seed() {
    auto tenant = co::resolve_local_tenant_context();
    ASSERT_TRUE(tenant.has_value());
    co::NewCompany c;
    c.tenant_id = tenant->tenant_id;
    c.slug = c.name = "Alpha";
    c.status = "active";
    c.created_by = c.updated_by = tenant->owner_user_id;
    auto company = co::create_company(c);
    ASSERT_TRUE(company) << company.error().text();
    for (const auto& [slug, status, mission] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"lead", "active", "Lead the work"},
             {"writer", "active", "  "},
             {"old", "archived", "Old mission"}}) {
      co::NewCompanyRole r;
      r.tenant_id = tenant->tenant_id;
      r.company_id = company->id;
      r.slug = r.title = slug;
      r.mission_md = mission;
      r.operating_rules_md = "rules";
      r.success_metrics_md = "metrics";
      r.headcount_mode = "single";
      r.status = status;
      r.created_by = r.updated_by = tenant->owner_user_id;
      auto role = co::create_company_role(r);
      ASSERT_TRUE(role) << role.error().text();
    }
    co::NewProject p;
    p.tenant_id = tenant->tenant_id;
    p.company_id = company->id;
    p.workspace_mode = "managed";
    p.slug = p.name = "Launch";
    p.status = "active";
    p.created_by = p.updated_by = tenant->owner_user_id;
    auto project = co::create_project(p);
    ASSERT_TRUE(project) << project.error().text();

    auto db = nuvra::storage::open_app_database();
    ASSERT_TRUE(db.has_value());
    for (const std::string status : {"pending", "pending", "approved"}) {
      co::NewApprovalRecord a;
      a.tenant_id = tenant->tenant_id;
      a.company_id = company->id;
      a.scope_kind = "project";
      a.scope_id = project->id;
      a.trigger_kind = "manual";
      a.status = status;
      a.requested_by = tenant->owner_user_id;
      a.payload = bj::object{};
      a.requested_at = nuvra::now_rfc3339();
      auto made = co::create_approval_record(*db, a);
      ASSERT_TRUE(made) << made.error().text();
    }

    const auto now = nuvra::now();
    create_run("run-new", nuvra::format_rfc3339(now - std::chrono::hours(1)));
    create_run("run-old", nuvra::format_rfc3339(now - std::chrono::hours(24 * 8)));

    // One priced usage event this month, one failed unpriced one.
    nuvra::testing::write_file(
        nuvra::storage_plane::state_dir() / "runtime" / "nuvra-runtime-config.json",
        R"({"models":{"providers":{"openai":{"models":[{"id":"gpt-4o","cost":{"input":2.5,"output":10}}]}}}})");
    for (const auto& [id, level, detail] : std::vector<
             std::tuple<std::string, nuvra::domain::operations::OperationsAuditLevel, std::string>>{
             {"u1", nuvra::domain::operations::OperationsAuditLevel::kInfo,
              "model=openai/gpt-4o, tokens=1000, latency_ms=40"},
             {"u2", nuvra::domain::operations::OperationsAuditLevel::kError, "latency_ms=60"}}) {
      nuvra::domain::operations::OperationsAuditEvent e;
      e.id = id;
      e.level = level;
      e.action = "workflow.run.completed";
      e.summary = "run";
      e.detail = detail;
      // Whole seconds: the default window ends at the current second.
      e.occurred_at = nuvra::format_rfc3339(std::chrono::floor<std::chrono::seconds>(nuvra::now()));
      ASSERT_TRUE(nuvra::domain::operations::append_operations_audit_event(e));
    }
  }

  void create_run(const std::string& id, const std::string& started_at) {
    wf::WorkflowRunDetail d;
    d.run.id = id;
    d.run.workflow_id = "wf_1";
    d.run.workflow_version = 1;
    d.run.definition_snapshot.id = "wf_1";
    d.run.started_at = started_at;
    wf::initial_workflow_run_state(d.run);
    auto created = wf::create_workflow_run_execution(d);
    ASSERT_TRUE(created) << created.error().text();
    // A queued run reads its creation time as its start; move both back.
    auto db = nuvra::storage::open_app_database();
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->exec("UPDATE execution_runs SET started_at = '" + started_at +
                         "', created_at = '" + started_at + "' WHERE id = '" + id + "'"));
  }
};

TEST_F(DashboardProcessTest, SummaryFiguresInDeclaredOrder) {
  ASSERT_NO_FATAL_FAILURE(seed());
  auto r = run_nuvra({"dashboard", "summary", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const bj::value v = json_of(r.out);
  EXPECT_EQ(v.at("schemaVersion"), 1);
  EXPECT_EQ(v.at("activeCompanies"), 2);  // the default company and Alpha
  EXPECT_EQ(v.at("activeRoles"), 3);      // with the default company's owner
  EXPECT_EQ(v.at("riskRoles"), 1);
  EXPECT_EQ(v.at("activeProjects"), 2);  // with the default project
  EXPECT_EQ(v.at("runs7d"), 1);
  EXPECT_EQ(v.at("pendingApprovals"), 2);
  EXPECT_DOUBLE_EQ(v.at("estimatedCost").to_number<double>(), 0.0125);
  EXPECT_DOUBLE_EQ(v.at("successRate").to_number<double>(), 0.5);
  std::size_t from = 0;
  for (const char* key :
       {"schemaVersion", "activeCompanies", "activeRoles", "activeProjects", "runs7d",
        "pendingApprovals", "estimatedCost", "successRate", "riskRoles"}) {
    const std::size_t at = r.out.find(std::string("\"") + key + "\"", from);
    ASSERT_NE(at, std::string::npos) << key << " out of order in " << r.out;
    from = at;
  }

  auto text = run_nuvra({"dashboard", "summary"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("Dashboard Summary"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("pendingApprovals"), std::string::npos) << text.out;
}

TEST_F(DashboardProcessTest, HealthCarriesTheUsageOverview) {
  ASSERT_NO_FATAL_FAILURE(seed());
  auto r = run_nuvra({"dashboard", "health", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const bj::value v = json_of(r.out);
  const bj::value& usage = v.at("usageOverview");
  EXPECT_EQ(usage.at("totalRequests"), 2);
  EXPECT_EQ(usage.at("failedCount"), 1);
  EXPECT_DOUBLE_EQ(usage.at("avgLatencyMs").to_number<double>(), 50.0);
  EXPECT_EQ(usage.at("unknownCostCount"), 1);
  EXPECT_EQ(usage.at("estimationBasis"), "local_heuristic+audit_events");
  EXPECT_TRUE(v.at("status").at("running").is_bool());
  EXPECT_TRUE(v.at("skillsSyncStatus").is_object());
  EXPECT_EQ(v.at("systemInfo").at("os"), "windows");
  EXPECT_LT(r.out.find("\"os\""), r.out.find("\"os_version\""));
  EXPECT_LT(r.out.find("\"openclaw_installed\""), r.out.find("\"config_dir\""));
  EXPECT_LT(r.out.find("\"schemaVersion\""), r.out.find("\"status\""));
  EXPECT_LT(r.out.find("\"usageOverview\""), r.out.find("\"skillsSyncStatus\""));
  EXPECT_LT(r.out.find("\"skillsSyncStatus\""), r.out.find("\"systemInfo\""));

  auto text = run_nuvra({"dashboard", "health"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("System Health"), std::string::npos) << text.out;
}

TEST_F(DashboardProcessTest, GrammarAndFailure) {
  auto bare = run_nuvra({"dashboard"});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_NE(bare.err.find("Show dashboard summary"), std::string::npos) << bare.err;
  EXPECT_NE(bare.err.find("Show system health"), std::string::npos) << bare.err;
  auto typo = run_nuvra({"dashboard", "sumary", "--json"});
  EXPECT_EQ(typo.exit_code, 2);
  EXPECT_EQ(error_code(typo), "invalid_arguments");

  fs::create_directories(nuvra::storage_plane::backups_dir());
  nuvra::testing::write_file(nuvra::storage_plane::backups_dir() / "config", "not a folder");
  for (const std::string view : {"summary", "health"}) {
    auto r = run_nuvra({"dashboard", view, "--json"});
    EXPECT_EQ(r.exit_code, 1) << view;
    EXPECT_EQ(r.out, "") << view;  // no partial record
    EXPECT_EQ(error_code(r), "command_failed") << view;
  }
}

}  // namespace
