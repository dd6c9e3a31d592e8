// The local tenant bootstrap: one tenant and one owner however many callers race for them,
// and a tenant left without its user reported, not duplicated.
#include "domain/company/local_tenant.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "storage/app_db_test_fixture.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::company {
namespace {

class LocalTenantTest : public storage::AppDbTest {
 protected:
  void SetUp() override {
    AppDbTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }
};

TEST_F(LocalTenantTest, RacingCallersShareOneIdentity) {
  std::vector<std::optional<LocalTenantContext>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      // Each caller on a connection of its own, as the stores open them.
      auto db = storage::open_app_database();
      if (!db) return;
      auto context = ensure_local_tenant(*db);
      if (context) got[i] = *context;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(*g, *got[0]);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tenants"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  auto again = ensure_local_tenant(db_);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got[0]);
}

TEST_F(LocalTenantTest, ATenantWithoutItsUserIsReported) {
  exec(
      "INSERT INTO tenants (id, slug, name, mode, created_at, updated_at) VALUES ('t', "
      "'local-default', 'Local Workspace', 'local_single_user', 'x', 'x')");
  auto read = read_local_default_tenant(db_);
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read);
  auto ensured = ensure_local_tenant(db_);
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().text().rfind("Failed to create default tenant: ", 0), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tenants"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 0);
}

}  // namespace
}  // namespace nuvra::domain::company
