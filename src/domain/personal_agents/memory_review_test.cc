// Memory reviews: the 05:00 rule, one daily review after new user messages, the switch and the
// pause, groups left out, and the once-per-thread review of a closed conversation.
#include "domain/personal_agents/memory_review.h"

#include "domain/personal_agents/personal_agent_config.h"
#include "domain/personal_agents/personal_agent_open.h"
#include "domain/personal_agents/personal_agent_test_fixture.h"
#include "utils/json_reader.h"

namespace nuvra::domain::personal_agents {
namespace {

using namespace std::chrono_literals;

class MemoryReviewTest : public PersonalAgentTest {
 protected:
  void SetUp() override {
    PersonalAgentTest::SetUp();
    env_.set("TZ", "UTC");
    assistant_ = std::string(open_assistant().at("roleId").as_string());
    add_agent("grp", "group", assistant_, 1);
  }
  // A user message in the assistant's default session at the clock's time.
  void user_writes(const std::string& thread) {
    const std::string at = format_rfc3339_millis(now());
    exec(
        "INSERT OR IGNORE INTO chat_threads (thread_id, source_session_key, source, title, "
        "created_at, updated_at) VALUES ('" +
        thread + "', '" + thread + "', 'chat_v2', 't', '" + at + "', '" + at + "')");
    exec(
        "INSERT INTO chat_messages (message_id, thread_id, role, source, status, schema_version, "
        "protocol_version, parts_json, metadata_json, created_at, updated_at) VALUES ('m" +
        std::to_string(++messages_) + "', '" + thread +
        "', 'user', 'chat_v2', 'complete', 1, 1, "
        "'[]', '{}', '" +
        at + "', '" + at + "')");
  }
  std::uint64_t tick() {
    auto n = run_memory_review_tick(now());
    EXPECT_TRUE(n) << n.error().text();
    return n ? *n : 0;
  }
  void finish_reviews() {
    exec("UPDATE personal_agent_jobs SET status = 'completed', finished_at = '" +
         format_rfc3339_millis(now()) + "'");
  }
  std::string assistant_;
  int messages_ = 0;
};

TEST_F(MemoryReviewTest, OneDailyReviewAfterFiveWhenTheUserWrote) {
  const std::string session = "personal-agent:" + assistant_;
  // The fixture's clock reads 09:00; go back to 04:59 of the same day.
  advance(-(4h + 1min));
  EXPECT_EQ(tick(), 0u);  // no message yet, and before five anyway
  user_writes(session);
  EXPECT_EQ(tick(), 0u);  // 04:59
  advance(1min);
  EXPECT_EQ(tick(), 1u);
  EXPECT_EQ(scalar("SELECT source_ref FROM personal_agent_jobs"),
            "memory-review:" + assistant_ + ":2025-03-07");
  // Still queued: nothing new; finished today: nothing new today.
  EXPECT_EQ(tick(), 0u);
  finish_reviews();
  advance(1min);
  user_writes(session);
  EXPECT_EQ(tick(), 0u);
  // The next day, with a message after the last review.
  advance(24h);
  EXPECT_EQ(tick(), 1u);
  finish_reviews();
  advance(24h);
  EXPECT_EQ(tick(), 0u);  // no message since
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM personal_agent_jobs WHERE role_id = 'grp'"), "0");
}

TEST_F(MemoryReviewTest, TheSwitchAndThePauseStopBothKinds) {
  user_writes("personal-agent:" + assistant_);
  ASSERT_EQ(*set_assistant_memory_review(std::nullopt, false), false);
  EXPECT_FALSE(memory_review_enabled(*json::parse(role_config(assistant_))));
  EXPECT_EQ(tick(), 0u);
  queue_closed_conversation_review(assistant_, "personal-agent:" + assistant_);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM personal_agent_jobs"), "0");
  ASSERT_EQ(*set_assistant_memory_review(assistant_, true), true);
  EXPECT_EQ(tick(), 1u);
}

TEST_F(MemoryReviewTest, AClosedConversationIsReviewedOnce) {
  const std::string old_session = "personal-agent:" + assistant_;
  user_writes(old_session);
  auto fresh = start_personal_agent_conversation(std::nullopt);
  ASSERT_TRUE(fresh) << fresh.error().text();
  const std::string key = "memory-review:" + assistant_ + ":closed:" + old_session;
  EXPECT_EQ(scalar("SELECT idempotency_key || '|' || request_text FROM personal_agent_jobs"),
            key + "|This conversation has ended. Review it and keep what is worth remembering.");
  queue_closed_conversation_review(assistant_, old_session);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM personal_agent_jobs"), "1");
  // A conversation without a word of the user is not reviewed.
  ASSERT_TRUE(start_personal_agent_conversation(std::nullopt));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM personal_agent_jobs"), "1");
}

}  // namespace
}  // namespace nuvra::domain::personal_agents
