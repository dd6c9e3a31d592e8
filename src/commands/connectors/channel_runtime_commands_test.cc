// The channel runtime commands through the real command table: an update filed once as an
// Inbox task, the channel kind chosen by the command, and the local iMessage status.
#include "commands/connectors/channel_runtime_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "commands/config/app_config.h"
#include "commands/connectors/connection_test_support.h"
#include "storage/sqlite.h"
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
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "accepted", "duplicate", "channelId", "sourceSessionKey", "sourceMessageId",
                      "inboxTask", "appConnection", "auditEventType", "auditRecorded", "summary"}));
  // The same update by the general command, in the list form of its record.
  const bj::value again = ok("channel_runtime_ingest_webhook",
                             std::string(R"({"input":["telegram",)") + kUpdate + "]}");
  EXPECT_EQ(again.at("duplicate"), true);
  EXPECT_EQ(again.at("inboxTask").at("id"), first.at("inboxTask").at("id"));
}

TEST_F(ChannelRuntimeCommands, TheLocalIMessageWebhookAsksForItsSecretWhenOneIsSet) {
  nuvra::testing::ScopedEnv env;
  env.set("NUVRA_CHANNEL_AGENT_DISPATCH", "off");
  // Blank values in the earlier places are passed over; the last place holds the secret.
  ASSERT_TRUE(config::save_app_config(*json::parse(
      R"({"appConnections":{"imessage_local":{"webhookSecret":"  ","webhook":{"secret":""}}},)"
      R"("channels":{"imessage":{"webhookSecret":7,"webhookSecretToken":" s3cret "}}})")));
  const std::string update = R"({"message":{"guid":"g-1","text":"hello"}})";
  struct Case {
    std::string token;  // "-" sends none
    std::string outcome;
  } cases[] = {
      {"-", "iMessage local webhook secret token is missing."},
      {"   ", "iMessage local webhook secret token is missing."},
      {"wrong", "iMessage local webhook secret token is invalid."},
      {"s3cret2", "iMessage local webhook secret token is invalid."},
      {"  s3cret ", "ok:imessage_local/account/local-mac/message/g-1"},
  };
  for (const Case& c : cases) {
    std::string input = R"({"channelId":"imessage","update":)" + update;
    if (c.token != "-") input += R"(,"secretToken":")" + c.token + "\"";
    auto out = h_.call("channel_runtime_ingest_webhook", R"({"input":)" + input + "}}");
    const std::string got =
        out.ok ? "ok:" + std::string(json::parse(out.json)->at("sourceMessageId").as_string())
               : out.error();
    EXPECT_EQ(got, c.outcome) << c.token;
  }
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

// A Messages database with a `message` table, made with SQLite itself.
std::string messages_database(const std::filesystem::path& path, bool with_message_table) {
  auto c = storage::Connection::open(path);
  EXPECT_TRUE(c) << path;
  if (c) {
    EXPECT_TRUE(c->exec(with_message_table ? "CREATE TABLE message (ROWID INTEGER PRIMARY KEY)"
                                           : "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY)"));
  }
  return path.string();
}

TEST_F(ChannelRuntimeCommands, TheLocalIMessageStatusReportsItsDatabase) {
  const std::string fixture = messages_database(temp_path() / "chat.db", true);
  const bj::value given = ok("channel_runtime_imessage_local_status",
                             R"({"input":{"fixtureDatabasePath":")" + fixture + R"("}})");
  EXPECT_EQ(given,
            *json::parse(R"({"channelId":"imessage","connectorId":"imessage_local",)"
                         R"("instanceId":"channel:imessage_local","platform":"linux",)"
                         R"("supported":false,"readiness":"unsupported_platform",)"
                         R"("databasePath":")" +
                         fixture +
                         R"(","databaseReadable":true,)"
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

TEST_F(ChannelRuntimeCommands, OnlyAReadableMessagesDatabaseCountsAsReadable) {
  std::filesystem::create_directories(temp_path() / "folder.db");
  std::ofstream(temp_path() / "text.db") << "not a database";
  struct Case {
    std::string path;
    bool readable;
  };
  const std::vector<Case> cases = {
      {messages_database(temp_path() / "messages.db", true), true},
      {messages_database(temp_path() / "other.db", false), false},
      {(temp_path() / "text.db").string(), false},
      {(temp_path() / "folder.db").string(), false},
      {(temp_path() / "missing.db").string(), false},
  };
  for (const Case& c : cases) {
    const bj::value status = ok("channel_runtime_imessage_local_status",
                                R"({"input":{"fixtureDatabasePath":")" + c.path + R"("}})");
    EXPECT_EQ(status.at("databaseReadable"), c.readable) << c.path;
  }
  // The probe never creates the database it was pointed at.
  EXPECT_FALSE(std::filesystem::exists(temp_path() / "missing.db"));
  const Status unreadable = probe_messages_database(temp_path() / "other.db");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(), "imessage_database_unreadable: no such table: message");
}

TEST_F(ChannelRuntimeCommands, WithoutHomeOrFixtureTheStatusNamesNoDatabase) {
  nuvra::testing::ScopedEnv env;
  env.unset("HOME");
  const bj::value status = ok("channel_runtime_imessage_local_status", "{}");
  EXPECT_EQ(status.at("databasePath"), nullptr);
  EXPECT_EQ(status.at("databaseReadable"), false);
}

}  // namespace
}  // namespace nuvra::commands::connectors
