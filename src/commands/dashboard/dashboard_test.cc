// The summary's figures from its reads, and the reads over the desktop's stores.
#include "commands/dashboard/dashboard.h"

#include <gtest/gtest.h>

#include "domain/company/company_service.h"
#include "storage_plane/roots.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::dashboard {
namespace {

// Uses EXPECT because ASSERT needs a function returning void. A bad text therefore fails the test
// but lets it run on with a default Timestamp.
Timestamp at(std::string_view text) {
  auto t = parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(Timestamp{});
}

TEST(DashboardSummaryTest, FiguresFromTheReads) {
  SummaryReads reads;
  // An archived_at value of any date takes a company out of the count, leaving two of three.
  reads.companies = {{std::nullopt}, {"2025-01-01T00:00:00Z"}, {std::nullopt}};
  // The status must match exactly, so "Active" is not counted and only the first project remains.
  reads.projects = {{"active", std::nullopt},
                    {"active", "2025-01-01T00:00:00Z"},  // archived: counts nowhere
                    {"Active", std::nullopt},
                    {"paused", std::nullopt}};
  // Active and at risk are counted independently. The first two roles are active, since "active "
  // with its trailing space does not match; the second and third are at risk, since whitespace
  // alone counts as blank and status plays no part.
  reads.roles = {{"active", "m", "r", "s"},
                 {"active", " \n", "r", "s"},
                 {"archived", "", "r", "s"},  // at risk, not active
                 {"active ", "m", "r", "s"}};
  // With now at 2025-03-08T00:00:00Z the window opens at 2025-03-01T00:00:00Z. The third text is
  // 2025-03-07T23:30:00Z, half an hour before now, so it counts with the first and runs_7d is 2.
  // Unreadable text is skipped without failing the summary.
  reads.run_started_at = {
      "2025-03-01T00:00:00Z",       // exactly seven days before: counts
      "2025-02-28T23:59:59Z",       // one second earlier: does not
      "2025-03-08T07:30:00+08:00",  // the same instant in another zone
      "not a time",
  };
  reads.pending_approvals = 20;
  reads.usage_estimated_cost = std::nullopt;
  reads.usage_success_rate = 0.5;
  const DashboardSummary s = build_dashboard_summary(reads, at("2025-03-08T00:00:00Z"));
  EXPECT_EQ(s.active_companies, 2u);
  EXPECT_EQ(s.active_projects, 1u);
  EXPECT_EQ(s.active_roles, 2u);
  EXPECT_EQ(s.risk_roles, 2u);
  EXPECT_EQ(s.runs_7d, 2u);
  EXPECT_EQ(s.pending_approvals, 20u);
  EXPECT_EQ(s.estimated_cost, 0.0);  // no cost reads as 0, not null
  // Comparing the whole text pins the key names, their order and the form of whole doubles, 0.0
  // rather than 0.
  EXPECT_EQ(to_json_text(s),
            R"({"schemaVersion":1,"activeCompanies":2,"activeRoles":2,"activeProjects":1,)"
            R"("runs7d":2,"pendingApprovals":20,"estimatedCost":0.0,"successRate":0.5,)"
            R"("riskRoles":2})");
  // JSON has no NaN, so the writer must put null there for the output to stay parseable.
  DashboardSummary odd = s;
  odd.success_rate = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(to_json_text(odd).find(R"("successRate":null)"), std::string::npos);
}

// The migrations are registered after the base SetUp and before any store is opened by a test
// body. A fatal failure in SetUp keeps the body from running.
class DashboardReadsTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
};

// Days are the machine's local days: a run at 23:30 UTC counts on the next day at UTC+8.
TEST(DashboardTrendsTest, SevenLocalDaysOldestFirst) {
  // POSIX TZ offsets count westward, so CST-8 means UTC+8. Pinning the zone makes the day
  // boundaries independent of the machine running the test.
  testing::ScopedEnv env;
  env.set("TZ", "CST-8");
  // 2026-12-29T10:00:00+08:00, a Tuesday in local time.
  const Timestamp now = *parse_rfc3339("2026-12-29T02:00:00Z");
  TrendReads reads;
  // The three runs on local 12-28 give that day 3 runs and 2 failures: failed and cancelled count
  // as failures, running does not. The unreadable time lands on no day.
  reads.runs = {{"2026-12-28T23:30:00Z", "completed"},  // local 12-29, today
                {"2026-12-28T10:00:00Z", "failed"},     // local 12-28
                {"2026-12-28T11:00:00Z", "cancelled"},  // local 12-28
                {"2026-12-28T12:00:00Z", "running"},    // local 12-28
                {"2026-12-22T10:00:00Z", "failed"},     // local 12-22, seven days ago: out
                {"yesterday", "failed"}};
  // The first approval is 2026-12-22T16:30:00Z, so bucketing by UTC day would push it out of the
  // window. The approved one still counts on its day, as the points take approvals of any status,
  // while the pending total takes the first and the last.
  reads.approvals = {{"2026-12-23T00:30:00+08:00", "pending"},  // local 12-23, the first day
                     {"2026-12-29T01:00:00Z", "approved"},
                     {"not a time", "pending"}};
  reads.usage_success_rate = 0.5;
  const DashboardTrends trends = build_dashboard_trends(reads, now, "zh-CN");
  ASSERT_EQ(trends.points.size(), 7u);
  EXPECT_EQ(trends.points[0], (DashboardTrendPoint{"周三", 0, 0, 1}));
  EXPECT_EQ(trends.points[5], (DashboardTrendPoint{"周一", 3, 2, 0}));
  EXPECT_EQ(trends.points[6], (DashboardTrendPoint{"周二", 1, 0, 1}));
  EXPECT_EQ(trends.today_runs, 1u);
  EXPECT_EQ(trends.pending_approvals, 2u);  // a status counts without a time
  EXPECT_EQ(trends.estimated_cost, 0.0);
  EXPECT_EQ(trends.success_rate, 0.5);
}

// The match is a case-sensitive prefix: "zh-TW" passes, while "ZH" and the too short "z" fall back
// to English.
TEST(DashboardTrendsTest, WeekdayLabelsByLocale) {
  const struct {
    const char* locale;
    const char* monday;
  } cases[] = {{"zh", "周一"}, {"zh-TW", "周一"}, {"ZH", "Mon"}, {"z", "Mon"}, {"", "Mon"},
               {"en", "Mon"}};
  for (const auto& c : cases) EXPECT_EQ(weekday_label(1, c.locale), c.monday) << c.locale;
  EXPECT_EQ(weekday_label(0, "en"), "Sun");
}

// The summary runs first and creates the default company. Listing afterwards must still find one,
// which shows that the second call does not create another.
TEST_F(DashboardReadsTest, AFreshDataDirectoryHasItsDefaultCompany) {
  auto summary = run_dashboard_summary();
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(summary->active_companies, 1u);
  EXPECT_EQ(summary->runs_7d, 0u);
  EXPECT_EQ(summary->pending_approvals, 0u);
  EXPECT_EQ(summary->estimated_cost, 0.0);
  auto companies = list_local_active_companies();
  ASSERT_TRUE(companies);
  EXPECT_EQ(companies->as_array().size(), 1u);
}

// A plain file stands where a folder is expected, so the usage read fails. rfind with position 0
// tests only the prefix, as the rest of the message depends on the system. The same text must come
// back from all three views.
TEST_F(DashboardReadsTest, AFailingUsageReadFailsBothViews) {
  std::filesystem::create_directories(storage_plane::backups_dir());
  testing::write_file(storage_plane::backups_dir() / "config", "not a folder");
  auto summary = run_dashboard_summary();
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().text().rfind("读取备份目录失败: ", 0), 0u) << summary.error().text();
  auto health = run_dashboard_system_health();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().text(), summary.error().text());
  auto trends = run_dashboard_trends("en");
  ASSERT_FALSE(trends);
  EXPECT_EQ(trends.error().text(), summary.error().text());
}

// Each search starts where the previous key was found, so the keys must appear in this order,
// though other text may lie between them. The last one also requires systemInfo to be an object,
// not the null of a failed read.
TEST_F(DashboardReadsTest, HealthCarriesItsFourRecordsInOrder) {
  auto health = run_dashboard_system_health();
  ASSERT_TRUE(health) << health.error().text();
  const std::string text = to_json_text(*health);
  const std::vector<std::string> keys = {
      R"("schemaVersion":1)", R"("status":{"running":)", R"("usageOverview":{"totalRequests":0)",
      R"("skillsSyncStatus":{"lastSyncedAt":)", R"("systemInfo":{"os":"windows","os_version":)"};
  std::size_t from = 0;
  for (const std::string& key : keys) {
    const std::size_t found = text.find(key, from);
    ASSERT_NE(found, std::string::npos) << key << " in " << text;
    from = found;
  }
}

}  // namespace
}  // namespace nuvra::commands::dashboard
