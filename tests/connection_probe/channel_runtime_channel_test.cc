// The channel runtime commands of head-less nuvra_desktop through its outside test channel: a
// Telegram update filed once as an Inbox task and its repeat found as a duplicate, an unknown
// channel kind refused, a channel daemon's status and stop, and the local iMessage status.
#include <filesystem>
#include <utility>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/sqlite.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

class ChannelRuntimeChannelTest : public testing::DesktopChannelTest {
 protected:
  ChannelRuntimeChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
};

TEST_F(ChannelRuntimeChannelTest, AnUpdateIsFiledOnceAsAnInboxTask) {
  start_desktop();
  const bj::value update =
      bj::parse(R"({"update_id":11,"message":{"message_id":12,"chat":{"id":13},"from":{"id":14},)"
                R"("text":"please call back"}})");
  const bj::value first =
      ok("channel_runtime_ingest_telegram_update", bj::object{{"input", {{"update", update}}}});
  EXPECT_EQ(first.at("accepted"), true);
  EXPECT_EQ(first.at("duplicate"), false);
  EXPECT_EQ(first.at("channelId"), "telegram");
  EXPECT_EQ(first.at("sourceMessageId"), "telegram/update/11/message/12");
  EXPECT_EQ(first.at("inboxTask").at("source"), "app_connection.telegram.inbound");
  // Nobody's assistant took it: an automatic reply is queued for the chat.
  EXPECT_EQ(first.at("agentDispatch").at("status"), "queued");
  EXPECT_EQ(first.at("agentDispatch").at("conversationRef"), first.at("sourceSessionKey"));
  std::vector<std::string> task_keys;
  for (const auto& m : first.at("inboxTask").as_object()) task_keys.emplace_back(m.key());
  ASSERT_EQ(task_keys.size(), 25u);
  EXPECT_EQ(task_keys.front(), "schemaVersion");
  EXPECT_EQ(task_keys.back(), "archivedAt");

  const bj::value again =
      ok("channel_runtime_ingest_webhook",
         bj::object{{"input", {{"channelId", " Telegram "}, {"update", update}}}});
  EXPECT_EQ(again.at("duplicate"), true);
  EXPECT_EQ(again.at("inboxTask").at("id"), first.at("inboxTask").at("id"));
  EXPECT_EQ(again.at("agentDispatch").at("status"), "skipped_duplicate");

  EXPECT_EQ(refused("channel_runtime_ingest_webhook",
                    bj::object{{"input", {{"channelId", "pager"}, {"update", bj::object()}}}}),
            "Unsupported Channel Runtime plugin: pager");
  EXPECT_EQ(refused("channel_runtime_ingest_telegram_update", bj::object()),
            "invalid args `input` for command `channel_runtime_ingest_telegram_update`: command "
            "channel_runtime_ingest_telegram_update missing required key input");
}

// The two ingest inputs: members in any order, others ignored, a missing required member or one
// of the wrong type refused by the reader before any channel code runs, a null update handed on.
TEST_F(ChannelRuntimeChannelTest, IngestInputsAreReadBeforeAnyChannelCodeRuns) {
  start_desktop();
  const std::string update =
      R"({"update_id":21,"message":{"message_id":22,"chat":{"id":23},"from":{"id":24},)"
      R"("text":"hello"}})";
  struct Case {
    const char* command;
    std::string input;
    std::string outcome;  // "ok:" and the source message id, or the error text
  } cases[] = {
      {"channel_runtime_ingest_webhook",
       R"({"update":)" + update + R"(,"note":"x","channelId":"telegram"})",
       "ok:telegram/update/21/message/22"},
      {"channel_runtime_ingest_webhook", R"({"channelId":"slack"})",
       "invalid args `input` for command `channel_runtime_ingest_webhook`: missing field `update`"},
      {"channel_runtime_ingest_webhook", R"({"channelId":"telegram","update":{},"secretToken":7})",
       "invalid args `input` for command `channel_runtime_ingest_webhook`: invalid type: "
       "integer `7`, expected a string"},
      {"channel_runtime_ingest_telegram_update", R"({"update":null})",
       "Telegram update_id is missing."},
  };
  for (const Case& c : cases) {
    const bj::value args = bj::parse(R"({"input":)" + c.input + "}");
    const auto answer = call(0, c.command, args);
    ASSERT_TRUE(answer) << c.command;
    const bj::object& o = answer->as_object();
    const std::string got =
        o.at("ok").as_bool() ? "ok:" + std::string(o.at("value").at("sourceMessageId").as_string())
                             : (o.at("error").is_string() ? std::string(o.at("error").as_string())
                                                          : bj::serialize(o.at("error")));
    EXPECT_EQ(got, c.outcome) << c.command << " " << c.input;
  }
}

TEST_F(ChannelRuntimeChannelTest, TheLocalIMessageStatusNeedsNoInput) {
  start_desktop();
  const bj::value status = ok("channel_runtime_imessage_local_status", bj::object());
  EXPECT_EQ(status.at("readiness"), "unsupported_platform");
  // The machine it runs on, as the other reports to the user name it.
  EXPECT_EQ(status.at("platform"), "linux");
  EXPECT_EQ(status.at("supported"), false);
  EXPECT_EQ(status.at("databaseReadable"), false);
  EXPECT_TRUE(
      std::string(status.at("databasePath").as_string()).ends_with("/Library/Messages/chat.db"));
  EXPECT_EQ(status.at("diagnostic").at("message"),
            "iMessage local bridge is only available on macOS.");
}

// The probe opens the Messages database through SQLite: a file that is not one, or one without
// a message table, is not readable; the status never creates the file it names.
TEST_F(ChannelRuntimeChannelTest, TheLocalIMessageStatusProbesItsFixtureDatabase) {
  const std::filesystem::path good = temp_path() / "chat.db";
  const std::filesystem::path bare = temp_path() / "bare.db";
  for (const auto& [path, sql] : {std::pair{good, "CREATE TABLE message (ROWID INTEGER)"},
                                  std::pair{bare, "CREATE TABLE handle (ROWID INTEGER)"}}) {
    auto db = storage::Connection::open(path);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->exec(sql));
  }
  testing::write_file(temp_path() / "text.db", "not sqlite");
  start_desktop();
  const struct {
    std::filesystem::path path;
    bool readable;
  } cases[] = {{good, true},
               {bare, false},
               {temp_path() / "text.db", false},
               {temp_path(), false},
               {temp_path() / "absent.db", false}};
  for (const auto& c : cases) {
    const bj::value status =
        ok("channel_runtime_imessage_local_status",
           bj::object{{"input", bj::object{{"fixtureDatabasePath", c.path.string()}}}});
    EXPECT_EQ(status.at("databasePath"), bj::value(c.path.string()));
    EXPECT_EQ(status.at("databaseReadable"), c.readable) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(temp_path() / "absent.db"));
}

TEST_F(ChannelRuntimeChannelTest, AChannelDaemonThatNeverRanIsIdleAndStopsAsStopped) {
  start_desktop();
  const bj::value idle =
      ok("channel_runtime_daemon_status", bj::object{{"input", {{"channelId", " WeChat "}}}});
  EXPECT_EQ(idle, bj::parse(R"({"channelId":"wechat","accountId":null,"running":false,)"
                            R"("readiness":"idle","transport":"wechat-long-poll",)"
                            R"("lastPollAt":null,"lastMessageAt":null,)"
                            R"("failureClassification":null,"diagnostic":null})"));
  const bj::value stopped =
      ok("channel_runtime_daemon_stop", bj::object{{"input", bj::array{"qqbot", "acct-7"}}});
  EXPECT_EQ(stopped.at("channelId"), "qqbot");
  EXPECT_EQ(stopped.at("accountId"), "acct-7");
  EXPECT_EQ(stopped.at("readiness"), "stopped");
  EXPECT_EQ(stopped.at("transport"), "qqbot-websocket");
  EXPECT_EQ(stopped.at("diagnostic").at("message"), "Channel Runtime daemon stopped.");
  EXPECT_EQ(ok("channel_runtime_daemon_status",
               bj::object{{"input", {{"channelId", "qqbot"}, {"accountId", "acct-7"}}}})
                .at("readiness"),
            "idle");
  EXPECT_EQ(refused("channel_runtime_daemon_stop", bj::object{{"input", bj::object()}}),
            "invalid args `input` for command `channel_runtime_daemon_stop`: missing field "
            "`channelId`");
}

}  // namespace
}  // namespace nuvra
