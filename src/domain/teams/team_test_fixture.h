// Test fixture of the teams: the personal agents' fixture with two residents and a group role
// "team" whose members they are (a number in the member list is skipped).
#pragma once

#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "domain/personal_agents/personal_agent_test_fixture.h"
#include "domain/teams/team_ledger.h"
#include "utils/record.h"

namespace nuvra::domain::teams {

class TeamTest : public personal_agents::PersonalAgentTest {
 protected:
  void SetUp() override {
    PersonalAgentTest::SetUp();
    assistant_ = std::string(open_assistant().at("roleId").as_string());
    add_agent("res-a", "resident", assistant_, 1);
    add_agent("res-b", "resident", assistant_, 2);
    add_agent("team", "group", assistant_, 3,
              R"(, '$.personalAgent.group', json('{"memberRoleIds":["res-a",7,"res-b"]}'))");
  }

  static LedgerDefinition definition_of(std::string_view json_text) {
    auto d = from_json_text<LedgerDefinition>(json_text);
    EXPECT_TRUE(d) << d.error().text();
    return d ? *d : LedgerDefinition{};
  }

  std::string assistant_;
};

}  // namespace nuvra::domain::teams
