// Project member admission through the command table, and the app capsule commands' refusals in
// a build without a capsule store.
#include "commands/projects/project_commands.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_service.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::projects {
namespace {

class ProjectCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto tenant = domain::company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant);
    auto co = domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    auto project =
        domain::company::ensure_default_project(tenant->tenant_id, co->id, tenant->owner_user_id);
    ASSERT_TRUE(project);
    project_ = project->id;
  }
  boost::json::value answer(std::string args) {
    auto outcome = call("project_member_admission_resolve", std::move(args));
    EXPECT_TRUE(outcome.ok) << outcome.json;
    return json::parse(outcome.json).value_or(nullptr);
  }
  std::string project_;
};

TEST_F(ProjectCommandsTest, MembershipFollowsTheTenantMode) {
  const auto allowed =
      answer(R"({"input":{"projectId":" )" + project_ + R"( ","action":"start_execution"}})");
  EXPECT_EQ(allowed.at("decision"), "allow");
  EXPECT_EQ(allowed.at("memberRole"), "owner");
  EXPECT_EQ(allowed.at("action"), "start_execution");
  EXPECT_EQ(allowed.at("projectRef").as_string(), "project:" + project_);
  const auto unknown = answer(R"({"input":{"projectId":"nope","action":"read_workspace"}})");
  EXPECT_EQ(unknown.at("decision"), "deny");
  EXPECT_EQ(unknown.at("projectRef"), "project:nope");
  EXPECT_EQ(unknown.at("recoveryAction"), "connect_or_sync_membership");
  const auto none = answer(R"({"input":{"action":"read_workspace"}})");
  EXPECT_EQ(none.at("projectRef"), nullptr);
  EXPECT_EQ(none.at("reasonCode"), "work_scope_membership_unresolved");
  EXPECT_FALSE(call("project_member_admission_resolve", R"({"input":{"action":"fly"}})").ok);
}

TEST_F(ProjectCommandsTest, CapsuleCommandsRefuseWithoutACapsuleStore) {
  auto bind = call("app_capsule_bind_project", R"({"input":{"capsuleId":"c1","projectId":" "}})");
  EXPECT_EQ(bind.json, R"("projectId is required")");
  bind = call("app_capsule_bind_project", R"({"input":{"capsuleId":"c1","projectId":"p"}})");
  EXPECT_EQ(bind.json, R"("app capsule store is unavailable in this build")");
  EXPECT_FALSE(
      call("app_capsule_detect_source", R"({"input":{"sourcePath":"/x/next.config.js"}})").ok);
}

}  // namespace
}  // namespace nuvra::commands::projects
