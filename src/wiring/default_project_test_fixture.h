// Tests on a fresh app.db with every store's steps applied and the local workspace's default
// project made: its id and the open connection.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "domain/company/company_service.h"
#include "storage/app_db_test_fixture.h"
#include "wiring/app_migrations.h"

namespace nuvra::wiring {

class DefaultProjectDbTest : public storage::AppDbTest {
 protected:
  void SetUp() override {
    AppDbTest::SetUp();
    Status registered = register_all_app_migrations();
    ASSERT_TRUE(registered) << registered.error().text();
    auto project = domain::company::resolve_request_project_id(std::nullopt);
    ASSERT_TRUE(project) << project.error().text();
    project_ = *project;
    auto db = storage::open_app_database();
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }

  std::string project_;
};

}  // namespace nuvra::wiring
