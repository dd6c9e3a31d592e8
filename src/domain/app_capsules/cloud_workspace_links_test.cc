// Binding the default workspace to the signed-in cloud account: skipped without an identity,
// refreshed for the same binding, never moved to another one; and the project binding test.
#include "domain/app_capsules/cloud_workspace_links.h"

#include <gtest/gtest.h>

#include "domain/company/project_workspace.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/migrations.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::app_capsules {
namespace {

// Gives each test a clean environment with the program's full set of migrations registered. The
// full set is needed because the link tables refer to tenants, companies and projects, which this
// module does not create.
class CloudWorkspaceLinkTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Clears registrations left over in the process before adding the full set, so a test does not
    // depend on what ran earlier.
    storage::reset_app_migrations_for_testing();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // Leaves the process-wide registry empty for whichever test follows.
  void TearDown() override { storage::reset_app_migrations_for_testing(); }
  // Creates the local company and its default project.
  std::string default_project() {
    auto entry = company::resolve_project_workspace_root(std::nullopt);
    EXPECT_TRUE(entry) << entry.error().text();
    return entry ? entry->project_id : std::string();
  }
  // A complete identity whose account is padded with spaces on purpose: the tests expect "acct-1"
  // in the tables, which shows that the writer trims before storing and comparing. The workspace
  // is a parameter so that a test can ask for a blank or a different one.
  static CloudAccountSettings settings(std::string workspace = "ws-1") {
    CloudAccountSettings s;
    s.account_id = " acct-1 ";
    s.device_id = "dev-1";
    s.organization_id = "org_1";
    s.workspace_id = std::move(workspace);
    s.member_role = "owner";
    s.workspace_sync_status = "linked";
    return s;
  }
  static std::string q(std::string_view sql) { return storage::first_column_text(sql); }
};

// Covers no binding, the same binding, and a difference in each text. The last case, "ws-1 "
// against "ws-1", pins down that the comparison is on bytes and trims nothing.
TEST(CloudWorkspaceRebind, OnlyAnExistingBindingThatDiffersConflicts) {
  const WorkspaceBindingIdentity bound{"acct-1", "ws-1"};
  const struct {
    std::optional<WorkspaceBindingIdentity> existing;
    const char* account;
    const char* workspace;
    bool conflicts;
  } cases[] = {{std::nullopt, "acct-1", "ws-1", false},
               {bound, "acct-1", "ws-1", false},
               {bound, "acct-1", "ws-2", true},
               {bound, "acct-2", "ws-1", true},
               {bound, "acct-1", "ws-1 ", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(binding_rebind_conflicts(c.existing, c.account, c.workspace), c.conflicts)
        << c.account << "/" << c.workspace;
  }
}

// Two ways of being incomplete: a workspace that is blank after trimming and a device that is
// absent. Both calls must report success and leave both tables empty.
TEST_F(CloudWorkspaceLinkTest, IncompleteIdentityLinksNothing) {
  const std::string project = default_project();
  ASSERT_TRUE(link_default_workspace_to_cloud(settings("   ")));
  CloudAccountSettings no_device = settings();
  no_device.device_id.reset();
  ASSERT_TRUE(link_default_workspace_to_cloud(no_device));
  EXPECT_EQ(q("SELECT count(*) FROM cloud_account_links"), "0");
  EXPECT_EQ(q("SELECT count(*) FROM cloud_workspace_links"), "0");
}

// A first sign-in on a fresh installation: the binding makes the default company and project
// it binds, and a later look-up of the default workspace finds that same project.
TEST_F(CloudWorkspaceLinkTest, AFreshInstallationGetsItsDefaultWorkspaceBound) {
  // Proves the starting point, since the test only means something if the call itself has to
  // create the project.
  ASSERT_EQ(q("SELECT count(*) FROM projects"), "0");
  auto r = link_default_workspace_to_cloud(settings());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(q("SELECT count(*) FROM companies WHERE slug = 'local-company'"), "1");
  EXPECT_EQ(q("SELECT count(*) FROM cloud_account_links WHERE account_id = 'acct-1'"), "1");
  EXPECT_EQ(q("SELECT local_project_id FROM cloud_workspace_links WHERE cloud_workspace_id = "
              "'ws-1'"),
            default_project());
  // A second call must reuse the default company, so the count below stays at 1.
  ASSERT_TRUE(link_default_workspace_to_cloud(settings()));
  EXPECT_EQ(q("SELECT count(*) FROM companies"), "1");
}

// Follows one project through its whole life: unbound, bound, refreshed with a new role, and then
// refused when another workspace is asked for.
TEST_F(CloudWorkspaceLinkTest, TheSameBindingIsRefreshedAnotherIsRefused) {
  const std::string project = default_project();
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  // The project exists at this point but has no link, so the answer is a successful false and not
  // an error.
  EXPECT_FALSE(*project_has_cloud_workspace_link(*db, project));

  ASSERT_TRUE(link_default_workspace_to_cloud(settings()));
  EXPECT_EQ(q("SELECT account_id || '|' || device_id || '|' || status FROM cloud_account_links"),
            "acct-1|dev-1|linked");
  EXPECT_EQ(q("SELECT local_project_id || '|' || cloud_workspace_id || '|' || member_role FROM "
              "cloud_workspace_links"),
            project + "|ws-1|owner");
  // Each table holds one row, so the cross join gives one row too, and the joined ids can be
  // compared again after the refresh.
  const std::string ids =
      q("SELECT a.id || b.id FROM cloud_account_links a, cloud_workspace_links b");
  EXPECT_TRUE(*project_has_cloud_workspace_link(*db, project));
  // The same id with a leading space must not match, because the look-up compares the text
  // exactly.
  EXPECT_FALSE(*project_has_cloud_workspace_link(*db, " " + project));

  CloudAccountSettings again = settings();
  again.member_role = "editor";
  ASSERT_TRUE(link_default_workspace_to_cloud(again));
  // Unchanged ids show that the second call updated the two rows instead of replacing them.
  EXPECT_EQ(q("SELECT a.id || b.id FROM cloud_account_links a, cloud_workspace_links b"), ids);
  EXPECT_EQ(q("SELECT member_role FROM cloud_workspace_links"), "editor");

  // Only the workspace differs from the stored binding, which is enough for a refusal.
  auto moved = link_default_workspace_to_cloud(settings("ws-2"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "cloud_workspace_rebind_requires_explicit_project");
  // Checks that the refusal came before any write to the link table: there is still one row, with
  // the role from the last accepted call.
  EXPECT_EQ(q("SELECT count(*) FROM cloud_workspace_links"), "1");
  EXPECT_EQ(q("SELECT member_role FROM cloud_workspace_links"), "editor");
}

}  // namespace
}  // namespace nuvra::domain::app_capsules
