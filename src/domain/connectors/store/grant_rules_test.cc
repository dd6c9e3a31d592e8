// The grant rules in their order, the grant writer's upsert, and manual resources.
#include "domain/connectors/store/grant_rules.h"

#include <gtest/gtest.h>

#include <thread>

#include "domain/connectors/store/store_test_support.h"

namespace nuvra::domain::connectors::store {
namespace {

// Seeds instances and resources that each lack one thing the rules ask for, so a test can trigger
// a chosen refusal while the other rules pass. Scope tables are absent by default; the test about
// scope rows creates them itself.
class GrantRulesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    instance("app:mail", "configured", R"(["mail.read","mail.send"])");
    // Not configured, yet it offers mail.read, so the status rule can be tested apart from the
    // capability rule.
    instance("app:draft", "not-configured", R"(["mail.read"])");
    instance("app:browser_automation", "configured", R"(["browser.capture.library","web.read"])");
    // Narrower than its instance: mail.send passes the instance's list and fails on this resource.
    resource("r-box", "app:mail", "configured", R"(["mail.read"])");
    resource("r-any", "app:mail", "configured", "[]");
    resource("r-off", "app:mail", "disabled", "[]");
    instance("app:other");
    // Exists, but under another instance, so it gets past the lookup and fails on ownership.
    resource("r-foreign", "app:other");
    // Without the company tables every role, project and organization scope is accepted. The
    // founder program tables and the cloud workspace links go first: they reference both
    // projects and companies.
    exec(
        "DROP TABLE IF EXISTS founder_program_application_cases;"
        "DROP TABLE IF EXISTS startup_profile_revisions; DROP TABLE IF EXISTS "
        "cloud_workspace_links;"
        "DROP TABLE IF EXISTS company_roles; DROP TABLE IF EXISTS projects;"
        "DROP TABLE IF EXISTS companies;");
  }
  // Leaves id and status unset, so a grant made from it gets a generated id and becomes active
  // unless the test says otherwise.
  static UpsertConnectionGrantInput input(std::string scope_kind, std::string scope_id,
                                          std::optional<std::string> capability = std::nullopt,
                                          std::optional<std::string> resource = std::nullopt,
                                          std::string instance = "app:mail") {
    UpsertConnectionGrantInput in;
    in.instance_id = std::move(instance);
    in.scope_kind = std::move(scope_kind);
    in.scope_id = std::move(scope_id);
    in.capability_id = std::move(capability);
    in.resource_id = std::move(resource);
    return in;
  }
  // Returns a marker on success, so a case that should have been refused shows up as a readable
  // mismatch. In that case the grant really has been written.
  std::string refusal(const UpsertConnectionGrantInput& in) {
    auto stored = store_connection_grant(db_, in);
    return stored ? "<stored>" : stored.error().text();
  }
};

// Most cases break a single rule. The pairing case with r-foreign breaks two, ownership and the
// capture rule, and expects the ownership message because that check runs first.
TEST_F(GrantRulesTest, RefusalsInTheRulesOrder) {
  const std::string paired = "paired:" + std::string(64, 'a');
  struct Case {
    UpsertConnectionGrantInput in;
    std::string expected;
  };
  // The messages quote the value as it was given, not its folded form, which is why " team "
  // appears with its spaces.
  std::vector<Case> cases = {
      {input("role", "r", {}, {}, "  "), "连接实例不能为空"},
      {input("role", "r", {}, {}, "app:none"), "连接实例不存在: app:none"},
      {input("role", "r", {}, "r-none"), "连接资源不存在: r-none"},
      {input("role", "r", {}, "r-foreign"), "连接资源不属于目标实例"},
      {input(" team ", "r"), "不支持的授权范围:  team "},
      {input("role", "  "), "授权对象 ID 不能为空"},
      {input("browser_pairing", "paired:" + std::string(64, 'A')), "浏览器配对授权的范围无效"},
      {input("browser_pairing", paired, "browser.capture.library", "r-box"),
       "浏览器保存权限只能绑定当前配对的浏览器"},
      {input("browser_pairing", paired, "browser.capture.library", "r-foreign"),
       "连接资源不属于目标实例"},
      {input("browser_pairing", paired, "web.read", {}, "app:browser_automation"),
       "浏览器保存权限只能绑定当前配对的浏览器"},
      {input("role", "r", "browser.capture.library", {}, "app:browser_automation"),
       "浏览器保存权限只能绑定当前配对的浏览器"},
      {input("role", "r", {}, {}, "app:draft"),
       "连接实例尚未配置完成，不能授予 active 权限: app:draft"},
      {input("role", "r", {}, "r-off"), "连接资源尚未配置完成，不能授予 active 权限: r-off"},
      {input("role", "r", "mail.delete"), "连接实例不提供能力: mail.delete"},
      {input("role", "r", "mail.send", "r-box"), "连接资源不支持能力 mail.send: r-box"},
  };
  // Added separately because input() takes no status. The two spaces in the expected text are the
  // message's own and the one in " Paused".
  UpsertConnectionGrantInput bad_status = input("role", "r");
  bad_status.status = " Paused";
  cases.push_back({bad_status, "不支持的授权状态:  Paused"});
  for (const Case& c : cases) EXPECT_EQ(refusal(c.in), c.expected) << c.expected;
  // Every refusal comes before the insert, so no case may leave a row behind.
  EXPECT_EQ(text("SELECT COUNT(1) FROM app_connection_grants"), "0");
}

TEST_F(GrantRulesTest, WhatPassesAndHowItIsStored) {
  // A scope kind of ORG with spaces is stored as organization; no status is active.
  auto org = store_connection_grant(db_, input(" ORG ", " company-1 ", " mail.read "));
  ASSERT_TRUE(org) << org.error().text();
  EXPECT_EQ(org->scope_kind, "organization");
  EXPECT_EQ(org->scope_id, "company-1");
  EXPECT_EQ(org->capability_id, "mail.read");
  EXPECT_EQ(org->status, "active");
  // No id was given, so this is a generated UUID in text form: 32 hexadecimal digits and 4
  // hyphens.
  EXPECT_EQ(org->id.size(), 36u);
  // A disabled grant needs no configured instance, but the capability rule still applies.
  UpsertConnectionGrantInput draft = input("role", "r", "mail.read", {}, "app:draft");
  // The mixed case shows that the status is folded before it is compared.
  draft.status = "Disabled";
  EXPECT_TRUE(store_connection_grant(db_, draft));
  draft.capability_id = "mail.send";
  EXPECT_EQ(refusal(draft), "连接实例不提供能力: mail.send");
  // A resource with an empty capability list supports every capability of the instance.
  EXPECT_TRUE(store_connection_grant(db_, input("project", "p", "mail.send", "r-any")));
  // The letter f is the last one the digit check accepts.
  const std::string paired = "paired:" + std::string(64, 'f');
  EXPECT_TRUE(store_connection_grant(
      db_,
      input("browser_pairing", paired, "browser.capture.library", {}, "app:browser_automation")));
}

TEST_F(GrantRulesTest, AnUpsertOfTheSameIdKeepsItsCreationTime) {
  UpsertConnectionGrantInput in = input("role", "r1", "mail.read");
  in.id = "g-fixed";
  ASSERT_TRUE(store_connection_grant(db_, in));
  // Overwrites both times with text no clock can produce. Comparing two real timestamps could
  // mislead, since two quick writes may get the same one.
  exec("UPDATE app_connection_grants SET created_at = 'first', updated_at = 'first'");
  in.scope_id = "r2";
  in.status = "disabled";
  auto again = store_connection_grant(db_, in);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->created_at, "first");
  EXPECT_NE(again->updated_at, "first");
  EXPECT_EQ(again->scope_id, "r2");
  // One row shows that the second write updated the first rather than adding another.
  EXPECT_EQ(text("SELECT COUNT(1) FROM app_connection_grants"), "1");
}

TEST_F(GrantRulesTest, ScopeRowsMustExistAndNotBeArchived) {
  // SetUp dropped these tables, so they have to be back before a missing row can be told from a
  // missing table.
  scope_tables();
  EXPECT_EQ(refusal(input("role", "role-1")), "授权角色不存在: role-1");
  // Sets archived_at while the status is still active; the next update reverses the two. Each mark
  // must be enough on its own.
  exec("INSERT INTO company_roles VALUES ('role-1', 'c', 'active', 'yesterday')");
  EXPECT_EQ(refusal(input("role", "role-1")), "授权角色已归档: role-1");
  exec("UPDATE company_roles SET archived_at = NULL, status = 'archived'");
  EXPECT_EQ(refusal(input("role", "role-1")), "授权角色已归档: role-1");
  exec("UPDATE company_roles SET status = 'active'");
  EXPECT_EQ(refusal(input("role", "role-1")), "<stored>");
  // Without the table the scope is accepted unchecked.
  exec("DROP TABLE projects");
  EXPECT_EQ(refusal(input("project", "anything")), "<stored>");
}

// Uses the overload that opens its own connection, so 16 threads write through 16 connections to
// one database. The immediate transaction makes each writer take the write lock before it reads,
// so the writers queue instead of failing halfway.
TEST_F(GrantRulesTest, ConcurrentWritersOfDistinctGrantsLoseNothing) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      UpsertConnectionGrantInput in = input("role", "role-" + std::to_string(t), "mail.read");
      // Failures are only counted here, in an atomic because the threads share it, and are checked
      // after the join.
      if (!store_connection_grant(in)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(text("SELECT COUNT(1) FROM app_connection_grants"), "16");
}

TEST_F(GrantRulesTest, SlugsAndCapabilityLists) {
  EXPECT_EQ(slugify_connection_id_part("  App:Mail / Inbox  "), "app-mail-inbox");
  // Every character is trimmed off, which leads to the fallback word.
  EXPECT_EQ(slugify_connection_id_part("--"), "resource");
  EXPECT_EQ(slugify_connection_id_part("a.b_c"), "a.b_c");
  // The later "a" repeats the trimmed " a ", and both blank entries drop out, leaving two in
  // first-seen order.
  EXPECT_EQ(normalize_capability_ids({" a ", "", "b", "a", "  "}),
            (std::vector<std::string>{"a", "b"}));
}

TEST_F(GrantRulesTest, ManualResources) {
  UpsertConnectionResourceInput in;
  in.instance_id = " app:mail ";
  in.kind = " Mail-Box ";
  in.display_name = " Work ";
  in.capability_ids = std::vector<std::string>{" mail.read ", "", "mail.read", "mail.send"};
  in.source_ref = "Folder/Work Mail";
  auto stored = upsert_connection_resource(in);
  ASSERT_TRUE(stored) << stored.error().text();
  // The instance and source parts are slugged and the kind is folded, so "Folder/Work Mail" ends
  // the id as "folder-work-mail".
  EXPECT_EQ(stored->id, "manual:app-mail:mail-box:folder-work-mail");
  EXPECT_EQ(stored->kind, "mail-box");
  // The input names no connector; this value comes from the instance row.
  EXPECT_EQ(stored->connector_id, "c");
  EXPECT_EQ(stored->status, "configured");
  EXPECT_EQ(stored->capability_ids, (std::vector<std::string>{"mail.read", "mail.send"}));
  EXPECT_EQ(text("SELECT projection_managed FROM app_connection_resources WHERE id = "
                 "'manual:app-mail:mail-box:folder-work-mail'"),
            "0");
  // Without a source reference every write makes a new resource.
  in.source_ref.reset();
  // The same input written twice, so only the UUID at the end of the id can tell the two rows
  // apart.
  auto a = upsert_connection_resource(in);
  auto b = upsert_connection_resource(in);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
  EXPECT_TRUE(a->id.starts_with("manual:app-mail:mail-box:"));
  struct Case {
    std::string kind, name, status, expected;
  };
  // The inner space in "mail box" survives trimming and fails the character check. Each case keeps
  // the fields checked earlier valid, so its own rule is the one that answers.
  const Case cases[] = {
      {"", "n", "configured", "资源类型不能为空"},
      {"mail box", "n", "configured", "不支持的资源类型: mail box"},
      {"a/b", "n", "configured", "不支持的资源类型: a/b"},
      {"box", " ", "configured", "资源名称不能为空"},
      {"box", "n", "Paused", "不支持的资源状态: Paused"},
  };
  for (const Case& c : cases) {
    UpsertConnectionResourceInput bad;
    bad.instance_id = "app:mail";
    bad.kind = c.kind;
    bad.display_name = c.name;
    bad.status = c.status;
    auto refused = upsert_connection_resource(bad);
    ASSERT_FALSE(refused) << c.expected;
    EXPECT_EQ(refused.error().text(), c.expected);
  }
  // Valid apart from the instance, so the lookup is the only thing that can refuse it.
  UpsertConnectionResourceInput nowhere;
  nowhere.instance_id = "app:none";
  nowhere.kind = "box";
  nowhere.display_name = "n";
  EXPECT_EQ(upsert_connection_resource(nowhere).error().text(), "连接实例不存在: app:none");
}

}  // namespace
}  // namespace nuvra::domain::connectors::store
