// The channel runtime commands through the real command table: an update filed once as an
// Inbox task, the channel kind chosen by the command, and the local iMessage status.
#include "commands/connectors/channel_runtime_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "commands/connectors/connection_test_support.h"
#include "testing/commands/command_harness.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;

class ChannelRuntimeCommands : public ConnectionsTest {
 protected:
  bj::value ok(const std::string& command, const std::string& args) {
    auto out = h_.call(command, args);
    EXPECT_TRUE(out.ok) << command << ": " << out.json;
    return out.ok ? *json::parse(out.json) : bj::value(nullptr);
  }
  nuvra::testing::CommandHarness h_;
};

constexpr const char* kUpdate =
    R"({"update_id":1,"message":{"message_id":2,"chat":{"id":3},"from":{"id":4},"text":"hi"}})";

TEST_F(ChannelRuntimeCommands, AnUpdateIsFiledOnceAndItsRepeatIsADuplicate) {
  // With automatic replies switched off nothing takes the message further, and the result
  // leaves the dispatch out.
  nuvra::testing::ScopedEnv env;
  env.set("NUVRA_CHANNEL_AGENT_DISPATCH", "off");
  const bj::value first = ok("channel_runtime_ingest_telegram_update",
                             std::string(R"({"input":{"update":)") + kUpdate + "}}");
  EXPECT_EQ(first.at("accepted"), true);
  EXPECT_EQ(first.at("duplicate"), false);
  EXPECT_EQ(first.at("channelId"), "telegram");
  EXPECT_FALSE(first.as_object().contains("agentDispatch")) << "left out, not null";
  std::vector<std::string> keys;
  for (const auto& m : first.as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"accepted", "duplicate", "channelId",
                                            "sourceSessionKey", "sourceMessageId", "inboxTask",
                                            "appConnection", "auditEventType", "auditRecorded",
                                            "summary"}));
  // The same update by the general command, in the list form of its record.
  const bj::value again = ok("channel_runtime_ingest_webhook",
                             std::string(R"({"input":["telegram",)") + kUpdate + "]}");
  EXPECT_EQ(again.at("duplicate"), true);
  EXPECT_EQ(again.at("inboxTask").at("id"), first.at("inboxTask").at("id"));
}

TEST_F(ChannelRuntimeCommands, RefusalsOfTheDispatchAndOfTheArguments) {
  struct Case {
    const char* command;
    const char* args;
    std::string error;
  } cases[] = {
      {"channel_runtime_ingest_webhook", R"({"input":{"channelId":"pager","update":{}}})",
       "Unsupported Channel Runtime plugin: pager"},
      {"channel_runtime_ingest_telegram_update", R"({"input":{"update":{"message":{}}}})",
       "Telegram update_id is missing."},
      {"channel_runtime_ingest_webhook", R"({"input":{"update":{}}})",
       "invalid args `input` for command `channel_runtime_ingest_webhook`: missing field "
       "`channelId`"},
      {"channel_runtime_ingest_telegram_update", "{}",
       "invalid args `input` for command `channel_runtime_ingest_telegram_update`: command "
       "channel_runtime_ingest_telegram_update missing required key input"},
  };
  for (const Case& c : cases) {
    auto out = h_.call(c.command, c.args);
    ASSERT_FALSE(out.ok) << c.command << " " << c.args;
    EXPECT_EQ(out.error(), c.error) << c.args;
  }
}

TEST_F(ChannelRuntimeCommands, TheLocalIMessageStatusReportsItsDatabase) {
  const std::string fixture = (temp_path() / "chat.db").string();
  std::ofstream(fixture) << "sqlite";
  const bj::value given =
      ok("channel_runtime_imessage_local_status",
         R"({"input":{"fixtureDatabasePath":")" + fixture + R"("}})");
  EXPECT_EQ(given,
            *json::parse(R"({"channelId":"imessage","connectorId":"imessage_local",)"
                         R"("instanceId":"channel:imessage_local","platform":"windows",)"
                         R"("supported":false,"readiness":"unsupported_platform",)"
                         R"("databasePath":")" + fixture + R"(","databaseReadable":true,)"
                         R"("automationPermission":"unknown","fullDiskAccess":"unsupported",)"
                         R"("diagnostic":{"classification":"unsupported_platform",)"
                         R"("message":"iMessage local bridge is only available on macOS.",)"
                         R"("exitCode":null,"signal":null,"stderrPreview":null}})"));
  for (const char* args : {"{}", R"({"input":null})", R"({"input":{}})"}) {
    const bj::value fallback = ok("channel_runtime_imessage_local_status", args);
    const std::string path(fallback.at("databasePath").as_string());
    EXPECT_TRUE(path.ends_with("/Library/Messages/chat.db")) << path;
    EXPECT_EQ(fallback.at("databaseReadable"), false) << args;
  }
}

}  // namespace
}  // namespace nuvra::commands::connectors
