// Test support of the company commands: a command harness over a fresh data directory with the
// local tenant, its default company and that company's default project.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "domain/company/company_service.h"
#include "testing/commands/command_cases.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::projects {

class CompanyCommandTest : public nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto tenant = domain::company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant);
    auto co = domain::company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    ASSERT_TRUE(co) << co.error().text();
    auto project =
        domain::company::ensure_default_project(tenant->tenant_id, co->id, tenant->owner_user_id);
    ASSERT_TRUE(project) << project.error().text();
    project_ = project->id;
    company_ = co->id;
    owner_role_ = project->owner_role_id.value_or("");
    tenant_ = tenant->tenant_id;
  }

  std::string project_;
  std::string company_;
  std::string owner_role_;
  std::string tenant_;
};

}  // namespace nuvra::commands::projects
