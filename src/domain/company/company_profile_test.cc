// The company profile: defaults on first read, the save's checks in order, the upsert keeping
// the row's identity, and the migration that takes in binding tables an older build made.
#include "domain/company/company_profile.h"
#include "domain/company/company_schema.h"

#include <gtest/gtest.h>

#include "domain/company/company_creation.h"
#include "domain/company/company_test_fixture.h"
#include "storage/migrations.h"
#include "storage/rows.h"

namespace nuvra::domain::company {
namespace {

// Gives each test one fresh company that has no profile row yet, so a test decides for itself
// whether the first call reads, which stores defaults, or saves.
class CompanyProfileTest : public CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    // The spaces around the summary are deliberate: the first read must turn it into the
    // description "makes things", which shows that the text is trimmed on the way.
    auto company = create_company("Acme", std::string("  makes things  "));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // company_.
    ASSERT_TRUE(company) << company.error().text();
    company_ = *company;
  }
  // An input that passes the checks with only the required fields set. The tests change one or two
  // fields of it, so a refusal can be put down to that change. Stage, description, goal, currency
  // and logo stay absent.
  OpcCompanyProfileUpsertInput valid() const {
    OpcCompanyProfileUpsertInput in;
    in.company_id = company_.id;
    in.name = "Acme Ltd";
    in.vision = "Build";
    in.primary_business = "Tools";
    return in;
  }
  Company company_;
};

TEST_F(CompanyProfileTest, FirstReadStoresTheDefaultsOnce) {
  // This read also writes: it stores a row whose name and description come from the company, while
  // stage and goal currency take the defaults checked below.
  auto first = get_company_profile(company_.id);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->name, "Acme");
  EXPECT_EQ(first->stage, "startup");
  EXPECT_EQ(first->annual_goal_currency, "CNY");
  EXPECT_EQ(first->description, "makes things");
  EXPECT_EQ(first->vision, "");
  EXPECT_EQ(first->logo_url, std::nullopt);
  EXPECT_EQ(first->created_by, tenant_.owner_user_id);
  // The second read must find the row stored by the first. An equal id together with a count of
  // one shows that the defaults were not inserted again.
  auto again = get_company_profile(company_.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM company_profiles WHERE company_id = '" + company_.id +
                   "'"),
            "1");
  // Reading names the missing row; saving refuses the company.
  EXPECT_EQ(get_company_profile("nope").error().text(),
            "Failed to read company: Query returned no rows");
  // An archived company has no profile to read or save, whatever its row still holds.
  auto gone = create_company("Gone", std::nullopt);
  ASSERT_TRUE(gone);
  // Archiving is done by SQL on the company row. The value need not be a time, since being
  // non-null is enough to hide the company.
  exec("UPDATE companies SET archived_at = 'x' WHERE id = '" + gone->id + "'");
  EXPECT_EQ(get_company_profile(gone->id).error().text(),
            "Failed to read company: Query returned no rows");
  OpcCompanyProfileUpsertInput in = valid();
  in.company_id = gone->id;
  EXPECT_EQ(save_company_profile(in).error().text(), "组织不存在");
}

TEST_F(CompanyProfileTest, SaveRefusesInTheOrderOfItsChecks) {
  // Each case pairs an edit of a valid input with the one message that must come back. A text of
  // 81, 121, 1001 or 301 characters is one over its limit.
  struct Case {
    std::function<void(OpcCompanyProfileUpsertInput&)> change;
    std::string error;
  } cases[] = {
      {[](auto& in) { in.name = "  "; }, "组织名称需为 1-80 字"},
      {[](auto& in) { in.name = std::string(81, 'n'); }, "组织名称需为 1-80 字"},
      {[](auto& in) { in.vision = ""; }, "组织愿景需为 1-200 字"},
      {[](auto& in) {
         // Two fields are wrong here, and the answer must be the vision's, which proves that the
         // vision is checked before the stage.
         in.vision = "";
         in.stage = "Growth";
       },
       "组织愿景需为 1-200 字"},
      {[](auto& in) {
         std::string v;
         for (int i = 0; i < 201; ++i) v += "愿";
         in.vision = v;
       },
       "组织愿景需为 1-200 字"},
      {[](auto& in) { in.primary_business = std::string(121, 'b'); }, "主营业务需为 1-120 字"},
      {[](auto& in) { in.stage = "Growth"; }, "组织阶段仅支持 startup/growth/mature"},
      {[](auto& in) { in.description = std::string(1001, 'd'); }, "组织简介最长 1000 字"},
      {[](auto& in) { in.annual_goal = std::string(301, 'g'); }, "年度目标最长 300 字"},
      {[](auto& in) {
         // A goal is filled in as well because the currency belongs to it: a profile saved without
         // a goal reads back with no currency.
         in.annual_goal = "1m";
         in.annual_goal_currency = "btc";
       },
       "年度目标币种仅支持 CNY/USD/GBP/EUR/JPY/SGD"},
      {[](auto& in) { in.company_id = "missing"; }, "组织不存在"},
  };
  for (const Case& c : cases) {
    // A new valid input is built for each case, so that the fault planted by one case cannot leak
    // into the next and hide which check answered.
    OpcCompanyProfileUpsertInput in = valid();
    c.change(in);
    auto saved = save_company_profile(in);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), c.error);
  }
  // Neither SetUp nor the refused saves may have made a row. A get_company_profile call anywhere
  // in this test would store defaults and break this count.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM company_profiles WHERE company_id = '" + company_.id +
                   "'"),
            "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_events WHERE event_type = 'company_profile.updated'"),
            "0");
}

TEST_F(CompanyProfileTest, SaveNormalisesAndKeepsTheRowIdentity) {
  // Reading first puts a default row in place, so the save below has to update it. The id and
  // creation time of that row are what the save must keep.
  auto first = get_company_profile(company_.id);
  ASSERT_TRUE(first);
  OpcCompanyProfileUpsertInput in = valid();
  std::string vision;
  // Exactly 200 characters, which is 600 bytes in UTF-8. The save accepts it, so the limit is
  // inclusive and counts characters; a byte count would refuse it.
  for (int i = 0; i < 200; ++i) vision += "愿";
  in.vision = vision;
  // A description of spaces only must be stored as absent, not as an empty text. The goal,
  // currency and logo after it check trimming and upper-casing.
  in.description = "   ";
  in.annual_goal = " 10m ";
  in.annual_goal_currency = "usd";
  in.logo_url = " /a.png ";
  // The clock moves on so that the new updated_at can differ from the first one; created_at must
  // stay the same in spite of it.
  advance(std::chrono::seconds(5));
  auto saved = save_company_profile(in);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->id, first->id);
  EXPECT_EQ(saved->created_at, first->created_at);
  EXPECT_NE(saved->updated_at, first->updated_at);
  EXPECT_EQ(saved->stage, "startup");
  EXPECT_EQ(saved->description, std::nullopt);
  EXPECT_EQ(saved->annual_goal, "10m");
  EXPECT_EQ(saved->annual_goal_currency, "USD");
  EXPECT_EQ(saved->logo_url, "/a.png");
  // Queried before the later saves of this test, while a single such event exists. The details
  // carry the company id and none of the profile's texts.
  EXPECT_EQ(scalar("SELECT details_json FROM audit_events WHERE event_type = "
                   "'company_profile.updated'"),
            "{\"companyId\":\"" + company_.id + "\"}");

  // The input still holds the goal " 10m ", and a goal without a currency falls back to CNY.
  in.annual_goal_currency = std::nullopt;
  EXPECT_EQ(save_company_profile(in)->annual_goal_currency, "CNY");
  // Without a goal there is no currency either, not even the CNY default. The logo shows that a
  // save replaces the whole profile: an absent field clears the stored one.
  in.annual_goal = std::nullopt;
  in.logo_url = std::nullopt;
  in.stage = "mature";
  auto cleared = save_company_profile(in);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->annual_goal_currency, std::nullopt);
  EXPECT_EQ(cleared->logo_url, std::nullopt);
  EXPECT_EQ(cleared->stage, "mature");
}

// The store beneath the service: a read that finds nothing fails (with a text the service can
// tell apart), a save inserts once and then updates in place, clearing what it is not given,
// and an archived profile is read and saved like any other.
TEST_F(CompanyProfileTest, StoreReadFailsWithoutAProfileAndSaveUpdatesInPlace) {
  auto connection = storage::open_app_database();
  ASSERT_TRUE(connection) << connection.error().text();
  auto missing = get_organization_profile(*connection, tenant_.tenant_id, company_.id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Failed to read organization profile: Query returned no rows");
  EXPECT_TRUE(is_missing_organization_profile(missing.error()));
  // The same prefix with another cause must not count as a missing profile, or a broken table
  // would look like a company that merely has no profile yet.
  EXPECT_FALSE(is_missing_organization_profile(
      Error("Failed to read organization profile: no such table: company_profiles")));

  OrganizationProfileUpsert in;
  in.tenant_id = tenant_.tenant_id;
  in.company_id = company_.id;
  in.name = "Acme";
  in.vision = "v";
  in.primary_business = "b";
  in.stage = "startup";
  in.logo_url = "/logo.png";
  in.annual_goal = "goal";
  in.annual_goal_currency = "USD";
  // Both user fields get the same name now and another name in the second save, so the comparison
  // can show that only updated_by follows the later save.
  in.created_by = in.updated_by = "first-user";
  auto first = save_organization_profile(*connection, in);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->id.size(), 36u);
  EXPECT_EQ(first->logo_url, "/logo.png");

  // The archive time is set by SQL because the upsert input has no field for it. The second save
  // must then leave it untouched.
  exec("UPDATE company_profiles SET archived_at = 'then' WHERE id = '" + first->id + "'");
  advance(std::chrono::seconds(3));
  in.name = "Acme Two";
  in.logo_url = std::nullopt;
  in.annual_goal = std::nullopt;
  in.annual_goal_currency = std::nullopt;
  in.created_by = in.updated_by = "second-user";
  auto second = save_organization_profile(*connection, in);
  ASSERT_TRUE(second) << second.error().text();
  // Plain texts convert to optionals here, so one comparison covers both kept values and cleared
  // ones. The field name is printed on failure, as the loop itself would not tell which row
  // differed.
  struct Case {
    const char* field;
    std::optional<std::string> got, expected;
  } cases[] = {
      {"id", second->id, first->id},
      {"created_at", second->created_at, first->created_at},
      {"created_by", second->created_by, "first-user"},
      {"updated_by", second->updated_by, "second-user"},
      {"archived_at", second->archived_at, "then"},
      {"name", second->name, "Acme Two"},
      {"logo_url", second->logo_url, std::nullopt},
      {"annual_goal", second->annual_goal, std::nullopt},
      {"annual_goal_currency", second->annual_goal_currency, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.field;
  EXPECT_NE(second->updated_at, first->updated_at);
  // The count has no filter, so an extra row under any company or tenant would show up as well.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM company_profiles"), "1");

  // The company id is right and only the tenant differs, so the read must match on both, and the
  // failure is the same as for a missing profile.
  auto other_tenant = get_organization_profile(*connection, "another-tenant", company_.id);
  ASSERT_FALSE(other_tenant);
  EXPECT_EQ(other_tenant.error().text(),
            "Failed to read organization profile: Query returned no rows");
  // The service still answers an archived profile rather than making a second one.
  auto read = get_company_profile(company_.id);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->id, first->id);
}

TEST(ProfileLimits, CountCharactersNotBytes) {
  std::string goal;
  // 300 characters of three bytes each make 900 bytes and still fit; one more ASCII letter makes
  // 301 characters and is too long.
  for (int i = 0; i < 300; ++i) goal += "年";
  EXPECT_FALSE(profile_annual_goal_too_long(goal));
  EXPECT_TRUE(profile_annual_goal_too_long(goal + "x"));
  EXPECT_FALSE(profile_annual_goal_too_long(std::nullopt));
  EXPECT_FALSE(profile_description_too_long(std::string(1000, 'd')));
  EXPECT_TRUE(profile_description_too_long(std::string(1001, 'd')));
}

// A database where an older build made the binding tables with few columns, and companies
// without profiles: after the profile steps and the compliance step that stamps the profiles,
// every reader finds the full schema and the old rows.
TEST(ProfileMigration, TakesInPartialTablesAndGivesLiveCompaniesAProfile) {
  auto db = storage::Connection::open(":memory:");
  ASSERT_TRUE(db) << db.error().text();
  // The rows are chosen to be told apart later. u0 is inserted second but is the older user, c2 is
  // archived, and the skill binding has just three columns. Of the workflow bindings one is live
  // with mode cron, one is archived, and one names the role ghost, which company_roles does not
  // hold.
  ASSERT_TRUE(db->exec(
      "CREATE TABLE users (id TEXT, created_at TEXT);"
      "INSERT INTO users VALUES ('u1', '2024'), ('u0', '2023');"
      "CREATE TABLE tenants (id TEXT PRIMARY KEY); INSERT INTO tenants VALUES ('t');"
      "CREATE TABLE company_roles (id TEXT PRIMARY KEY);"
      "CREATE TABLE companies (id TEXT PRIMARY KEY, tenant_id TEXT, name TEXT, summary TEXT, "
      "created_at TEXT, updated_at TEXT, archived_at TEXT);"
      "INSERT INTO companies VALUES ('c1', 't', 'One', 's', 'a', 'b', NULL),"
      "('c2', 't', 'Two', '', 'a', 'b', 'gone');"
      "CREATE TABLE role_skill_bindings (id TEXT PRIMARY KEY, role_id TEXT, archived_at TEXT);"
      "INSERT INTO role_skill_bindings VALUES ('s1', 'r1', NULL);"
      "CREATE TABLE workflow_bindings (tenant_id TEXT, company_id TEXT, company_role_id TEXT, "
      "workflow_id TEXT, trigger_mode TEXT, created_at TEXT, updated_at TEXT, archived_at TEXT);"
      "INSERT INTO company_roles VALUES ('r1');"
      "INSERT INTO workflow_bindings VALUES ('t', 'c1', 'r1', 'w', 'cron', 'a', 'b', NULL),"
      "('t', 'c1', 'r1', 'w2', 'auto', 'a', 'b', 'x'), ('t', 'c1', 'ghost', 'w', 'manual', 'a', "
      "'b', NULL);"));
  std::vector<storage::Migration> steps;
  // The steps must be registered before app_migrations is read, since the loop picks them from
  // that list by id.
  ASSERT_TRUE(register_company_migrations());
  for (const storage::Migration& m : storage::app_migrations()) {
    if (m.id.starts_with("0012_") || m.id.starts_with("0013_") ||
        m.id == "0022_saas_compliance_departments") {
      steps.push_back(m);
    }
  }
  // Guards the selection: a renamed step, or a second one sharing a prefix, fails here rather than
  // as a puzzling schema error below.
  ASSERT_EQ(steps.size(), 3u);
  auto applied = storage::apply_migrations(*db, steps);
  ASSERT_TRUE(applied) << applied.error().text();
  auto text = [&](std::string_view sql) {
    auto s = db->prepare(sql);
    EXPECT_TRUE(s);
    EXPECT_TRUE(storage::step_to_row(*s));
    return s->column_text(0);
  };
  // In SQLite joining with a NULL gives NULL, so this text also proves that the added columns were
  // filled. The creator is u0, the user with the earliest creation time.
  EXPECT_EQ(text("SELECT skill_id || '|' || priority || '|' || created_by || '|' || created_at "
                 "FROM role_skill_bindings"),
            "|100|u0|1970-01-01T00:00:00+00:00");
  // group_concat would list every profile, so the single entry shows that archived c2 got none.
  // The description is c1's summary.
  EXPECT_EQ(text("SELECT group_concat(company_id || ':' || name || ':' || description || ':' || "
                 "stage || ':' || created_by) FROM company_profiles"),
            "c1:One:s:startup:u0");
  // Three old rows went in and one is left: archived w2 is gone, and the remaining row for w has
  // the trigger mode manual.
  EXPECT_EQ(text("SELECT group_concat(workflow_id || ':' || trigger_mode) FROM "
                 "role_workflow_bindings"),
            "w:manual");
  EXPECT_EQ(text("SELECT COUNT(*) FROM pragma_table_info('company_profiles') WHERE name = "
                 "'annual_goal_currency'"),
            "1");
}

}  // namespace
}  // namespace nuvra::domain::company
