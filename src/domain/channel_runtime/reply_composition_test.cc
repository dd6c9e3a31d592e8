// Automatic replies: the date corrections and questions answered without a model, remembered
// per conversation; the model's answer cut; the fallbacks; and the dispatch gates.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/channel_runtime/agent_dispatch.h"
#include "domain/channel_runtime/personal_route.h"
#include "domain/channel_runtime/reply_composition.h"
#include "testing/test_environment.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;

// Puts the same text in the summary preview and in the body's "Text:" line. Since the preview is
// read first, a test of the body path has to replace the summary.
ChannelAgentJob job_saying(std::string text, std::string conversation = "c1",
                           std::string channel = "slack") {
  ChannelAgentJob job;
  job.channel = std::move(channel);
  job.conversation_ref = std::move(conversation);
  job.visible_body = "Slack message\n\nText: " + text;
  job.summary = bj::object{{"textPreview", text}};
  return job;
}

// Runs the composer with a fixed date, 2026-12-29, and a fake model that counts its calls and
// keeps the last prompt. Remembered dates live in the process, not in the fixture, so they are
// cleared before each test.
class ReplyCompositionTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_remembered_dates_for_testing(); }
  ChannelReply compose(const ChannelAgentJob& job) {
    return compose_channel_reply(job, model_, 2026, 12, 29);
  }
  int model_calls_ = 0;
  std::string last_prompt_;
  // The surrounding spaces are deliberate: the expected reply "Sure thing." shows that the answer
  // is trimmed.
  Result<std::string> answer_ = std::string(" Sure thing. ");
  // The lambda captures `this` and reads answer_ at call time, so a test can change the answer
  // between two calls.
  TextCompletion model_ = [this](std::string_view prompt) -> Result<std::string> {
    ++model_calls_;
    last_prompt_ = std::string(prompt);
    return answer_;
  };
};

TEST_F(ReplyCompositionTest, DatesAreAnsweredWithoutTheModel) {
  // The rows probe the limits of the date search. Year 2200 is accepted while 2201 and 1899 are
  // not, and month 13 or a missing day leaves the message to the model. February 31 is accepted
  // because the day is compared with 31 whatever the month.
  struct Case {
    std::string text;
    std::string reply;  // empty: the model answers
  } cases[] = {
      {"今天是2025年6月1日", "收到，今天是2025年6月1日。我会按这个日期理解本轮对话。"},
      {"today is 2025-06-01", "收到，今天是2025年6月1日。我会按这个日期理解本轮对话。"},
      {"today is 20250601", "收到，今天是2025年6月1日。我会按这个日期理解本轮对话。"},
      {"today is 2200-01-01", "收到，今天是2200年1月1日。我会按这个日期理解本轮对话。"},
      {"today is 2025-02-31", "收到，今天是2025年2月31日。我会按这个日期理解本轮对话。"},
      {"today is 2025-13-01", ""},
      {"today is 1899-06-01", ""},
      {"today is 2201-01-01", ""},
      {"today is 2025-06", ""},
      {"What's the weather today?", ""},
      {"What date is it today?", "今天是2026年12月29日。"},
      {"今天 几 号", "今天是2026年12月29日。"},
  };
  for (const Case& c : cases) {
    // All rows share conversation "c1". Without this, "What date is it today?" would be answered
    // with 2025年2月31日, the last correction stored by an earlier row.
    clear_remembered_dates_for_testing();
    // The counter keeps growing across rows, so each row compares against its own starting value.
    const int before = model_calls_;
    const ChannelReply r = compose(job_saying(c.text));
    if (c.reply.empty()) {
      EXPECT_EQ(model_calls_, before + 1) << c.text;
      EXPECT_EQ(r.text, "Sure thing.") << c.text;
      EXPECT_EQ(r.metadata.at("status"), "passed") << c.text;
    } else {
      EXPECT_EQ(model_calls_, before) << c.text;
      EXPECT_EQ(r.text, c.reply) << c.text;
      EXPECT_EQ(r.metadata.at("status"), "completed") << c.text;
    }
  }

  clear_remembered_dates_for_testing();
  const ChannelReply corrected = compose(job_saying("今天是2025年6月1日", "conv-a"));
  // Compares the whole metadata value, so an extra or missing key fails too, not just a wrong
  // reason code.
  EXPECT_EQ(corrected.metadata,
            bj::parse(R"({"schemaVersion":1,"status":"completed","reasonCode":)"
                      R"("explicit_today_date_correction","sourceRefs":["channel.visible_body"],)"
                      R"("redacted":true})"));
  // The same conversation gets the corrected date back, while conv-b below still gets the fixed
  // runtime date, which shows that corrections do not leak between conversations.
  EXPECT_EQ(compose(job_saying("今天几号？", "conv-a")).text, "今天是2025年6月1日。");
  const ChannelReply elsewhere = compose(job_saying("今天几号？", "conv-b"));
  EXPECT_EQ(elsewhere.text, "今天是2026年12月29日。");
  EXPECT_EQ(elsewhere.metadata.at("reasonCode"), "deterministic_today_date");
}

TEST_F(ReplyCompositionTest, TheModelAnswerIsCutAndFallsBack) {
  ChannelAgentJob job = job_saying("hello there", "slack/channel/C1");
  // textPreview is inserted first, yet the prompt expected below lists teamId first: the summary's
  // key order in the prompt comes from the JSON writer, not from insertion.
  job.summary = bj::object{{"textPreview", "hello there"}, {"teamId", "T1"}};
  answer_ = std::string(1300, 'a');
  const ChannelReply cut = compose(job);
  // The mark is added after the 1200 kept characters, so a cut reply is 1201 characters long.
  EXPECT_EQ(cut.text, std::string(1200, 'a') + "…");
  EXPECT_EQ(cut.metadata, bj::parse(R"({"schemaVersion":1,"status":"passed",)"
                                    R"("reasonCode":"model_reply_allowed","redacted":true})"));
  EXPECT_NE(last_prompt_.find("Runtime date: 2026年12月29日.\n"), std::string::npos);
  EXPECT_NE(
      last_prompt_.find("\nChannel: slack\nConversation: slack/channel/C1\n"
                        "Inbound summary: {\"teamId\":\"T1\",\"textPreview\":\"hello there\"}\n"
                        "Inbound visible body:\nSlack message\n\nText: hello there\n\n"
                        "Return only the message text to send back."),
      std::string::npos)
      << last_prompt_;
  EXPECT_TRUE(last_prompt_.starts_with("You are Nuvra's channel reply agent.\n"));

  // White space alone is a successful but blank answer. It gets the fixed Chinese text even on
  // Slack, unlike the failed call below, which takes its wording from the channel.
  answer_ = std::string(" \n ");
  EXPECT_EQ(compose(job).text, "收到，我已经看到这条消息。");

  answer_ = fail("Nuvra Runtime text model is not configured");
  const ChannelReply slack = compose(job);
  EXPECT_EQ(slack.text, "Received. I have seen this message.");
  EXPECT_EQ(slack.metadata.at("status"), "fallback");
  EXPECT_EQ(slack.metadata.at("reasonCode"), "model_reply_unavailable");
  EXPECT_EQ(compose(job_saying("hi", "wechat/account/a/user/u", "wechat")).text,
            "收到，我已经看到这条消息。");

  // Without a text preview the "Text:" line of the body is the inbound text.
  ChannelAgentJob plain = job_saying("x");
  // An object without textPreview sends the lookup to the body. The heading and the empty line are
  // passed over before the "Text:" line matches.
  plain.summary = bj::object();
  plain.visible_body = "Telegram message from Ann\n\nText: 今天几号";
  EXPECT_EQ(compose(plain).text, "今天是2026年12月29日。");
}

// Pins the two dispatch switches, the marked cut and the conversation reference used for replies.
// The general switch is on unless a listed off value is set; the group switch is off unless a
// listed on value is set.
TEST(ChannelAgentGatesTest, SwitchesAndMarkedCuts) {
  testing::ScopedEnv env;
  struct Case {
    const char* value;  // nullptr: unset
    // The odd rows show how literal the matching is: "FALSE" turns dispatch off, but "False" and "
    // off" leave it on, as does an empty value.
    bool on;
  } dispatch[] = {{nullptr, true}, {"0", false},    {"off", false}, {"FALSE", false},
                  {"no", true},    {"False", true}, {"", true},     {" off", true}};
  for (const Case& c : dispatch) {
    if (c.value) {
      env.set("NUVRA_CHANNEL_AGENT_DISPATCH", c.value);
    } else {
      env.unset("NUVRA_CHANNEL_AGENT_DISPATCH");
    }
    EXPECT_EQ(channel_agent_dispatch_enabled(), c.on) << (c.value ? c.value : "unset");
  }
  const Case groups[] = {{nullptr, false}, {"1", true},     {"on", true},  {"ON", true},
                         {"TRUE", true},   {"True", false}, {"yes", false}};
  for (const Case& c : groups) {
    if (c.value) {
      env.set("NUVRA_CHANNEL_AGENT_DISPATCH_GROUPS", c.value);
    } else {
      env.unset("NUVRA_CHANNEL_AGENT_DISPATCH_GROUPS");
    }
    EXPECT_EQ(channel_agent_dispatch_groups_enabled(), c.on) << (c.value ? c.value : "unset");
  }
  // A text of exactly the limit stays unmarked; one character more is cut and marked.
  EXPECT_EQ(truncate_chars_marked(std::string(1200, 'b'), 1200), std::string(1200, 'b'));
  EXPECT_EQ(truncate_chars_marked(std::string(1201, 'b'), 1200), std::string(1200, 'b') + "…");
  // The limit counts characters, not bytes: each é takes two bytes in UTF-8, yet a limit of 2
  // keeps two whole letters.
  EXPECT_EQ(truncate_chars_marked("ééé", 2), "éé…");

  ChannelInboundMessage wechat;
  wechat.channel_kind = "wechat";
  wechat.source_session_key = "wechat/account/a/friend/u";
  wechat.metadata = bj::object{{"accountId", " a "}, {"fromUserId", "u"}};
  // For a WeChat friend the reference is rebuilt from the metadata, with the padded account id
  // trimmed and "friend" replaced by "user". The group key below is only trimmed.
  EXPECT_EQ(reply_conversation_ref(wechat), "wechat/account/a/user/u");
  wechat.source_session_key = " wechat/account/a/group/g ";
  EXPECT_EQ(reply_conversation_ref(wechat), "wechat/account/a/group/g");
  ChannelInboundMessage slack;
  slack.channel_kind = "slack";
  slack.source_session_key = "slack/channel/C1";
  EXPECT_EQ(reply_conversation_ref(slack), "slack/channel/C1");
}

// What a finished dispatch records: the send's own status, reason and receipt (a refusal
// included), or the send's error cut to 240 characters with no secret left in it.
TEST(ChannelAgentGatesTest, DispatchResultDetails) {
  // No receipt is set, and the expected JSON shows it as null instead of dropping the key.
  // Comparing serialized text also pins the key order.
  ChannelSendResult refused;
  refused.status = "blocked";
  refused.unavailable_reason = "missing_conversation_ref";
  const bj::value quality = bj::object{{"status", "fallback"}};
  EXPECT_EQ(bj::serialize(agent_dispatch_completed_details(refused, quality)),
            R"({"sendStatus":"blocked","unavailableReason":"missing_conversation_ref",)"
            R"("deliveryOutcome":null,"replyQuality":{"status":"fallback"}})");
  ChannelSendResult sent;
  sent.status = "sent";
  sent.delivery_receipt = bj::object{{"messageId", "m1"}};
  // A null quality value is kept as null in the details.
  EXPECT_EQ(bj::serialize(agent_dispatch_completed_details(sent, nullptr)),
            R"({"sendStatus":"sent","unavailableReason":null,"deliveryOutcome":{"messageId":"m1"},)"
            R"("replyQuality":null})");

  const std::string long_error(300, 'e');
  // 300 characters come back as 240 plus the mark, while the short error below passes unchanged.
  EXPECT_EQ(agent_dispatch_failed_details(long_error).at("error"),
            bj::value(std::string(240, 'e') + "…"));
  EXPECT_EQ(agent_dispatch_failed_details("short").at("error"), "short");
  const std::string secret = "sk-abcdefghijklmnopqrstuvwxyz0123456789";
  const bj::value masked = agent_dispatch_failed_details("send failed: Bearer " + secret);
  // Searches for a run from inside the token rather than the whole token, so masking that left
  // this part readable would fail as well.
  EXPECT_EQ(bj::serialize(masked).find("abcdefghijklmnop"), std::string::npos)
      << bj::serialize(masked);
}

// Covers pairing codes, the extraction of a personal message's text, and which messages may take
// the personal route.
TEST(PersonalRouteTest, OnlyPrivateTextMessagesAndSixDigitCodes) {
  struct Code {
    std::string text;
    // The code stays a string because leading zeros matter: "000123" must not turn into 123. Five
    // or seven digits are refused, and the space after the command is optional.
    std::optional<std::string> code;
  } codes[] = {{"/pair 123456", "123456"},
               {"/pair123456", "123456"},
               {" /pair  000123 ", "000123"},
               {"/pair 12345", std::nullopt},
               {"/pairing 123456", std::nullopt},
               {"/pair 1234567", std::nullopt},
               {"/pair", std::nullopt}};
  for (const Code& c : codes) EXPECT_EQ(pairing_code(c.text), c.code) << c.text;

  // The text is what follows the blank line after the title, trimmed. A body without a blank line
  // has no message text, and neither has the fixed notice for messages received without text.
  EXPECT_EQ(personal_message_text("Title\n\n  hi there "), "hi there");
  EXPECT_EQ(personal_message_text("no blank line"), std::nullopt);
  EXPECT_EQ(personal_message_text("T\n\nTelegram message received without text content."),
            std::nullopt);

  ChannelInboundMessage m;
  m.channel_kind = "telegram";
  m.metadata = bj::object{{"chatType", "private"}};
  EXPECT_TRUE(is_personal_route_candidate(m));
  m.metadata = bj::object{{"chatType", "supergroup"}};
  EXPECT_FALSE(is_personal_route_candidate(m));
  m.metadata = bj::object{{"isGroup", true}};
  EXPECT_FALSE(is_personal_route_candidate(m));
  m.metadata = bj::object{{"groupId", " g "}};
  EXPECT_FALSE(is_personal_route_candidate(m));
  // A blank groupId counts as absent, so this message qualifies even without a chatType, whereas "
  // g " above marks a group.
  m.metadata = bj::object{{"groupId", "  "}};
  EXPECT_TRUE(is_personal_route_candidate(m));
  // Empty metadata has no group marker, so it is the channel kind that rules this message out.
  m.channel_kind = "slack";
  m.metadata = bj::object();
  EXPECT_FALSE(is_personal_route_candidate(m));
}

}  // namespace
}  // namespace nuvra::domain::channel_runtime
