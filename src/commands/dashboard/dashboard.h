// The home dashboard's summary of the local company work and the system health. Each call
// starts its reads together, waits for all of them and folds them into one record; nothing is
// written, cached or locked.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/service/service_commands.h"
#include "commands/skills/skill_records.h"
#include "domain/company/approval_records.h"
#include "domain/company/records.h"
#include "domain/diagnostics/system_info.h"
#include "domain/operations/usage.h"
#include "domain/workflow/run_operations.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::commands::dashboard {

struct DashboardSummary {
  std::uint32_t schema_version = 1;
  std::uint32_t active_companies = 0;
  std::uint32_t active_roles = 0;
  std::uint32_t active_projects = 0;
  std::uint32_t runs_7d = 0;
  std::uint32_t pending_approvals = 0;
  double estimated_cost = 0;
  double success_rate = 0;
  std::uint32_t risk_roles = 0;
};
// A number that is not finite is written as null.
NUVRA_RECORD(DashboardSummary, "DashboardSummary", field("schemaVersion", &T::schema_version),
             field("activeCompanies", &T::active_companies), field("activeRoles", &T::active_roles),
             field("activeProjects", &T::active_projects), field("runs7d", &T::runs_7d),
             field("pendingApprovals", &T::pending_approvals),
             field("estimatedCost", &T::estimated_cost), field("successRate", &T::success_rate),
             field("riskRoles", &T::risk_roles))

struct DashboardSystemHealth {
  std::uint32_t schema_version = 1;
  service::ServiceStatus status;
  domain::operations::OperationsUsageOverview usage_overview;
  skills::SkillsSyncStatus skills_sync_status;
  std::optional<domain::diagnostics::SystemInfo> system_info;  // null when its read failed
};
NUVRA_RECORD(DashboardSystemHealth, "DashboardSystemHealth",
             field("schemaVersion", &T::schema_version), field("status", &T::status),
             field("usageOverview", &T::usage_overview),
             field("skillsSyncStatus", &T::skills_sync_status),
             field("systemInfo", &T::system_info))

struct DashboardTrendPoint {
  std::string label;
  std::uint32_t runs = 0;
  std::uint32_t failures = 0;
  std::uint32_t approvals = 0;
  friend bool operator==(const DashboardTrendPoint&, const DashboardTrendPoint&) = default;
};
NUVRA_RECORD(DashboardTrendPoint, "DashboardTrendPoint", field("label", &T::label),
             field("runs", &T::runs), field("failures", &T::failures),
             field("approvals", &T::approvals))

struct DashboardTrends {
  std::uint32_t schema_version = 1;
  std::vector<DashboardTrendPoint> points;
  double estimated_cost = 0;
  std::uint32_t pending_approvals = 0;
  double success_rate = 0;
  std::uint32_t today_runs = 0;
};
NUVRA_RECORD(DashboardTrends, "DashboardTrends", field("schemaVersion", &T::schema_version),
             field("points", &T::points), field("estimatedCost", &T::estimated_cost),
             field("pendingApprovals", &T::pending_approvals),
             field("successRate", &T::success_rate), field("todayRuns", &T::today_runs))

// What the summary's figures read of each record.
struct SummaryCompany {
  std::optional<std::string> archived_at;
};
struct SummaryProject {
  std::string status;
  std::optional<std::string> archived_at;
};
struct SummaryRole {
  std::string status;
  std::string mission_md, operating_rules_md, success_metrics_md;
};
struct SummaryReads {
  std::vector<SummaryCompany> companies;
  std::vector<SummaryProject> projects;
  std::vector<SummaryRole> roles;
  std::vector<std::string> run_started_at;  // the runs' startedAt texts
  std::size_t pending_approvals = 0;
  std::optional<double> usage_estimated_cost;
  double usage_success_rate = 0;
};
// A role is at risk when its mission, operating rules or success metrics are blank.
bool role_is_at_risk(const SummaryRole& role);
// A run counts in the seven days when its startedAt reads as RFC 3339 and lies at or after
// now minus 604,800 seconds.
DashboardSummary build_dashboard_summary(const SummaryReads& reads, Timestamp now);

// What the trends read: each run's startedAt and status, each recent approval's createdAt
// and status.
struct TrendReads {
  std::vector<std::pair<std::string, std::string>> runs;       // startedAt, status
  std::vector<std::pair<std::string, std::string>> approvals;  // createdAt, status
  std::optional<double> usage_estimated_cost;
  double usage_success_rate = 0;
};
// "周一".."周日" for a locale starting with "zh", else "Mon".."Sun"; 0 is Sunday.
std::string_view weekday_label(unsigned weekday, std::string_view locale);
// Seven local days, six days ago first and today last. A run fails on its day when its
// status reads as neither completed nor running.
DashboardTrends build_dashboard_trends(const TrendReads& reads, Timestamp now,
                                       std::string_view locale);

// The local tenant's active companies, newest update first; creates the tenant, its owner
// and the default company on first use.
Result<boost::json::value> list_local_active_companies();

// The six reads of the summary (companies, up to 200 projects and roles, the first 50 runs,
// up to 20 pending approvals, the month's usage overview). Fails with the text of the first
// failed read, in the order usage, companies, projects, roles, runs, approvals.
Result<DashboardSummary> run_dashboard_summary();
// The fixed reads the dashboard commands share: the first 50 runs of the run list, the
// tenant's approval records newest request first (of one status when given), up to 200 roles.
Result<std::vector<domain::workflow::WorkflowRunSummary>> read_first_workflow_runs();
Result<std::vector<domain::company::ApprovalRecord>> read_approval_records(
    std::string_view tenant_id, std::optional<std::string> status, std::int64_t limit);
Result<std::vector<domain::company::CompanyRole>> read_company_roles(std::string_view tenant_id);
// Every read is started at once through start_read and waited for before any is looked at.
template <class F>
auto start_read(F fn) {
  return std::async(std::launch::async, std::move(fn));
}

// The first 50 runs, the 50 latest approvals of any status and the month's usage overview,
// read side by side; fails with the first failed read's text (usage, runs, approvals).
Result<DashboardTrends> run_dashboard_trends(std::string_view locale);
// The gateway service status, the month's usage overview, the skills sync status and the
// system information, read side by side; fails with the first failed read's text (service
// status, then usage).
Result<DashboardSystemHealth> run_dashboard_system_health();

}  // namespace nuvra::commands::dashboard
