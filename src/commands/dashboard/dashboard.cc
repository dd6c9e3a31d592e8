// The dashboard reads and the records folded from them.
#include "commands/dashboard/dashboard.h"

#include <chrono>
#include <cmath>
#include <future>

#include <boost/json.hpp>

#include "commands/skills/sync_status.h"
#include "domain/company/approval_records.h"
#include "domain/company/company_service.h"
#include "domain/company/project_service.h"
#include "domain/workflow/run_operations.h"
#include "storage/app_database.h"
#include "utils/blocking.h"
#include "utils/json_reader.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::dashboard {
namespace bj = boost::json;
namespace co = domain::company;
namespace ops = domain::operations;

namespace {

// The month's usage overview, on the blocking pool as every usage read is.
Result<ops::OperationsUsageOverview> read_usage_overview() {
  // The query is built inside the worker, so its default range is taken from the moment the read
  // runs. The summary, the trends and the system health each start this read.
  return run_blocking_wait(
      "dashboard_usage_overview", []() -> Result<ops::OperationsUsageOverview> {
        const ops::OperationsUsageQuery query = ops::default_usage_query(now());
        NUVRA_TRY_LET(ops::OperationsUsageSet set, ops::collect_usage_records(query));
        return ops::usage_overview(set, query);
      });
}

}  // namespace

// One page of 50 runs feeds both the summary and the trends, so their run counts cover no run
// beyond that page.
Result<std::vector<domain::workflow::WorkflowRunSummary>> read_first_workflow_runs() {
  domain::workflow::WorkflowRunListQuery query;
  query.page = 1;
  query.page_size = 50;
  return domain::workflow::list_workflow_runs_for_company(query);
}

// Each call opens its own connection, so reads started side by side do not share one. A status of
// none leaves the filter open to approvals in any status.
Result<std::vector<co::ApprovalRecord>> read_approval_records(
    std::string_view tenant_id, std::optional<std::string> status, std::int64_t limit) {
  NUVRA_TRY_LET(auto connection, storage::open_app_database());
  co::ApprovalRecordFilter filter;
  filter.status = std::move(status);
  filter.limit = limit;
  return co::list_approval_records(connection, tenant_id, filter);
}

Result<std::vector<co::CompanyRole>> read_company_roles(std::string_view tenant_id) {
  co::CompanyRoleListQuery query;
  query.limit = 200;
  return co::list_company_roles(tenant_id, query);
}

// One blank text of the three is enough.
bool role_is_at_risk(const SummaryRole& role) {
  return is_blank(role.mission_md) || is_blank(role.operating_rules_md) ||
         is_blank(role.success_metrics_md);
}

// A pure fold of values already read, with the time passed in, so the same reads and time give the
// same summary.
DashboardSummary build_dashboard_summary(const SummaryReads& reads, Timestamp at) {
  DashboardSummary s;
  for (const SummaryCompany& company : reads.companies) {
    if (!company.archived_at) ++s.active_companies;
  }
  for (const SummaryRole& role : reads.roles) {
    if (role.status == "active") ++s.active_roles;
    // Counted apart from the status: an active role with a blank mission adds to both counts, an
    // inactive one only to this count.
    if (role_is_at_risk(role)) ++s.risk_roles;
  }
  for (const SummaryProject& project : reads.projects) {
    if (project.status == "active" && !project.archived_at) ++s.active_projects;
  }
  // 604,800 seconds are 7 × 86,400, a rolling week back from the given time rather than seven
  // calendar days as in the trends.
  const Timestamp cutoff = at - std::chrono::seconds(604'800);
  for (const std::string& started : reads.run_started_at) {
    auto t = parse_rfc3339(started);
    // A start time that does not parse is skipped; one exactly at the cutoff counts.
    if (t && *t >= cutoff) ++s.runs_7d;
  }
  s.pending_approvals = static_cast<std::uint32_t>(reads.pending_approvals);
  // A missing cost becomes 0, while the success rate is passed on as it was read.
  s.estimated_cost = reads.usage_estimated_cost.value_or(0);
  s.success_rate = reads.usage_success_rate;
  return s;
}

// Both tables start with Sunday, matching the C encoding in which Sunday is 0. Weekday 3 gives
// "周三" for "zh-CN" and "Wed" for any locale that does not start with "zh".
std::string_view weekday_label(unsigned weekday, std::string_view locale) {
  static constexpr std::string_view kChinese[] = {"周日", "周一", "周二", "周三",
                                                  "周四", "周五", "周六"};
  static constexpr std::string_view kEnglish[] = {"Sun", "Mon", "Tue", "Wed",
                                                  "Thu", "Fri", "Sat"};
  const bool chinese = locale.size() >= 2 && locale.starts_with("zh");
  // Indexed apart: g++ 12 with the undefined-behaviour checks miscompiles an index into the
  // choice of arrays (every English day read "Sun").
  const unsigned day = weekday % 7;
  return chinese ? kChinese[day] : kEnglish[day];
}

namespace {

// The local date of an RFC 3339 text; none when it does not read.
std::optional<std::chrono::sys_days> local_day_of(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  auto date = local_date_text(*t);
  // The fixed offsets below need the ten-character form, so another length gives no date.
  if (!date || date->size() != 10) return std::nullopt;
  // "2024-03-05" is cut into 2024, "03" and "05"; stoi reads base 10 by default, so leading zeros
  // do no harm.
  const int y = std::stoi(date->substr(0, 4));
  const unsigned m = static_cast<unsigned>(std::stoi(date->substr(5, 2)));
  const unsigned d = static_cast<unsigned>(std::stoi(date->substr(8, 2)));
  return std::chrono::sys_days(std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d});
}

}  // namespace

// Builds seven daily points, oldest first, and the totals beside them. Days are local calendar
// days, so a run from late yesterday evening belongs to yesterday even if it is only an hour old.
DashboardTrends build_dashboard_trends(const TrendReads& reads, Timestamp at,
                                       std::string_view locale) {
  DashboardTrends trends;
  // Today goes through the same text conversion as the runs and approvals, so all days are
  // compared in the same local form.
  const std::optional<std::chrono::sys_days> today = local_day_of(format_rfc3339(at));
  // An unreadable date is kept as an empty entry, not dropped, so that index r means the same run
  // here and in reads.runs.
  std::vector<std::optional<std::chrono::sys_days>> run_days;
  for (const auto& [started, status] : reads.runs) run_days.push_back(local_day_of(started));
  std::vector<std::optional<std::chrono::sys_days>> approval_days;
  for (const auto& [created, status] : reads.approvals)
    approval_days.push_back(local_day_of(created));
  for (int i = 0; i < 7; ++i) {
    DashboardTrendPoint point;
    // Without a local date for today the seven points are still returned, with no label and zero
    // counts.
    if (today) {
      // i = 0 is six days ago and i = 6 is today.
      const std::chrono::sys_days day = *today + std::chrono::days(i - 6);
      point.label = std::string(weekday_label(std::chrono::weekday(day).c_encoding(), locale));
      for (std::size_t r = 0; r < run_days.size(); ++r) {
        // An empty day is unequal to every date, so runs with an unreadable start fall on no
        // point.
        if (run_days[r] != day) continue;
        ++point.runs;
        const std::string status = domain::workflow::parse_workflow_run_status(reads.runs[r].second);
        // Every parsed status other than these two counts as a failure, whatever it is.
        if (status != "completed" && status != "running") ++point.failures;
      }
      for (const auto& approval_day : approval_days)
        if (approval_day == day) ++point.approvals;
    }
    trends.points.push_back(std::move(point));
  }
  for (const auto& day : run_days)
    if (today && day == today) ++trends.today_runs;
  // Counted over all approvals that were read, not only those of the seven days.
  for (const auto& [created, status] : reads.approvals)
    if (status == "pending") ++trends.pending_approvals;
  trends.estimated_cost = reads.usage_estimated_cost.value_or(0);
  trends.success_rate = reads.usage_success_rate;
  return trends;
}

namespace {

// The default company is ensured before the listing, so a tenant seen for the first time already
// has it in the answer.
Result<std::vector<co::Company>> active_companies(const co::LocalTenantContext& tenant) {
  NUVRA_TRY(co::ensure_default_company(tenant.tenant_id, tenant.owner_user_id));
  return co::list_active_companies(tenant.tenant_id);
}

}  // namespace

Result<boost::json::value> list_local_active_companies() {
  NUVRA_TRY_LET(co::LocalTenantContext tenant, co::resolve_local_tenant_context());
  NUVRA_TRY_LET(std::vector<co::Company> companies, active_companies(tenant));
  return to_json_value(companies);
}

Result<DashboardSummary> run_dashboard_summary() {
  // The tenant and its default company come first: every other read is scoped by the tenant,
  // and the default company brings its owner role and project. Made while the role and
  // project reads ran, they would be counted or not by chance.
  NUVRA_TRY_LET(co::LocalTenantContext tenant, co::resolve_local_tenant_context());
  // A failure is not returned at once: the company read below reports it, so it takes its place in
  // the order in which errors are checked.
  auto ensured = co::ensure_default_company(tenant.tenant_id, tenant.owner_user_id);
  auto usage = start_read([] { return read_usage_overview(); });
  // This read, like those of roles and approvals, captures locals by reference. The function must
  // therefore not return before every get below has finished.
  auto companies = start_read([&]() -> Result<std::vector<co::Company>> {
    if (!ensured) return fail(ensured.error());
    return co::list_active_companies(tenant.tenant_id);
  });
  // The project listing the company views use, which also mends torn project manifests.
  auto projects = start_read([] {
    co::ProjectListQuery query;
    query.limit = 200;
    return co::recover_project_manifests(query);
  });
  auto roles = start_read([&] { return read_company_roles(tenant.tenant_id); });
  auto runs = start_read([] { return read_first_workflow_runs(); });
  auto approvals = start_read([&] { return read_approval_records(tenant.tenant_id, "pending", 20); });
  // Every read finishes before any result is looked at.
  auto usage_result = usage.get();
  auto company_result = companies.get();
  auto project_result = projects.get();
  auto role_result = roles.get();
  auto run_result = runs.get();
  auto approval_result = approvals.get();
  // The order of these checks decides which error is reported when several reads fail: usage
  // first, approvals last.
  if (!usage_result) return fail(usage_result.error());
  if (!company_result) return fail(company_result.error());
  if (!project_result) return fail(project_result.error());
  if (!role_result) return fail(role_result.error());
  if (!run_result) return fail(run_result.error());
  if (!approval_result) return fail(approval_result.error());

  SummaryReads reads;
  for (const co::Company& company : *company_result)
    reads.companies.push_back({company.archived_at});
  for (const co::Project& project : *project_result) {
    reads.projects.push_back({project.status, project.archived_at});
  }
  for (const co::CompanyRole& role : *role_result) {
    reads.roles.push_back(
        {role.status, role.mission_md, role.operating_rules_md, role.success_metrics_md});
  }
  for (const auto& run : *run_result) reads.run_started_at.push_back(run.started_at);
  // The number of rows returned, from a listing asked for at most 20 pending approvals.
  reads.pending_approvals = approval_result->size();
  reads.usage_estimated_cost = usage_result->estimated_cost;
  reads.usage_success_rate = usage_result->success_rate;
  return build_dashboard_summary(reads, now());
}

// Unlike the summary, this does not ensure the default company. The tenant is needed only for the
// approvals, but an error in resolving it ends the call before any read starts.
Result<DashboardTrends> run_dashboard_trends(std::string_view locale) {
  NUVRA_TRY_LET(co::LocalTenantContext tenant, co::resolve_local_tenant_context());
  auto usage = start_read([] { return read_usage_overview(); });
  auto runs = start_read([] { return read_first_workflow_runs(); });
  // No status filter: the daily points count approvals of every status, and the pending ones are
  // picked out in the fold.
  auto approvals = start_read([&] { return read_approval_records(tenant.tenant_id, std::nullopt, 50); });
  auto usage_result = usage.get();
  auto run_result = runs.get();
  auto approval_result = approvals.get();
  if (!usage_result) return fail(usage_result.error());
  if (!run_result) return fail(run_result.error());
  if (!approval_result) return fail(approval_result.error());
  TrendReads reads;
  for (const auto& run : *run_result) reads.runs.emplace_back(run.started_at, run.status);
  for (const auto& a : *approval_result) reads.approvals.emplace_back(a.created_at, a.status);
  reads.usage_estimated_cost = usage_result->estimated_cost;
  reads.usage_success_rate = usage_result->success_rate;
  return build_dashboard_trends(reads, now(), locale);
}

// Starts four reads, waits for all of them and only then looks at errors. The service status and
// the usage overview are required, and the first error among them is returned, status before
// usage.
Result<DashboardSystemHealth> run_dashboard_system_health() {
  auto status = start_read([] {
    return run_blocking_wait("get_service_status", [] {
      return Result<service::ServiceStatus>(service::read_gateway_service_status());
    });
  });
  auto usage = start_read([] { return read_usage_overview(); });
  auto skills = start_read([] { return skills::read_skills_sync_status(); });
  auto info = start_read([] {
    return run_blocking_wait("get_system_info", [] {
      return Result<domain::diagnostics::SystemInfo>(domain::diagnostics::get_system_info());
    });
  });
  auto status_result = status.get();
  auto usage_result = usage.get();
  DashboardSystemHealth health;
  // Stored as the read returns it, with no error check here.
  health.skills_sync_status = skills.get();
  auto info_result = info.get();
  if (!status_result) return fail(status_result.error());
  if (!usage_result) return fail(usage_result.error());
  health.status = std::move(*status_result);
  health.usage_overview = std::move(*usage_result);
  // The system information is optional: when its read fails, the field keeps its default and the
  // rest of the answer is still returned.
  if (info_result) health.system_info = std::move(*info_result);
  return health;
}

}  // namespace nuvra::commands::dashboard
