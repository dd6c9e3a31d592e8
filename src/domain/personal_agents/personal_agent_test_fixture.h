// Test fixture of the personal agents: the company stores' fixture, a built-in template pack
// holding the personal assistant's role template, and helpers to reach the stored rows.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/company/company_test_fixture.h"
#include "domain/personal_agents/personal_agent_open.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "testing/files.h"

namespace nuvra::domain::personal_agents {

class PersonalAgentTest : public company::CompanyStoreTest {
 protected:
  void SetUp() override {
    CompanyStoreTest::SetUp();
    const std::filesystem::path pack = temp_path() / "res" / "opc-templates" / "curated";
    std::filesystem::create_directories(pack / "templates" / "personal");
    testing::write_file(pack / "manifest.json",
                        R"({"packId":"nuvra-curated-roles","locale":"en","defaultLocale":"en",)"
                        R"("templateRoot":"templates"})");
    testing::write_file(pack / "templates" / "personal" / "personal-assistant.md",
                        "---\nname: Personal Assistant\ndescription: helps\n---\n## Mission\n"
                        "help the user\n\n## Rules\nask first\n\n## Success Metrics\nanswered\n");
    env_.set("NUVRA_RESOURCE_DIR", (temp_path() / "res").string());
  }

  // The personal assistant, opened (and so created) once.
  boost::json::object open_assistant() {
    auto opened = open_personal_agent(std::nullopt);
    EXPECT_TRUE(opened) << opened.error().text();
    return opened ? opened->as_object() : boost::json::object{};
  }

  // A resident or group beside the personal assistant, in the assistant's project and company
  // (so its scope check passes), made `created_at` + `order` seconds.
  void add_agent(const std::string& id, const std::string& purpose, const std::string& assistant,
                 int order = 0, std::string_view extra = "") {
    exec(
        "INSERT INTO company_roles (id, tenant_id, company_id, slug, title, headcount_mode, "
        "status, config_json, created_by, updated_by, created_at, updated_at) SELECT '" +
        id + "', tenant_id, company_id, '" + id + "', 'Title " + id +
        "', 'single_agent', 'active', "
        "json_set(json_set(config_json, '$.personalAgent.purpose', '" +
        purpose + "')" + std::string(extra) + "), created_by, updated_by, '2025-01-01T00:00:" +
        (order < 10 ? "0" : "") + std::to_string(order) +
        ".000Z', updated_at FROM company_roles WHERE id = '" + assistant + "'");
  }

  std::string role_config(std::string_view role_id) {
    return scalar("SELECT config_json FROM company_roles WHERE id = '" + std::string(role_id) +
                  "'");
  }
};

}  // namespace nuvra::domain::personal_agents
