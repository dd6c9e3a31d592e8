// Assistant hand-offs: proposals with their limits, decisions, the receiver's job and prompt.
#include "domain/personal_agents/assistant_handoffs.h"

#include "domain/personal_agents/job_queue.h"
#include "domain/personal_agents/personal_agent_test_fixture.h"
#include "domain/personal_agents/residents.h"

namespace nuvra::domain::personal_agents {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Runs hand-offs against the fixture's store with two agents: the opened assistant, reached by
// leaving the id out, and "res". The tests follow a hand-off from proposal through its limits and
// expiry to the decision, and read the jobs table directly to see what acceptance queued. Expiry
// is reached by moving the fixture's clock forward, not by waiting. The prompt text has a test of
// its own that needs no store.
class HandoffTest : public PersonalAgentTest {
 protected:
  void SetUp() override {
    PersonalAgentTest::SetUp();
    assistant_ = std::string(open_assistant().at("roleId").as_string());
    add_agent("res", "resident", assistant_, 1);
  }
  // Fails the test on a refusal but still returns an empty object, so the message with the error
  // text is reported. Tests that expect a refusal call propose_handoff directly.
  bj::object propose(std::optional<std::string> from, std::optional<std::string> to,
                     std::string task = "book the table", std::vector<std::string> links = {}) {
    auto out = propose_handoff({from, to, task, "you know the place", std::nullopt, links});
    EXPECT_TRUE(out) << out.error().text();
    return out ? out->as_object() : bj::object{};
  }
  std::string assistant_;
};

TEST_F(HandoffTest, AProposalKeepsItsTextsAndItsLinks) {
  // The first two entries fail the "http" prefix test, while the bare "http" passes it.
  std::vector<std::string> links{"ftp://x", "htt", "http"};
  // Nine padded links join the bare "http" to make exactly ten, so the last one kept is number 8,
  // trimmed.
  for (int i = 0; i < 9; ++i) links.push_back(" https://e.com/" + std::to_string(i) + " ");
  const bj::object view = propose(std::nullopt, "res", std::string(2500, 't'), links);
  EXPECT_EQ(view.at("status"), "pending");
  EXPECT_EQ(view.at("fromTitle"), "私人助理");
  EXPECT_EQ(view.at("toTitle"), "Title res");
  // The task went in with 2500 characters and is cut to the limit without an error.
  EXPECT_EQ(view.at("task").as_string().size(), 2000u);
  EXPECT_EQ(view.at("context"), nullptr);
  const bj::array& kept = view.at("links").as_array();
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept[0], "http");
  EXPECT_EQ(kept[9], "https://e.com/8");
  struct Case {
    std::optional<std::string> from, to;
    std::string task, error;
  };
  // In order: both ids absent resolve to one assistant, a blank task is empty once trimmed, and an
  // unknown receiver fails while its role is resolved.
  for (const Case& c : {Case{std::nullopt, std::nullopt, "x", "assistant_handoff_same_assistant"},
                        Case{std::nullopt, "res", "   ", "assistant_handoff_invalid_input"},
                        Case{std::nullopt, "nobody", "x", "personal_agent_scope_unavailable"}}) {
    auto out = propose_handoff({c.from, c.to, c.task, "why", std::nullopt, {}});
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().text(), c.error);
  }
}

TEST_F(HandoffTest, FivePendingPerProposerUntilOneExpires) {
  for (int i = 0; i < 5; ++i) propose("res", std::nullopt);
  auto sixth = propose_handoff({"res", std::nullopt, "t", "w", std::nullopt, {}});
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().text(), "assistant_handoff_too_many_pending");
  // Another proposer is not limited by them.
  propose(std::nullopt, "res");
  // Five from "res" and one from the assistant: the limit is per proposer, the list covers both.
  EXPECT_EQ(list_pending_handoff_views()->as_array().size(), 6u);
  // One second more than the seven days a proposal lives, so all six have run out.
  advance(604'801s);
  EXPECT_EQ(list_pending_handoff_views()->as_array().size(), 0u);
  // Passes again although none of the five was decided, because expired hand-offs no longer count
  // against the limit.
  propose("res", std::nullopt);
}

TEST_F(HandoffTest, AcceptQueuesOneJobAndDeclineNone) {
  const std::string to_assistant(propose("res", std::nullopt).at("handoffId").as_string());
  auto accepted = decide_handoff(to_assistant, true);
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(accepted->at("status"), "approved");
  const std::string job_id(accepted->at("jobId").as_string());
  // The receiver is the assistant, for which the job is queued without a role id, yet the stored
  // row must carry the assistant's id. The source reference and the key both lead back to the
  // hand-off.
  EXPECT_EQ(scalar("SELECT role_id || '|' || source || '|' || source_ref || '|' || idempotency_key "
                   "FROM personal_agent_jobs WHERE id = '" +
                   job_id + "'"),
            assistant_ + "|work_bar|{\"fromRoleId\":\"res\",\"handoffId\":\"" + to_assistant +
                "\"}|handoff:" + to_assistant);
  // The proposal had no context and no links, so the request ends after the reason, with no empty
  // labels.
  EXPECT_EQ(scalar("SELECT request_text FROM personal_agent_jobs"),
            "「Title res」把这件事交给你（用户已确认）：\n要做的事：book the table\n为什么交给你："
            "you know the place");
  // Repeating the decision succeeds but has no "jobId" key at all, unlike a decline, where the key
  // is there and null.
  auto again = decide_handoff(to_assistant, true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->as_object().contains("jobId"));
  const std::string declined_id(propose(std::nullopt, "res").at("handoffId").as_string());
  // While pending it makes both agents need the user in the list.
  const auto listed = list_resident_roles();
  ASSERT_TRUE(listed);
  // Counted so that the loop cannot pass by meeting neither agent: both the proposer and the
  // receiver must be listed.
  int seen = 0;
  for (const bj::value& item : listed->as_array()) {
    if (item.at("roleId") == "res" || item.at("roleId").as_string() == assistant_) {
      EXPECT_EQ(item.at("state"), "needs_you") << bj::serialize(item);
      ++seen;
    }
  }
  EXPECT_EQ(seen, 2);
  auto declined = decide_handoff(declined_id, false);
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->at("status"), "rejected");
  EXPECT_EQ(declined->at("jobId"), nullptr);
  // The one job comes from the first acceptance; the repeated one and the decline added none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM personal_agent_jobs"), "1");
}

TEST(HandoffPromptTest, OptionalLinesOnlyWhenPresent) {
  // Without a title the sender falls back to a general wording, while the task and reason lines
  // are always written.
  EXPECT_EQ(build_handoff_prompt(bj::object{{"task", "a"}, {"why", "b"}}),
            "「另一个助理」把这件事交给你（用户已确认）：\n要做的事：a\n为什么交给你：b");
  EXPECT_EQ(build_handoff_prompt(bj::object{{"fromTitle", "X"},
                                            {"task", "a"},
                                            {"why", "b"},
                                            {"context", "c"},
                                            {"links", bj::array{"http://1", 2, "http://3"}}}),
            "「X」把这件事交给你（用户已确认）：\n要做的事：a\n为什么交给你：b\n已知情况：c\n"
            "相关链接：http://1 http://3");
}

}  // namespace
}  // namespace nuvra::domain::personal_agents
