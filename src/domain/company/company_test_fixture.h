// Test fixture of the company stores: a fresh data directory and work root, the local tenant,
// a clock that moves one millisecond per read of the store, and direct SQL for set-up.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/company/company_schema.h"
#include "domain/company/company_service.h"
#include "domain/company/local_tenant.h"
#include "domain/company/records.h"
#include "domain/operations/document_index.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/read_only_guard.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::company {

class CompanyStoreTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto context = resolve_local_tenant_context();
    ASSERT_TRUE(context) << context.error().text();
    tenant_ = *context;
  }

  // A listing may have started a document index refresh in the background; it reads this
  // test's data folder, so it ends before the folder (or the process) goes.
  void TearDown() override {
    operations::wait_document_index_refresh();
    TestEnvironment::TearDown();
  }

  // Runs SQL for set-up on its own connection.
  void exec(std::string_view sql) {
    auto connection = storage::open_app_database();
    ASSERT_TRUE(connection) << connection.error().text();
    auto s = connection->exec(sql);
    ASSERT_TRUE(s) << s.error().text();
  }

  // A company of the local tenant, for rows that name it.
  void add_company(std::string_view id) {
    exec(fmt::format(
        "INSERT INTO companies (id, tenant_id, name, slug, status, created_by, updated_by, "
        "created_at, updated_at) VALUES ('{0}', '{1}', '{0}', '{0}', 'active', '{2}', '{2}', 't', "
        "'t')",
        id, tenant_.tenant_id, tenant_.owner_user_id));
  }

  std::string scalar(std::string_view sql) { return storage::first_column_text(sql); }

  void set_read_only(bool read_only) {
    std::filesystem::create_directories(storage::state_system_mode_path().parent_path());
    std::FILE* f = std::fopen(storage::state_system_mode_path().c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(read_only ? "{\"readOnly\":true}" : "{\"readOnly\":false}", f);
    std::fclose(f);
    ASSERT_EQ(storage::system_mode_is_read_only(), read_only);
  }

  // Time stands still unless a test moves it, so stamps are predictable.
  void advance(std::chrono::milliseconds d) { clock_.advance(d); }

  ManualClock clock_{Timestamp(std::chrono::sys_days(std::chrono::year(2025) / 3 / 7)) +
                     std::chrono::hours(9)};
  ScopedClockForTesting scoped_clock_{clock_};
  LocalTenantContext tenant_;
};

}  // namespace nuvra::domain::company
