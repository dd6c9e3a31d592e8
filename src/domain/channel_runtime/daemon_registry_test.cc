// The daemon registry: keys by normalised kind and account, the idle entry, stop answering the
// removed entry as stopped, and the entry gone afterwards.
#include "domain/channel_runtime/daemon_registry.h"

#include <gtest/gtest.h>

#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::domain::channel_runtime {
namespace {

// The registry outlives a single test, so it is emptied on both sides: no test sees entries of an
// earlier one or leaves its own behind.
class DaemonRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_daemon_registry_for_testing(); }
  void TearDown() override { clear_daemon_registry_for_testing(); }
};

// The kind is trimmed, lowercased and has underscores turned into hyphens, so "open_claw_qq"
// becomes "open-claw-qq". The account keeps its spaces and capitals, and an empty account is not
// replaced by "default".
TEST_F(DaemonRegistryTest, KeysFoldTheKindButKeepTheAccountAsGiven) {
  struct Case {
    const char* channel;
    std::optional<std::string> account;
    const char* key;
  } cases[] = {
      {" WeChat ", std::nullopt, "wechat:default"},
      {"open_claw_qq", std::string("Acc 1"), "open-claw-qq:Acc 1"},
      {"qqbot", std::string(" x "), "qqbot: x "},
      {"qqbot", std::string(""), "qqbot:"},
  };
  for (const Case& c : cases) EXPECT_EQ(daemon_key(c.channel, c.account), c.key) << c.channel;
}

TEST_F(DaemonRegistryTest, AnUnknownDaemonIsIdleAndTheStatusWritesNothing) {
  auto status = channel_daemon_status({" QQBot ", std::string("a1"), std::nullopt});
  ASSERT_TRUE(status);
  // Comparing the whole text pins the field order and shows that unset optional fields are written
  // as null rather than left out.
  EXPECT_EQ(to_json_text(*status),
            R"({"channelId":"qqbot","accountId":"a1","running":false,"readiness":"idle",)"
            R"("transport":"qqbot-websocket","lastPollAt":null,"lastMessageAt":null,)"
            R"("failureClassification":null,"diagnostic":null})");
  // The status call above answered a made-up idle entry; finding nothing here proves that it was
  // not stored.
  EXPECT_FALSE(get_daemon_status("qqbot", std::string("a1")));
  // An unfamiliar channel is no error: it gets an idle entry whose transport is "unknown".
  auto other = channel_daemon_status({"pager", std::nullopt, std::nullopt});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->transport, "unknown");
  EXPECT_EQ(other->account_id, std::nullopt);
}

TEST_F(DaemonRegistryTest, StopAnswersTheRemovedEntryAsStoppedAndLeavesItIdle) {
  ChannelRuntimeDaemonStatus running = channel_daemon_status_entry("wechat", std::string("u1"));
  running.running = true;
  running.readiness = "running";
  running.last_poll_at = "2026-12-29T02:00:00+00:00";
  running.last_message_at = "2026-12-29T02:00:01+00:00";
  ASSERT_TRUE(record_daemon_status(running));
  EXPECT_TRUE(wechat_daemon_running("u1"));
  EXPECT_FALSE(wechat_daemon_running("u2"));
  // "WECHAT" must reach the entry recorded under "wechat", because the control input is normalised
  // before the lookup.
  EXPECT_EQ(channel_daemon_status({"WECHAT", std::string("u1"), std::nullopt})->readiness,
            "running");

  auto stopped = stop_channel_daemon({"wechat", std::string("u1"), std::nullopt});
  ASSERT_TRUE(stopped);
  // Both times come from the removed entry, while running, readiness and diagnostic are
  // overwritten by the stop.
  EXPECT_EQ(to_json_text(*stopped),
            R"({"channelId":"wechat","accountId":"u1","running":false,"readiness":"stopped",)"
            R"("transport":"wechat-long-poll","lastPollAt":"2026-12-29T02:00:00+00:00",)"
            R"("lastMessageAt":"2026-12-29T02:00:01+00:00","failureClassification":null,)"
            R"("diagnostic":{"classification":"cancelled",)"
            R"("message":"Channel Runtime daemon stopped.","exitCode":null,"signal":null,)"
            R"("stderrPreview":null}})");
  // The entry is gone, so the daemon's own check now reads false and the next status is built
  // afresh as idle.
  EXPECT_FALSE(wechat_daemon_running("u1"));
  EXPECT_EQ(channel_daemon_status({"wechat", std::string("u1"), std::nullopt})->readiness, "idle");
  // Stopping what does not run still answers a stopped status of the kind asked for.
  auto again = stop_channel_daemon({"Qq_Bot", std::nullopt, std::nullopt});
  ASSERT_TRUE(again);
  // Folding keeps the separator: "Qq_Bot" turns into "qq-bot", which is a different key from
  // "qqbot".
  EXPECT_EQ(again->channel_id, "qq-bot");
  EXPECT_EQ(again->readiness, "stopped");
  EXPECT_EQ(again->last_poll_at, std::nullopt);
}

// An unknown key in an object is ignored, but a repeated key fails. A list needs the channel first
// and fails when it is empty or has a fourth element.
TEST_F(DaemonRegistryTest, TheControlInputReadsAsAnObjectOrAList) {
  struct Case {
    const char* text;
    bool ok;
    const char* channel;
    std::optional<std::string> account;
    bool fixture;
  } cases[] = {
      {R"({"channelId":"wechat"})", true, "wechat", std::nullopt, false},
      {R"({"channelId":"wechat","accountId":"a","fixture":{"msgs":[]},"extra":1})", true,
       "wechat", std::string("a"), true},
      {R"(["qqbot"])", true, "qqbot", std::nullopt, false},
      {R"(["qqbot","b",{"x":1}])", true, "qqbot", std::string("b"), true},
      {R"({"accountId":"a"})", false, "", std::nullopt, false},
      {R"([])", false, "", std::nullopt, false},
      {R"({"channelId":"a","channelId":"b"})", false, "", std::nullopt, false},
      {R"(["a","b",{},4])", false, "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto input = from_json_text<ChannelRuntimeDaemonControlInput>(c.text);
    // A mismatch must end the test here, since the checks below read through the result.
    ASSERT_EQ(static_cast<bool>(input), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(input->channel_id, c.channel) << c.text;
    EXPECT_EQ(input->account_id, c.account) << c.text;
    EXPECT_EQ(input->fixture.has_value(), c.fixture) << c.text;
  }
}

}  // namespace
}  // namespace nuvra::domain::channel_runtime
