// The local company's default project and its owner role, ready for Work Pack command tests,
// with a way to add a personal agent role of that project.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "domain/company/company_test_fixture.h"

namespace nuvra::commands::opc_templates {

class WorkPackCommandTest : public domain::company::CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    auto co = domain::company::ensure_default_company(tenant_.tenant_id, tenant_.owner_user_id);
    ASSERT_TRUE(co) << co.error().text();
    company_ = co->id;
    auto project = domain::company::ensure_default_project(tenant_.tenant_id, company_,
                                                           tenant_.owner_user_id);
    ASSERT_TRUE(project) << project.error().text();
    project_ = project->id;
    owner_role_ = project->owner_role_id.value_or("");
  }

  // A role of the company that is a personal assistant of `project` for the local owner.
  void insert_personal_agent(std::string_view id, std::string_view project) {
    exec(fmt::format(
        "INSERT INTO company_roles (id, tenant_id, company_id, slug, title, headcount_mode, "
        "status, config_json, created_by, updated_by, created_at, updated_at) VALUES ('{0}', "
        "'{1}', '{2}', '{0}', 'Assistant', 'single', 'active', json('{{\"personalAgent\":"
        "{{\"purpose\":\"personal_assistant\",\"ownerRef\":\"user:{3}\",\"projectId\":"
        "\"{4}\"}}}}'), '{3}', '{3}', 't', 't')",
        id, tenant_.tenant_id, company_, tenant_.owner_user_id, project));
  }

  template <class T>
  static std::string error_of(const Result<T>& r) {
    return r ? "<ok>" : r.error().text();
  }
  static std::string error_of(const Status& s) { return s ? "<ok>" : s.error().text(); }

  std::string company_;
  std::string project_;
  std::string owner_role_;
};

}  // namespace nuvra::commands::opc_templates
