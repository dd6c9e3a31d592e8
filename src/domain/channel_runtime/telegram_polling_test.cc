// Telegram personal polling against a loopback Bot API fake: nothing without an active link,
// the offset from the stored cursor, the cursor moved past every handed-on update (also a
// refused one), and the pause each failure earns; the link and cursor rows themselves.
#include <gtest/gtest.h>

#include <mutex>

#include <boost/json.hpp>

#include "domain/personal_agents/channel_links.h"
#include "domain/channel_runtime/telegram_polling.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/logging.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;
using testing::FakeModelServer;
using testing::RecordedModelRequest;
using namespace std::chrono_literals;

class TelegramPollingTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    server_.respond_with([this](const RecordedModelRequest&) {
      std::lock_guard lock(mutex_);
      return reply_;
    });
    services_.read_state = [this]() -> Result<TelegramPollingState> {
      ++state_reads_;
      return state_;
    };
    services_.write_cursor = [this](std::string_view cursor) -> Status {
      if (cursor_fails_) return fail("personal_agent_channel_unavailable");
      cursors_.emplace_back(cursor);
      return ok();
    };
    services_.load_config = [this]() -> Result<bj::value> {
      ++config_loads_;
      return config_;
    };
    services_.ingest = [this](const bj::value& update) -> Result<bj::value> {
      ingested_.push_back(update);
      if (update.at("update_id") == 8) return fail("telegram update has no chat");
      return bj::value(bj::object{{"accepted", true}});
    };
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    reply_ = testing::json_model_reply(status, std::move(body));
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

  FakeModelServer server_;
  std::mutex mutex_;
  testing::FakeModelReply reply_ = testing::json_model_reply(200, R"({"ok":true,"result":[]})");
  TelegramPollingServices services_;
  TelegramPollingState state_{true, std::nullopt};
  bj::value config_ = bj::object{
      {"appConnections", bj::object{{"telegram", bj::object{{"enabled", true},
                                                            {"botToken", "123:tg-secret"},
                                                            {"baseUrl", "http://127.0.0.1:0/"}}}}}};
  std::vector<std::string> cursors_;
  std::vector<bj::value> ingested_;
  int state_reads_ = 0;
  int config_loads_ = 0;
  bool cursor_fails_ = false;

  void point_at_fake() {
    config_.as_object()["appConnections"].as_object()["telegram"].as_object()["baseUrl"] =
        origin() + "//";
  }
};

TEST_F(TelegramPollingTest, NothingIsLoadedWithoutAnActiveLink) {
  state_ = {false, std::string("42")};
  EXPECT_EQ(run_telegram_polling_round(services_), 5000ms);
  EXPECT_EQ(state_reads_, 1);
  EXPECT_EQ(config_loads_, 0);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TelegramPollingTest, TheOffsetComesFromTheCursor) {
  point_at_fake();
  struct Case {
    std::optional<std::string> cursor;
    std::string query;
  } cases[] = {
      {std::string("42"), "?timeout=25&allowed_updates=%5B%22message%22%5D&offset=42"},
      {std::string("abc"), "?timeout=25&allowed_updates=%5B%22message%22%5D"},
      {std::string("-3"), "?timeout=25&allowed_updates=%5B%22message%22%5D&offset=-3"},
      {std::nullopt, "?timeout=25&allowed_updates=%5B%22message%22%5D"},
  };
  for (const Case& c : cases) {
    state_ = {true, c.cursor};
    EXPECT_EQ(run_telegram_polling_round(services_), 0ms);
    EXPECT_EQ(server_.requests().back().target, "/bot123:tg-secret/getUpdates" + c.query);
  }
  EXPECT_EQ(telegram_offset_of(std::string("+7")), 7);
  EXPECT_EQ(telegram_offset_of(std::string("7 ")), std::nullopt);
  EXPECT_EQ(telegram_offset_of(std::string("99999999999999999999")), std::nullopt);
}

TEST_F(TelegramPollingTest, EveryHandedOnUpdateMovesTheCursor) {
  point_at_fake();
  log::CaptureSink capture("warn");
  answer(200, R"({"ok":true,"result":[{"update_id":7,"message":{}},{"message":{}},)"
              R"({"update_id":"9"},{"update_id":8,"message":{}}]})");
  EXPECT_EQ(run_telegram_polling_round(services_), 0ms);
  // The one without an id, and the one whose id is text, are skipped and move nothing.
  ASSERT_EQ(ingested_.size(), 2u);
  EXPECT_EQ(cursors_, (std::vector<std::string>{"8", "9"}));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "nuvra::commands::channel_runtime::telegram_polling");
  EXPECT_EQ(records[0].message,
            "[PersonalAgent] Telegram update 8 was not ingested: telegram update has no chat");

  // A cursor that cannot be written stops the batch and fails the round.
  cursor_fails_ = true;
  ingested_.clear();
  EXPECT_EQ(run_telegram_polling_round(services_), 30000ms);
  EXPECT_EQ(ingested_.size(), 1u);
}

TEST_F(TelegramPollingTest, EachFailureEarnsItsPause) {
  point_at_fake();
  log::CaptureSink capture("warn");
  struct Case {
    int status;
    std::string body;
    std::chrono::milliseconds pause;
    std::string line;
  } cases[] = {
      {409, R"({"ok":false})", 300000ms,
       "[PersonalAgent] Telegram polling paused: the bot has a webhook set"},
      {401, R"({"ok":false})", 30000ms,
       "[PersonalAgent] Telegram polling failed: telegram_request_rejected"},
      {200, "nope", 30000ms, "[PersonalAgent] Telegram polling failed: telegram_response_invalid"},
      {200, R"({"ok":"true"})", 30000ms,
       "[PersonalAgent] Telegram polling failed: telegram_request_rejected"},
  };
  for (const Case& c : cases) {
    capture.clear();
    answer(c.status, c.body);
    EXPECT_EQ(run_telegram_polling_round(services_), c.pause) << c.status << c.body;
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, c.line);
  }
  capture.clear();
  config_.as_object()["appConnections"].as_object()["telegram"].as_object()["enabled"] = "yes";
  EXPECT_EQ(run_telegram_polling_round(services_), 30000ms);
  EXPECT_EQ(capture.records().at(0).message,
            "[PersonalAgent] Telegram polling failed: telegram_disabled");
  // A refused connection names its kind, never the URL with the token.
  config_ = bj::object{
      {"appConnections", bj::object{{"telegram", bj::object{{"enabled", true},
                                                            {"botToken", "123:tg-secret"},
                                                            {"baseUrl", "http://127.0.0.1:1"}}}}}};
  capture.clear();
  EXPECT_EQ(run_telegram_polling_round(services_), 30000ms);
  EXPECT_EQ(capture.records().at(0).message,
            "[PersonalAgent] Telegram polling failed: telegram_request_failed: connection failed");
}

class PersonalChannelStateTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
};

TEST_F(PersonalChannelStateTest, LinksAndCursors) {
  auto db = storage::open_app_database();
  ASSERT_TRUE(db);
  EXPECT_EQ(personal_agents::channel_has_active_link(*db, "telegram"), false);
  EXPECT_EQ(read_telegram_polling_state()->linked, false);
  ASSERT_TRUE(db->exec(
      "INSERT INTO personal_agent_channel_links (id, channel, status, pairing_expires_at, "
      "created_at, updated_at) VALUES ('a', 'telegram', 'pending', '2000-01-01T00:00:00.000Z', "
      "'x', 'x'), ('b', 'wechat', 'pending', '2999-01-01T00:00:00.000Z', 'x', 'x'), "
      "('c', 'imessage', 'revoked', NULL, 'x', 'x')"));
  EXPECT_EQ(personal_agents::channel_has_active_link(*db, "telegram"), false);
  EXPECT_EQ(personal_agents::channel_has_active_link(*db, "wechat"), true);
  EXPECT_EQ(personal_agents::channel_has_active_link(*db, "imessage"), false);
  ASSERT_TRUE(db->exec("UPDATE personal_agent_channel_links SET status = 'active' WHERE id = 'a'"));
  if (!db->exec("SELECT 1 FROM personal_agent_channel_cursors LIMIT 0")) {
    // The cursor table comes with the channel-link store; until then every read says so.
    EXPECT_EQ(read_telegram_polling_state().error().text(), "personal_agent_channel_unavailable");
    ASSERT_TRUE(db->exec(
        "CREATE TABLE personal_agent_channel_cursors (channel TEXT PRIMARY KEY, cursor TEXT NOT "
        "NULL, updated_at TEXT NOT NULL)"));
  }
  const auto none = read_telegram_polling_state();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->linked);
  EXPECT_EQ(none->cursor, std::nullopt);
  ASSERT_TRUE(personal_agents::upsert_personal_agent_channel_cursor(*db, "telegram", "9"));
  ASSERT_TRUE(personal_agents::upsert_personal_agent_channel_cursor(*db, "telegram", "10"));
  EXPECT_EQ(read_telegram_polling_state()->cursor, "10");
}

}  // namespace
}  // namespace nuvra::domain::channel_runtime
