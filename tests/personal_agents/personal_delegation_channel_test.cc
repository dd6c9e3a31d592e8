// The personal delegation commands as the assistant page calls them on head-less
// nuvra_desktop: preparation checks the request and the agent before any connection, a draft
// the program did not sign is refused, and status and pause know only stored delegations.
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

class PersonalDelegationChannelTest : public testing::DesktopChannelTest {
 protected:
  PersonalDelegationChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  static bj::object input(const std::string& project, const std::string& role) {
    const bj::object connection{{"instanceId", "app:gmail"},
                                {"resourceId", "app:gmail:mailbox:me"},
                                {"grantId", "grant-1"}};
    return bj::object{{"projectId", project},    {"roleId", role},
                      {"accountEmail", " Me@Example.com "},
                      {"threadIds", bj::array{"0F", "0a"}},
                      {"dailyTime", "07:30"},    {"timezone", "Europe/Berlin"},
                      {"preference", "standard"}, {"gmail", connection},
                      {"model", connection}};
  }
};

TEST_F(PersonalDelegationChannelTest, PrepareConfirmStatusAndPauseAnswerOverTheChannel) {
  start_desktop();
  const bj::value opened = ok("personal_agent_open", bj::object{});
  ASSERT_TRUE(opened.is_object()) << bj::serialize(opened);
  const std::string project(opened.at("projectId").as_string());
  const std::string role(opened.at("roleId").as_string());

  // The agent and the method pass; the named grants do not exist.
  EXPECT_EQ(refused("personal_delegation_prepare", bj::object{{"input", input(project, role)}}),
            "personal_delegation_connection_unavailable");
  EXPECT_EQ(refused("personal_delegation_prepare",
                    bj::object{{"input", input(project, "not-a-personal-agent")}}),
            "personal_scope_local_bound_role_required");

  struct Case {
    const char* key;
    bj::value value;
    const char* error;
  };
  const Case cases[] = {
      {"threadIds", bj::array{"ABC", "abc"}, "personal_delegation_invalid_input"},
      {"dailyTime", "7:30", "personal_delegation_invalid_input"},
      {"locale", "zh-cn", "personal_delegation_invalid_input"},
      {"timezone", "Nowhere/City", "scheduled_task_invalid_iana_timezone"},
      {"extra", true,
       "invalid args `input` for command `personal_delegation_prepare`: unknown field `extra`, "
       "expected one of `projectId`, `roleId`, `accountEmail`, `threadIds`, `dailyTime`, "
       "`timezone`, `preference`, `gmail`, `model`, `locale`"},
  };
  for (const Case& c : cases) {
    bj::object in = input(project, role);
    in[c.key] = c.value;
    EXPECT_EQ(refused("personal_delegation_prepare", bj::object{{"input", in}}), c.error)
        << c.key;
  }

  bj::object draft{{"schemaVersion", 1},
                   {"input", input(project, role)},
                   {"actorRef", "user:someone"},
                   {"methodDigest", "sha256:" + std::string(64, '0')},
                   {"connections", bj::object{}},
                   {"requestDigest", "sha256:" + std::string(64, '0')},
                   {"preparedAt", 1},
                   {"expiresAt", 901},
                   {"confirmationToken", std::string(64, 'a')},
                   {"blockers", bj::array{}}};
  EXPECT_EQ(refused("personal_delegation_confirm",
                    bj::object{{"draft", draft}, {"requestId", "req-1"}}),
            "personal_delegation_reprepare_required");
  EXPECT_EQ(refused("personal_delegation_confirm", bj::object{{"draft", draft}}),
            "invalid args `requestId` for command `personal_delegation_confirm`: command "
            "personal_delegation_confirm missing required key requestId");
  draft.erase("blockers");
  EXPECT_EQ(refused("personal_delegation_confirm",
                    bj::object{{"draft", draft}, {"requestId", "req-1"}}),
            "invalid args `draft` for command `personal_delegation_confirm`: missing field "
            "`blockers`");

  const bj::object missing{{"instanceId", "personal-delegation-" + std::string(64, 'f')}};
  EXPECT_EQ(refused("personal_delegation_status", missing),
            "personal_delegation_preparation_not_found");
  EXPECT_EQ(refused("personal_delegation_pause", missing),
            "personal_delegation_preparation_not_found");
  EXPECT_EQ(refused("personal_delegation_status", bj::object{}),
            "invalid args `instanceId` for command `personal_delegation_status`: command "
            "personal_delegation_status missing required key instanceId");
}

}  // namespace
}  // namespace nuvra
