// The role center's operations: limits in order, similar names by slug, templates, the
// archive cascade and the reporting tree's checks, each with its audit event.
#include "domain/company/company_role_service.h"

#include <thread>

#include <gtest/gtest.h>

#include "domain/company/company_creation.h"
#include "domain/company/company_test_fixture.h"

namespace nuvra::domain::company {
namespace {

// Runs the role center's operations against a real test database, with one company created before
// each test. The helpers shorten the calls, and error_of turns a result into text, so that one
// comparison covers both success and the exact refusal. Most checks read the returned role; others
// query audit_events or company_roles directly to see what was stored. The last test runs the same
// creation from several threads to show that checking a name and inserting it act as one step.
class CompanyRoleServiceTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto company = create_company("Acme", std::nullopt);
    ASSERT_TRUE(company) << company.error().text();
    company_ = *company;
  }
  // The input takes company, template, title, summary in that order, which is not the order of
  // this helper's parameters.
  Result<CompanyRole> create(std::string title, std::optional<std::string> summary = {},
                             std::optional<std::string> tmpl = {}) {
    return create_company_role_in_center(
        {company_.id, std::move(tmpl), std::move(title), std::move(summary)});
  }
  // A failed creation is recorded with EXPECT, because gtest's ASSERT macros only work in
  // functions returning void. The test then goes on with an empty role, so later failures may just
  // follow from this one.
  CompanyRole made(std::string title) {
    auto r = create(std::move(title));
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(CompanyRole{});
  }
  Result<CompanyRole> report(const CompanyRole& role, std::optional<std::string> to) {
    return update_company_role_reporting({role.id, std::move(to)});
  }
  // The values are spliced into the SQL text, so an argument containing a single quote would break
  // the statement. The id also serves as source_ref and slug.
  void add_template(std::string_view id, std::string_view summary, std::string_view mission) {
    exec(fmt::format(
        "INSERT INTO role_templates (id, tenant_id, source_kind, source_ref, slug, title, "
        "summary, status, mission_md, rules_md, success_metrics_md, created_by, updated_by, "
        "created_at, updated_at) VALUES ('{0}', '{1}', 'custom', '{0}', '{0}', 'T', '{2}', "
        "'active', '{3}', 'rules', 'kpi', '{4}', '{4}', 'x', 'x')",
        id, tenant_.tenant_id, summary, mission, tenant_.owner_user_id));
  }
  static std::string error_of(const auto& r) { return r ? "<ok>" : r.error().text(); }
  Company company_;
};

TEST_F(CompanyRoleServiceTest, CreationChecksInOrderAndRefusesSimilarNames) {
  EXPECT_EQ(error_of(create_company_role_in_center({"other", {}, "x", {}})), "组织不存在");
  // Each character takes three bytes in UTF-8, so the accepted title is 240 bytes long: the limit
  // counts characters, not bytes.
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "角";
  EXPECT_TRUE(create(eighty));
  EXPECT_EQ(error_of(create(eighty + "角")), "角色名称需为 1-80 字");
  // Three spaces are within 1-80 as typed, so the refusal shows that the title is trimmed before
  // it is measured.
  EXPECT_EQ(error_of(create("   ")), "角色名称需为 1-80 字");
  EXPECT_EQ(error_of(create("Long", std::string(241, 's'))), "角色摘要需为 1-240 字");
  EXPECT_NE(
      error_of(create("T", {}, std::string("missing"))).find("Failed to read template details"),
      std::string::npos);

  const CompanyRole lead = made("Sales Lead");
  EXPECT_EQ(lead.slug, "sales-lead");
  EXPECT_EQ(lead.status, "draft");
  EXPECT_EQ(lead.headcount_mode, "single_agent");
  // With neither a summary nor a template the role gets this placeholder text.
  EXPECT_EQ(lead.summary, "待补充角色职责摘要");
  EXPECT_EQ(lead.config_json.at("createdFrom"), "role_center");
  // The title reduces to the slug "sales-lead" again. The message quotes it trimmed at both ends
  // but with its inner double space kept.
  EXPECT_EQ(error_of(create(" Sales  lead! ")),
            "该组织下已存在名称相近的角色「Sales  lead!」，请使用不同的名称");
  // An archived role no longer counts as similar, but its slug stays in the table's unique
  // index, so the store refuses the insert.
  ASSERT_TRUE(change_company_role_status(lead.id, "archived"));
  EXPECT_NE(error_of(create("Sales Lead")).find("Failed to create company role: "),
            std::string::npos);
  // The details are compared as whole text, so the order of the keys and the explicit null for a
  // missing template are part of what is checked.
  EXPECT_EQ(scalar("SELECT details_json FROM audit_events WHERE event_type = "
                   "'company_role.created' AND scope_id = '" +
                   lead.id + "'"),
            "{\"companyId\":\"" + company_.id + "\",\"templateId\":null}");
}

// The similar-name check covers the whole tenant: a role of one company blocks the name in
// every other one, while archived roles and another name do not.
TEST_F(CompanyRoleServiceTest, SimilarNamesAreRefusedAcrossTheTenantsCompanies) {
  auto other = create_company("Other", std::nullopt);
  ASSERT_TRUE(other) << other.error().text();
  const CompanyRole held = made("Market Scout");
  const CompanyRole gone = made("Old Scout");
  ASSERT_TRUE(change_company_role_status(gone.id, "archived"));
  const struct {
    std::string title;
    std::string error;  // "<ok>": created in the other company
  } cases[] = {
      {"market-scout", "该组织下已存在名称相近的角色「market-scout」，请使用不同的名称"},
      {" MARKET  scout ", "该组织下已存在名称相近的角色「MARKET  scout」，请使用不同的名称"},
      {"Old Scout", "<ok>"},
      {"Market Scouts", "<ok>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(error_of(create_company_role_in_center({other->id, std::nullopt, c.title, {}})),
              c.error);
  }
  // Two of the four cases succeed, so a count of two also shows that the refused ones left no row
  // behind.
  EXPECT_EQ(scalar("SELECT count(*) FROM company_roles WHERE company_id = '" + other->id + "'"),
            "2");
  EXPECT_EQ(held.company_id, company_.id);
}

TEST_F(CompanyRoleServiceTest, TemplatesGiveDefaultsAndFillOnlyBlankContent) {
  add_template("t1", "", "mission from template");
  // The id is trimmed before the lookup: " t1 " finds the template and is stored as "t1".
  auto from = create("Writer", {}, std::string(" t1 "));
  ASSERT_TRUE(from) << from.error().text();
  EXPECT_EQ(from->role_template_id, "t1");
  // The template's empty summary is taken as it is; the placeholder is not used when a template is
  // given.
  EXPECT_EQ(from->summary, "");
  EXPECT_EQ(from->mission_md, "mission from template");
  EXPECT_EQ(from->operating_rules_md, "rules");
  // An id of this form is looked up in a built-in pack instead of role_templates, hence the
  // different error.
  EXPECT_EQ(error_of(create("B", {}, std::string("builtin__pack__a"))), "未找到内置模板包: agency-agents");

  const CompanyRole plain = made("Plain");
  add_template("t2", "template summary", "m2");
  auto linked = change_company_role_template({plain.id, std::string("t2")});
  ASSERT_TRUE(linked) << linked.error().text();
  EXPECT_EQ(linked->role_template_id, "t2");
  EXPECT_EQ(linked->summary, "待补充角色职责摘要");  // its own, not blank
  EXPECT_EQ(linked->mission_md, "m2");
  EXPECT_EQ(linked->success_metrics_md, "kpi");
  // A blank id means unlinking. The content filled in by the template stays with the role.
  auto unlinked = change_company_role_template({plain.id, std::string("  ")});
  ASSERT_TRUE(unlinked);
  EXPECT_FALSE(unlinked->role_template_id);
  EXPECT_EQ(unlinked->mission_md, "m2");
}

TEST_F(CompanyRoleServiceTest, ContentLimitsAreCheckedInOrder) {
  const CompanyRole role = made("Editor");
  // Rules and metrics stay short and valid, so only the three varied texts can cause a refusal.
  auto input = [&](std::string title, std::string summary, std::string mission) {
    return OpcCompanyRoleContentUpdateInput{role.id, title, summary, mission, "r", "k"};
  };
  EXPECT_TRUE(update_company_role_content(input("Editor", "s", std::string(5000, 'm'))));
  EXPECT_EQ(error_of(update_company_role_content(input("Editor", "s", std::string(5001, 'm')))),
            "角色使命内容过长");
  EXPECT_EQ(error_of(update_company_role_content(input("Editor", "   ", ""))),
            "角色摘要需为 1-240 字");
  // All three texts are empty, yet the title's error is returned, so the title is checked before
  // the summary.
  EXPECT_EQ(error_of(update_company_role_content(input("", "", ""))), "角色名称需为 1-80 字");
  EXPECT_NE(error_of(update_company_role_content({"nope", "t", "s", "", "", ""}))
                .find("Failed to read company role: "),
            std::string::npos);
}

TEST_F(CompanyRoleServiceTest, ReportingRefusesSelfAndCyclesAndArchivingDetachesReports) {
  const CompanyRole a = made("A");
  const CompanyRole b = made("B");
  EXPECT_EQ(error_of(report(a, a.id)), "角色不能汇报给自己");
  EXPECT_EQ(error_of(report(a, std::string("ghost"))), "上级角色不存在");
  auto other = create_company("Other", std::nullopt);
  ASSERT_TRUE(other) << other.error().text();
  auto foreign = create_company_role_in_center({other->id, std::nullopt, "Z", std::nullopt});
  ASSERT_TRUE(foreign) << foreign.error().text();
  EXPECT_EQ(error_of(report(a, foreign->id)), "上级角色必须属于同一个组织");
  ASSERT_TRUE(report(a, b.id));
  // A already reports to B. Following the chain upward from A reaches B, so letting B report to A
  // would close a loop.
  EXPECT_EQ(error_of(report(b, a.id)), "汇报关系会形成循环");

  // Status names are matched with their case, so "Active" is unknown.
  EXPECT_EQ(error_of(change_company_role_status(b.id, "Active")), "不支持的治理对象状态: Active");
  const CompanyRole c = made("C");
  const CompanyRole d = made("D");
  ASSERT_TRUE(report(c, b.id));
  ASSERT_TRUE(report(d, b.id));
  // Emptying the table leaves only the events of the archiving to be counted.
  exec("DELETE FROM audit_events");
  auto archived = change_company_role_status(b.id, "archived");
  ASSERT_TRUE(archived) << archived.error().text();
  EXPECT_TRUE(archived->archived_at);
  // A, C and D each lose their superior first, giving three reporting events, and B's own status
  // change comes last.
  EXPECT_EQ(scalar("SELECT group_concat(event_type, ',') FROM (SELECT event_type FROM "
                   "audit_events ORDER BY rowid)"),
            "company_role.reporting_updated,company_role.reporting_updated,"
            "company_role.reporting_updated,company_role.status_changed");
  EXPECT_EQ(scalar("SELECT count(*) FROM company_roles WHERE reports_to_role_id IS NOT NULL"), "0");
  auto back = change_company_role_status(b.id, "paused");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->archived_at);
}

// The check for similar names and the insert must not interleave between writers. If they did, a
// loser would hit the unique index and get the store's error, which counts in neither total. One
// and seven add up to all eight writers, so no other failure occurred.
TEST_F(CompanyRoleServiceTest, EightWritersOfOneNameMakeOneRole) {
  std::vector<std::thread> writers;
  std::atomic<int> created = 0;
  std::atomic<int> similar = 0;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&] {
      auto r = create("Twin");
      if (r) {
        ++created;
      } else if (r.error().text().find("名称相近") != std::string::npos) {
        ++similar;
      }
    });
  }
  // The threads use the counters by reference, so they must all be joined before the totals are
  // read.
  for (auto& w : writers) w.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(similar.load(), 7);
}

}  // namespace
}  // namespace nuvra::domain::company
