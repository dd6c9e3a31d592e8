// The WeChat long poll against a loopback iLink fake: the exchange itself, each way a poll can
// fail, the cursor written only after every message was handed on, the loop ending on stop or
// failure, and the daemon start and QQ settings check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "domain/channel_runtime/wechat_accounts.h"
#include "domain/channel_runtime/wechat_daemon.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::FakeModelReply;
using testing::FakeModelServer;
using testing::RecordedModelRequest;
using namespace std::chrono_literals;

bj::value daemon_json(std::string_view text) { return json::parse(text).value(); }

class WechatDaemonTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    clear_daemon_registry_for_testing();
    ChannelDaemonServices s;
    s.dispatch_inbound = [this](std::string_view kind,
                                const bj::value& update) -> Result<bj::value> {
      std::lock_guard lock(mutex_);
      if (refuse_) return fail("WeChat webhook secret token is invalid.");
      handed_.push_back(bj::object{{"kind", kind}, {"update", update}});
      return bj::value(bj::object{{"accepted", true}});
    };
    s.load_config = [this]() -> std::optional<bj::value> {
      std::lock_guard lock(mutex_);
      return config_;
    };
    s.pause = 5ms;
    install_channel_daemon_services(std::move(s));
    server_.respond_with([this](const RecordedModelRequest&) {
      std::lock_guard lock(mutex_);
      if (replies_.empty()) return testing::json_model_reply(200, R"({"ret":0,"msgs":[]})");
      FakeModelReply r = replies_.front();
      if (replies_.size() > 1) replies_.erase(replies_.begin());
      return r;
    });
  }
  void TearDown() override {
    clear_daemon_registry_for_testing();
    for (int i = 0; i < 500 && wechat_daemon_task_alive("bot-1"); ++i)
      std::this_thread::sleep_for(10ms);
    install_channel_daemon_services({});
    TestEnvironment::TearDown();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  void sign_in(std::string base_url) {
    ASSERT_TRUE(write_wechat_account_record("bot-1", "tok-1", base_url, "u@im"));
    ASSERT_TRUE(register_wechat_account("bot-1"));
  }
  void queue(std::vector<FakeModelReply> replies) {
    std::lock_guard lock(mutex_);
    replies_ = std::move(replies);
  }
  std::vector<bj::value> handed() {
    std::lock_guard lock(mutex_);
    return handed_;
  }
  std::optional<ChannelRuntimeDaemonStatus> wait_for(
      std::function<bool(const ChannelRuntimeDaemonStatus&)> done) {
    for (int i = 0; i < 1000; ++i) {
      auto entry = get_daemon_status("wechat", std::string("bot-1"));
      if (entry && done(*entry)) return entry;
      std::this_thread::sleep_for(5ms);
    }
    return get_daemon_status("wechat", std::string("bot-1"));
  }

  FakeModelServer server_;
  std::mutex mutex_;
  std::vector<FakeModelReply> replies_;
  std::vector<bj::value> handed_;
  std::optional<bj::value> config_;
  bool refuse_ = false;
};

TEST_F(WechatDaemonTest, APollSendsTheCursorAndFilesEveryMessageBeforeMovingIt) {
  sign_in(origin() + "//");
  config_ = daemon_json(R"({"channels":{"openclaw-weixin":{"routeTag":"rt-1"}}})");
  // An older cursor file under its other member name is read.
  fs::create_directories(wechat_accounts_dir());
  std::ofstream(wechat_sync_cursor_path("bot-1")) << R"({"get_updates_buf":"c1"})";
  queue({testing::json_model_reply(
      200,
      R"({"ret":0,"errcode":0,"msgs":[{"message_id":1},{"message_id":2}],"get_updates_buf":"c2"})")});

  const auto polled = poll_wechat_updates_once("bot-1");
  ASSERT_TRUE(polled) << polled.error().message;
  EXPECT_EQ(*polled, 2u);
  const RecordedModelRequest request = server_.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/ilink/bot/getupdates");
  EXPECT_EQ(request.header("authorization"), "Bearer tok-1");
  EXPECT_EQ(request.header("authorizationtype"), "ilink_bot_token");
  EXPECT_EQ(request.header("skroutetag"), "rt-1");
  EXPECT_EQ(
      request.body,
      R"({"base_info":{"channel_version":"nuvra-channel-runtime/2.9.30"},"get_updates_buf":"c1"})");
  const auto messages = handed();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(
      messages[1],
      daemon_json(R"({"kind":"wechat","update":{"accountId":"bot-1","msg":{"message_id":2}}})"));
  const bj::value cursor = *read_json_file_value(wechat_sync_cursor_path("bot-1"));
  EXPECT_EQ(cursor.at("getUpdatesBuf"), "c2");
  EXPECT_EQ(cursor.at("accountId"), "bot-1");
  EXPECT_EQ(cursor.at("schemaVersion"), 1);
  EXPECT_EQ(cursor.as_object().size(), 4u);
}

TEST_F(WechatDaemonTest, ProcessingRules) {
  fs::create_directories(wechat_accounts_dir());
  std::ofstream(wechat_sync_cursor_path("a")) << R"({"getUpdatesBuf":"keep"})";
  // Nothing to hand on and no cursor: the file stays.
  EXPECT_EQ(process_wechat_updates("a", daemon_json(R"({"ret":0})")), std::size_t{0});
  EXPECT_EQ(read_wechat_sync_cursor("a"), "keep");
  EXPECT_EQ(process_wechat_updates("a", daemon_json(R"([1,2])")), std::size_t{0});
  // The older cursor name, and any element type.
  EXPECT_EQ(process_wechat_updates("a", daemon_json(R"({"msgs":[7],"sync_buf":"s9"})")),
            std::size_t{1});
  EXPECT_EQ(read_wechat_sync_cursor("a"), "s9");
  EXPECT_EQ(process_wechat_updates("a", daemon_json(R"({"errcode":"-14"})")).error().text(),
            "WeChat session expired.");
  EXPECT_EQ(process_wechat_updates("a", daemon_json(R"({"ret":3,"errcode":4})")).error().text(),
            "WeChat getupdates failed: ret=3 errcode=4");
  // A refused message stops the rest, and the cursor is not moved past it.
  refuse_ = true;
  const std::size_t before = handed().size();
  EXPECT_FALSE(
      process_wechat_updates("a", daemon_json(R"({"msgs":[1,2],"get_updates_buf":"c3"})")));
  EXPECT_EQ(handed().size(), before);
  EXPECT_EQ(read_wechat_sync_cursor("a"), "s9");
}

TEST_F(WechatDaemonTest, EachPollFailureIsClassified) {
  struct Case {
    FakeModelReply reply;
    std::string classification;
    std::string message;
    bool preview;
  } cases[] = {
      {testing::json_model_reply(502, R"({"ret":0})"), "transport_error",
       "WeChat getupdates HTTP status 502", true},
      {testing::json_model_reply(200, R"({"ret":1})"), "protocol_error",
       "WeChat getupdates failed: ret=1 errcode=0", true},
      {testing::json_model_reply(200, R"({"errcode":"-14"})"), "session_expired",
       "WeChat session expired; QR login must be refreshed.", false},
      {testing::json_model_reply(200, "not json"), "protocol_error",
       "Parse WeChat getupdates response failed: ", true},
  };
  sign_in(origin());
  for (const Case& c : cases) {
    queue({c.reply});
    const auto polled = poll_wechat_updates_once("bot-1");
    ASSERT_FALSE(polled) << c.message;
    EXPECT_EQ(polled.error().classification, c.classification) << c.message;
    EXPECT_TRUE(polled.error().message.starts_with(c.message)) << polled.error().message;
    EXPECT_EQ(polled.error().preview.has_value(), c.preview) << c.message;
  }
  EXPECT_EQ(poll_wechat_updates_once("nobody").error().message,
            "WeChat account nobody is not logged in.");
  std::ofstream(wechat_accounts_dir() / "bare.json") << R"({"baseUrl":"  "})";
  EXPECT_EQ(poll_wechat_updates_once("bare").error().classification, "credential_missing");
  // A refused connection is a transport error, not a protocol one.
  ASSERT_TRUE(write_wechat_account_record("gone", "t", "http://127.0.0.1:1", std::nullopt));
  EXPECT_EQ(poll_wechat_updates_once("gone").error().classification, "transport_error");
}

TEST_F(WechatDaemonTest, TheLoopRecordsEachPollAndEndsOnFailure) {
  sign_in(origin());
  queue({testing::json_model_reply(200,
                                   R"({"ret":0,"msgs":[{"a":1},{"a":2}],"get_updates_buf":"c2"})"),
         testing::json_model_reply(200, R"({"ret":0})"),
         testing::json_model_reply(200, R"({"ret":-14})")});
  const auto started = start_wechat_daemon(std::string("bot-1"), std::nullopt);
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->running);
  EXPECT_EQ(started->transport, "wechat-long-poll");
  // A second start while it runs answers the entry and starts nothing.
  EXPECT_TRUE(start_wechat_daemon(std::string("bot-1"), std::nullopt));

  const auto ended = wait_for([](const auto& s) { return !s.running; });
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->readiness, "session_expired");
  EXPECT_EQ(ended->failure_classification, "session_expired");
  EXPECT_EQ(ended->last_message_at, std::nullopt);
  EXPECT_EQ(handed().size(), 2u);
  EXPECT_EQ(read_wechat_sync_cursor("bot-1"), "c2");
  EXPECT_EQ(server_.requests().size(), 3u);
  for (int i = 0; i < 200 && wechat_daemon_task_alive("bot-1"); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(wechat_daemon_task_alive("bot-1"));
}

TEST_F(WechatDaemonTest, StopEndsTheLoopWithoutRewritingTheEntry) {
  sign_in(origin());
  FakeModelReply slow =
      testing::json_model_reply(200, R"({"ret":0,"msgs":[1],"get_updates_buf":"c5"})");
  slow.wait_for_release_after = 0;
  queue({slow});
  ASSERT_TRUE(start_wechat_daemon(std::string("bot-1"), std::nullopt));
  const auto polled = wait_for([](const auto& s) { return s.last_message_at.has_value(); });
  ASSERT_TRUE(polled && polled->running);
  EXPECT_EQ(polled->diagnostic->message, "WeChat daemon poll completed; processed 1 message(s).");
  const auto stopped = stop_channel_daemon({"wechat", std::string("bot-1"), std::nullopt});
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->readiness, "stopped");
  for (int i = 0; i < 400 && wechat_daemon_task_alive("bot-1"); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(wechat_daemon_task_alive("bot-1"));
  EXPECT_FALSE(get_daemon_status("wechat", std::string("bot-1")));
  // Started again, the one loop carries on from the same cursor.
  ASSERT_TRUE(start_wechat_daemon(std::string("bot-1"), std::nullopt));
  ASSERT_TRUE(server_.wait_for_requests(server_.requests().size() + 1, 5s));
  EXPECT_NE(server_.requests().back().body.find(R"("get_updates_buf":"c5")"), std::string::npos);
  ASSERT_TRUE(stop_channel_daemon({"wechat", std::string("bot-1"), std::nullopt}));
}

TEST_F(WechatDaemonTest, StartsWithoutAnAccountOrWithAFixture) {
  const auto missing = start_wechat_daemon(std::string("ghost"), std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->running);
  EXPECT_EQ(missing->readiness, "not_configured");
  EXPECT_EQ(missing->diagnostic->classification, "spawn_failed");
  EXPECT_EQ(missing->diagnostic->message, "WeChat account ghost is not logged in.");
  EXPECT_FALSE(wechat_daemon_task_alive("ghost"));

  const auto fixture = start_channel_daemon(
      {"WeChat", std::nullopt, daemon_json(R"({"msgs":[{"m":1}],"get_updates_buf":"f1"})")});
  ASSERT_TRUE(fixture);
  EXPECT_TRUE(fixture->running);
  EXPECT_EQ(fixture->account_id, "default");
  EXPECT_TRUE(fixture->last_message_at);
  EXPECT_EQ(read_wechat_sync_cursor("default"), "f1");
  EXPECT_FALSE(wechat_daemon_task_alive("default"));

  EXPECT_EQ(start_channel_daemon({"slack", std::nullopt, std::nullopt}).error().text(),
            "Unsupported Channel Runtime daemon: slack");
  const auto qq = start_channel_daemon({"qqbot", std::nullopt, std::nullopt});
  ASSERT_TRUE(qq);
  EXPECT_EQ(qq->readiness, "not_configured");
  EXPECT_EQ(qq->diagnostic->message, "QQ Bot account default is not configured.");
  EXPECT_EQ(get_daemon_status("qqbot", std::nullopt)->readiness, "not_configured");
}

TEST(QqbotAccountConfiguredTest, Settings) {
  struct Case {
    std::string config;
    std::string account;
    bool configured;
  } cases[] = {
      {R"({})", "default", false},
      {R"({"channels":{"qqbot":{"appId":"a","appSecret":"s"}}})", "default", true},
      {R"({"channels":{"qqbot":{"appId":" ","clientSecret":"s"}}})", "default", false},
      {R"({"channels":{"qqbot":{"appId":"a","clientSecret":" ","appSecret":"s"}}})", "default",
       true},
      {R"({"channels":{"qqbot":{"accounts":{"default":{"appId":"a","clientSecret":"s"}}}}})",
       "default", true},
      {R"({"channels":{"qqbot":{"accounts":{"a~b":{"appId":"a","clientSecret":"s"}}}}})", "a~b",
       true},
      {R"({"channels":{"qqbot":{"accounts":{"x/y":{"appId":"a","clientSecret":"s"}}}}})", "x/y",
       true},
      {R"({"channels":{"qqbot":{"appId":"a","appSecret":"s"}}})", "other", false},
      // The first node present wins, even without credentials.
      {R"({"appConnections":{"qqbot":{}},"channels":{"qqbot":{"appId":"a","appSecret":"s"}}})",
       "default", false},
      {R"({"channels":{"openclaw-qqbot":{"appId":"a","appSecret":"s"}}})", "default", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qqbot_account_configured(daemon_json(c.config), c.account), c.configured)
        << c.config << " " << c.account;
  }
}

}  // namespace
}  // namespace nuvra::domain::channel_runtime
