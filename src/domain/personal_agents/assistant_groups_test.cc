// Assistant groups: the shape rules, colours, members that cannot join, and the summary.
#include "domain/personal_agents/assistant_groups.h"

#include "domain/personal_agents/personal_agent_test_fixture.h"
#include "utils/json_reader.h"

namespace nuvra::domain::personal_agents {
namespace {

namespace bj = boost::json;

// Checks group creation at two levels. The shape rules and the summary are tested as plain
// functions on values built here, while creation runs on the fixture's store, whose set-up opens
// an assistant and adds the agent "res-1" so that two members can join. Those later tests start
// from one valid request and change a single part of it, so a refusal can be traced to that part.
// The last test ends by counting stored groups, which shows that the refused requests left no row
// behind.
TEST(GroupShapeTest, NamesMembersAndHost) {
  struct Case {
    std::string name;
    std::vector<std::string> members;
    std::string host;
    bool ok;
  };
  const std::string forty(40, 'n');
  // Forty characters of three UTF-8 bytes each make 120 bytes, so this name passes only if the
  // limit counts characters and not bytes.
  std::string forty_wide;
  for (int i = 0; i < 40; ++i) forty_wide += "组";
  // The rows sit on both sides of each limit: two and six members pass, one and seven fail, a name
  // of 40 passes and 41 fails. The padded ids show that trimming comes before comparing: host " f
  // " matches member "f", and "a" with " a " counts as a duplicate.
  const Case cases[] = {
      {"Team", {"a", "b"}, "a", true},
      {"Team", {"a", "b", "c", "d", "e", "f"}, " f ", true},
      {"Team", {"a"}, "a", false},
      {"Team", {"a", "b", "c", "d", "e", "f", "g"}, "a", false},
      {"Team", {"a", " a "}, "a", false},
      {"Team", {"a", " "}, "a", false},
      {"Team", {"a", "b"}, "c", false},
      {"  ", {"a", "b"}, "a", false},
      {forty, {"a", "b"}, "a", true},
      {forty + "n", {"a", "b"}, "a", false},
      {forty_wide, {"a", "b"}, "a", true},
  };
  for (const Case& c : cases) {
    Status shape = validate_group_shape(c.name, c.members, c.host);
    EXPECT_EQ(static_cast<bool>(shape), c.ok) << c.name << " " << c.members.size() << " " << c.host;
    if (!shape) {
      EXPECT_EQ(shape.error().text(), "assistant_group_invalid_input");
    }
  }
}

TEST(GroupSummaryTest, MissingPartsReadAsEmpty) {
  // The group object is there but empty. The summary must still carry all five keys, null for the
  // single values and an empty array for the two lists.
  const bj::value bare = *json::parse(R"({"personalAgent":{"purpose":"group","group":{}}})");
  EXPECT_EQ(build_group_summary(bare), (bj::value{{"hostRoleId", nullptr},
                                                  {"lanes", bj::array{}},
                                                  {"ledgerId", nullptr},
                                                  {"mailboxInstanceId", nullptr},
                                                  {"memberRoleIds", bj::array{}}}));
  // The ledger id is a number here and must read as null, since it is not a string. The mailbox id
  // sits one level deeper, under "outbox", and must come out trimmed.
  const bj::value full = *json::parse(
      R"({"personalAgent":{"group":{"hostRoleId":"a","memberRoleIds":["a","b"],"ledgerId":7,)"
      R"("lanes":[{"x":1}],"outbox":{"mailboxInstanceId":"  mb-1 "}}}})");
  const bj::value summary = build_group_summary(full);
  EXPECT_EQ(summary.at("hostRoleId"), "a");
  EXPECT_EQ(summary.at("ledgerId"), nullptr);
  EXPECT_EQ(summary.at("mailboxInstanceId"), "mb-1");
  EXPECT_EQ(summary.at("lanes").as_array().size(), 1u);
}

class AssistantGroupTest : public PersonalAgentTest {
 protected:
  // The base set-up has to run first, because opening the assistant and adding an agent work on
  // what it prepares.
  void SetUp() override {
    PersonalAgentTest::SetUp();
    const bj::object opened = open_assistant();
    assistant_ = std::string(opened.at("roleId").as_string());
    project_ = std::string(opened.at("projectId").as_string());
    add_agent("res-1", "resident", assistant_, 1);
  }
  // Name, second member and host are padded with blanks on purpose, so each successful creation
  // also proves that trimmed values are what gets matched and stored.
  company::AssistantGroupCreateInput input(std::optional<std::string> color = std::nullopt) {
    return {" Desk ", project_, {assistant_, " res-1 "}, " res-1", std::move(color)};
  }
  std::string assistant_;
  std::string project_;
};

TEST_F(AssistantGroupTest, AGroupIsMadeOpenedAndStoredTrimmed) {
  auto group = create_assistant_group(input(std::string(" teal ")));
  ASSERT_TRUE(group) << group.error().text();
  const bj::object& opened = group->as_object();
  const std::string id(opened.at("roleId").as_string());
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(id.rfind("assistant-group-", 0), 0u);
  EXPECT_EQ(id.size(), std::string("assistant-group-").size() + 24);
  EXPECT_EQ(opened.at("kind"), "group");
  EXPECT_EQ(opened.at("title"), "Desk");
  EXPECT_EQ(opened.at("color"), "teal");
  EXPECT_EQ(opened.at("group").at("hostRoleId"), "res-1");
  // Members keep the order of the request: the host "res-1" stays second and is not moved to the
  // front.
  EXPECT_EQ(opened.at("group").at("memberRoleIds"), (bj::array{bj::value(assistant_), "res-1"}));
  EXPECT_EQ(opened.at("summary"),
            "Group chat of the user's assistants in the project Nuvra Personal");
  // The same request made again must give a second group with its own id, not return the first. It
  // names no colour, and the group still has one.
  auto second = create_assistant_group(input());
  ASSERT_TRUE(second);
  EXPECT_NE(second->at("roleId"), opened.at("roleId"));
  EXPECT_EQ(second->at("color"), "violet");
}

TEST_F(AssistantGroupTest, RefusalsWriteNothing) {
  struct Case {
    company::AssistantGroupCreateInput in;
    std::string error;
  };
  // Builds a fresh valid request for each row and applies one change to it, so rows cannot affect
  // one another.
  auto with = [&](auto change) {
    company::AssistantGroupCreateInput in = input();
    change(in);
    return in;
  };
  // Colours are case-sensitive, and a blank colour is refused rather than treated as absent. An
  // unknown member or project has its own error, apart from the shape error.
  const Case cases[] = {
      {with([](auto& i) { i.color = "Teal"; }), "assistant_group_invalid_input"},
      {with([](auto& i) { i.color = "  "; }), "assistant_group_invalid_input"},
      {with([](auto& i) { i.member_role_ids = {"res-1"}; }), "assistant_group_invalid_input"},
      {with([](auto& i) { i.member_role_ids.push_back("nobody"); }),
       "assistant_group_member_unavailable"},
      {with([](auto& i) { i.project_id = "nope"; }), "assistant_group_project_unavailable"},
  };
  for (const Case& c : cases) {
    auto group = create_assistant_group(c.in);
    ASSERT_FALSE(group) << c.error;
    EXPECT_EQ(group.error().text(), c.error);
  }
  // A real group is needed here, since its id is then offered as a member: a group cannot join
  // another group.
  auto group = create_assistant_group(input());
  ASSERT_TRUE(group);
  company::AssistantGroupCreateInput nested = input();
  nested.member_role_ids.push_back(std::string(group->at("roleId").as_string()));
  EXPECT_EQ(create_assistant_group(nested).error().text(), "assistant_group_member_unavailable");
  // The one row is the group created just above; neither the refusals before it nor the nested
  // attempt after it added any.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM company_roles WHERE id LIKE 'assistant-group-%'"), "1");
}

}  // namespace
}  // namespace nuvra::domain::personal_agents
