// Teams recognised by the group role loader, and forwards between them: one job per turn, the
// text cut to 3000 characters, and no forward of a forwarded turn.
#include "domain/personal_agents/group_roles.h"

#include "domain/personal_agents/job_queue.h"
#include "domain/personal_agents/personal_agent_test_fixture.h"
#include "storage/app_database.h"

namespace nuvra::domain::personal_agents {
namespace {

// Runs the group loader and the forward against a fixture holding one assistant, one resident
// agent and two groups, desk and ops. The refusals come first; the forward test then follows one
// job from queueing, through a repeat of its turn, to the refusal of a second hop. No page claims
// the job here, so the test writes its chat run into the table by hand.
class GroupRolesTest : public PersonalAgentTest {
 protected:
  void SetUp() override {
    PersonalAgentTest::SetUp();
    // The assistant is opened first because its role id is passed to each agent added below.
    assistant_ = std::string(open_assistant().at("roleId").as_string());
    add_agent("res", "resident", assistant_, 1);
    add_agent("desk", "group", assistant_, 2);
    add_agent("ops", "group", assistant_, 3);
  }
  std::string assistant_;
};

TEST_F(GroupRolesTest, OnlyGroupsAreTeams) {
  EXPECT_TRUE(resolve_group_role(" desk "));
  for (std::string_view id : {"res", "", "nobody"}) {
    EXPECT_EQ(resolve_group_role(id).error().text(), "assistant_group_unavailable") << id;
  }
  EXPECT_EQ(resolve_group_role(assistant_).error().text(), "assistant_group_unavailable");
}

TEST_F(GroupRolesTest, ForwardsQueueOneJobPerTurnAndNeverChain) {
  const struct {
    AssistantGroupForwardInput input;
    std::string error;
  } refusals[] = {
      {{"desk", " desk ", "turn-1", "carry on"}, "assistant_group_forward_invalid"},
      {{"desk", "ops", std::string(201, 't'), "carry on"}, "assistant_group_forward_invalid"},
      {{"desk", "ops", "  ", "carry on"}, "assistant_group_forward_invalid"},
      {{"desk", "ops", "turn-1", "  "}, "assistant_group_forward_invalid"},
      {{"res", "ops", "turn-1", "x"}, "assistant_group_unavailable"},
  };
  // The last row passes the input check and fails on its sender, since res is a resident and not a
  // group.
  for (const auto& r : refusals) {
    EXPECT_EQ(forward_to_assistant_group(r.input).error().text(), r.error) << r.input.turn_id;
  }
  std::string long_message;
  // Each "é" is two bytes in UTF-8, so the size check below can tell a cut by characters from a
  // cut by bytes.
  for (int i = 0; i < 5000; ++i) long_message += "é";
  auto job = forward_to_assistant_group({"desk", "ops", std::string(200, 't'), long_message});
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(job->role_id, "ops");
  EXPECT_EQ(job->source, "schedule");
  EXPECT_EQ(job->source_ref, "group-forward:desk");
  EXPECT_EQ(job->idempotency_key, "group-forward:" + std::string(200, 't'));
  EXPECT_TRUE(job->request_text.starts_with("The team \"Title desk\" forwarded this"));
  // The forwarded text has no line break, so the last blank line marks where it starts.
  const std::size_t tail = job->request_text.rfind("\n\n");
  ASSERT_NE(tail, std::string::npos);
  EXPECT_EQ(job->request_text.size() - tail - 2, 3000u * 2);  // 3000 two-byte characters
  auto again = forward_to_assistant_group({"desk", "ops", std::string(200, 't'), "other"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, job->id);

  // The receiving team's turn that the forward started is never forwarded on.
  exec("UPDATE personal_agent_jobs SET chat_run_id = 'turn-ops' WHERE id = '" + job->id + "'");
  EXPECT_EQ(forward_to_assistant_group({"ops", "desk", "turn-ops", "again"}).error().text(),
            "assistant_group_forward_chained");
  // Having received a forward does not bar ops for good; only the turn that the forward started is
  // refused.
  EXPECT_TRUE(forward_to_assistant_group({"ops", "desk", "turn-own", "fresh"}));
}

}  // namespace
}  // namespace nuvra::domain::personal_agents
