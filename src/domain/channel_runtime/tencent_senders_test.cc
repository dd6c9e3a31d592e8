// The QQ bot and WeChat iLink senders against a loopback fake speaking their HTTP shapes: the
// paths and bodies per target, the provider answers that count as sent, rejected or invalid,
// replies too large to read, and tokens that never reach a result.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <boost/json.hpp>

#include "domain/channel_runtime/tencent_senders.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/record.h"

namespace nuvra::domain::channel_runtime {
namespace {

namespace bj = boost::json;
using testing::FakeModelReply;
using testing::FakeModelServer;
using testing::RecordedModelRequest;

// Wraps expected and received bodies alike: parsed objects compare without regard to key order or
// spacing, so the checks hold however the sender lays out its JSON.
bj::value sender_json(std::string_view text) { return json::parse(text).value(); }

// The content type is application/json even for bodies such as "not json" or "ok", so the cases
// below differ by status and body alone.
FakeModelReply reply(int status, std::string body) {
  FakeModelReply r;
  r.status = status;
  r.content_type = "application/json";
  r.pieces = {std::move(body)};
  return r;
}

// One loopback server plays both roles, the token endpoint and the send endpoint. The handler and
// answer() share mutex_, so a test may swap the replies while the server is running.
class TencentSenderTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    server_.respond_with([this](const RecordedModelRequest& request) {
      std::lock_guard lock(mutex_);
      // The match is exact, so every target but the token path gets send_reply_. The WeChat path
      // falls there too, which is why the WeChat tests only depend on the second argument of
      // answer().
      return request.target == "/app/getAppAccessToken" ? token_reply_ : send_reply_;
    });
  }
  // Both replies change under one lock, so no request sees a new token reply next to an old send
  // reply. They stay in force until the next call.
  void answer(FakeModelReply token, FakeModelReply send) {
    std::lock_guard lock(mutex_);
    token_reply_ = std::move(token);
    send_reply_ = std::move(send);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // The base URL ends in a slash on purpose: the expected paths start with a single one, so the
  // sender has to join them without doubling it. The token URL is set separately, or the token
  // request would not reach the fake.
  bj::value qq_config(bool markdown = false) const {
    return bj::object{
        {"channels",
         bj::object{{"qqbot", bj::object{{"appId", "app-1"},
                                         {"clientSecret", "qq-secret-xyz"},
                                         {"baseUrl", origin() + "/"},
                                         {"tokenUrl", origin() + "/app/getAppAccessToken"},
                                         {"markdownSupport", markdown}}}}}};
  }
  // The suffix picks which of an account's files is written: ".json" holds the token and base URL,
  // ".context-tokens.json" maps recipient ids to context tokens. The name goes through
  // safe_file_stem so that it matches what the sender looks up.
  void write_account(std::string_view id, const bj::value& doc, std::string_view suffix = ".json") {
    const auto dir = wechat_accounts_dir();
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a sender reads the file.
    std::ofstream(dir / (safe_file_stem(id) + std::string(suffix))) << bj::serialize(doc);
  }

  FakeModelServer server_;
  std::mutex mutex_;
  // These defaults describe a successful exchange, so a test that never calls answer() still gets
  // a token and a message id.
  FakeModelReply token_reply_ = reply(200, R"({"access_token":"qq-token-abc","expires_in":7200})");
  FakeModelReply send_reply_ = reply(200, R"({"id":"m-1"})");
};

// A bare id such as "abc" goes to the user path, just like the c2c form. Markdown changes the c2c
// body to msg_type 2, while the dm case has it switched on and still expects plain content with no
// msg_type.
TEST_F(TencentSenderTest, QqSendsToEachTargetKind) {
  struct Case {
    std::string ref;
    bool markdown;
    std::string path;
    std::string body;
  } cases[] = {
      {"qqbot:group:abc", false, "/v2/groups/abc/messages", R"({"content":"hi","msg_type":0})"},
      {"abc", false, "/v2/users/abc/messages", R"({"content":"hi","msg_type":0})"},
      {"qqbot/account/default/c2c/u1", true, "/v2/users/u1/messages",
       R"({"markdown":{"content":"hi"},"msg_type":2})"},
      {"dm:g7", true, "/dms/g7/messages", R"({"content":"hi"})"},
      {"qqbot:channel:c5", false, "/channels/c5/messages", R"({"content":"hi"})"},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    const ChannelSendResult r = send_qq_channel_message(qq_config(c.markdown), c.ref, "hi");
    ASSERT_EQ(r.status, "sent") << c.ref << ": " << r.message;
    const auto requests = server_.requests();
    // Each send costs exactly two requests, token first, so no token is carried over from the
    // previous case: the third case starts with seen = 4 and expects 6.
    ASSERT_EQ(requests.size(), seen + 2) << c.ref;
    const RecordedModelRequest& token = requests[seen];
    const RecordedModelRequest& send = requests[seen + 1];
    seen += 2;
    EXPECT_EQ(sender_json(token.body),
              sender_json(R"({"appId":"app-1","clientSecret":"qq-secret-xyz"})"));
    EXPECT_EQ(token.header("authorization"), "");
    EXPECT_EQ(token.header("user-agent"), "NuvraChannelRuntime/2.9.30");
    EXPECT_EQ(send.target, c.path) << c.ref;
    EXPECT_EQ(sender_json(send.body), sender_json(c.body)) << c.ref;
    EXPECT_EQ(send.header("authorization"), "QQBot qq-token-abc");
    EXPECT_EQ(r.delivery_receipt->at("messageId"), "m-1");
    // The whole result is serialized before searching, so a token or secret is caught in whichever
    // field it might turn up.
    const std::string written = to_json_text(r);
    EXPECT_EQ(written.find("qq-token-abc"), std::string::npos);
    EXPECT_EQ(written.find("qq-secret-xyz"), std::string::npos);
  }
}

TEST_F(TencentSenderTest, QqProviderAnswers) {
  // One byte over the limit is the smallest body that must be refused.
  const std::string big(kSenderReplyLimit + 1, 'x');
  // The table fixes how odd answers are read. A code of 0 next to err_code 11 is a success, while
  // err_code "22" on its own is a rejection, so code decides when it is there and numbers in
  // strings count. A code of 1.5 is no integer and does not reject. A numeric id of 5 is not used,
  // and message_id "m2" does not replace it, so the id is generated.
  struct Case {
    FakeModelReply token;
    FakeModelReply send;
    std::string ref;
    std::string status;
    std::string reason;   // unavailableReason, or the message id prefix when sent
    std::string message;  // the result's message when blocked
  } cases[] = {
      {reply(200, R"({"access_token":"   "})"), reply(200, "{}"), "abc", "blocked",
       "credential_missing", "QQ access token response did not include access_token."},
      {reply(401, R"({"message":"bad"})"), reply(200, "{}"), "abc", "blocked", "transport_error",
       "QQ access token HTTP status 401"},
      {reply(200, "not json"), reply(200, "{}"), "abc", "blocked", "protocol_error",
       "Parse QQ access token response failed: "},
      {reply(200, R"({"access_token":"t"})"), reply(200, "ok"), "abc", "sent", "nuvra-qqbot-", ""},
      {reply(200, R"({"access_token":"t"})"), reply(200, R"({"code":0,"err_code":11,"id":"m9"})"),
       "abc", "sent", "m9", ""},
      {reply(200, R"({"access_token":"t"})"), reply(200, R"({"err_code":"22"})"), "abc", "blocked",
       "protocol_error", "QQ send message failed: code=22"},
      {reply(200, R"({"access_token":"t"})"), reply(200, R"({"code":1.5})"), "abc", "sent",
       "nuvra-qqbot-", ""},
      {reply(200, R"({"access_token":"t"})"), reply(200, R"({"id":5,"message_id":"m2"})"), "abc",
       "sent", "nuvra-qqbot-", ""},
      {reply(200, R"({"access_token":"t"})"), reply(500, "{}"), "abc", "blocked", "transport_error",
       "QQ send message HTTP status 500"},
      {reply(200, R"({"access_token":"t"})"), reply(200, big), "abc", "blocked",
       "response_read_failed", "Read QQ send message response failed: "},
      {reply(200, R"({"access_token":"t"})"), reply(200, "{}"), "qqbot:c2c:a/b", "blocked",
       "target_missing", "QQ conversationRef target id is invalid."},
  };
  for (const Case& c : cases) {
    answer(c.token, c.send);
    const ChannelSendResult r = send_qq_channel_message(qq_config(), c.ref, "hi");
    EXPECT_EQ(r.status, c.status) << c.reason;
    if (c.status == "sent") {
      const std::string id(r.delivery_receipt->at("messageId").as_string());
      EXPECT_TRUE(id.starts_with(c.reason)) << id;
      if (c.reason == "nuvra-qqbot-") {
        // A generated id is the 12 characters of "nuvra-qqbot-" followed by 36 more. Its value
        // can't be known in advance, so only prefix and length are checked.
        EXPECT_EQ(id.size(), 12u + 36u) << id;
      }
      // The audit entry and the receipt must name the same id, generated or not.
      EXPECT_EQ(r.audit_ref.at("externalRef"), r.delivery_receipt->at("messageId"));
    } else {
      EXPECT_EQ(r.unavailable_reason, c.reason) << c.message;
      // Only the start is compared, because some messages end in details from the parser or the
      // reader that the table leaves out.
      EXPECT_TRUE(r.message.starts_with(c.message)) << r.message;
      EXPECT_FALSE(r.delivery_receipt);
    }
  }

  // Refused before any request.
  const std::size_t before = server_.requests().size();
  // This reference has as many segments as the accepted "qqbot/account/default/c2c/u1", so it is
  // the unknown kind "foo" that gets it refused, not its length.
  const ChannelSendResult five =
      send_qq_channel_message(qq_config(), "qqbot/account/x/foo/abc", "hi");
  EXPECT_EQ(five.unavailable_reason, "target_missing");
  const ChannelSendResult unconfigured = send_qq_channel_message(std::nullopt, "abc", "hi");
  EXPECT_EQ(unconfigured.unavailable_reason, "configuration_missing");
  EXPECT_EQ(unconfigured.message,
            "QQ Bot account default is not configured with appId/clientSecret.");
  // An unchanged count shows that not even the token was requested for the two refusals.
  EXPECT_EQ(server_.requests().size(), before);
}

TEST(QqAccountSettingsTest, TheAccountsOwnSettingsComeFirst) {
  const bj::value config = sender_json(
      R"({"channels":{"qqbot":{"appId":"chan","appSecret":"chan-s","markdownSupport":true,)"
      R"("accounts":{"default":{"appSecret":"def-s"},"a/b":{"appId":"ab","clientSecret":" ab-s ",)"
      R"("markdownSupport":"yes","baseUrl":"http://q.example"}}}}})");
  // Settings are merged field by field: the secret comes from the account ("def-s"), the app id
  // and markdown flag from the channel, and the base URL from the built-in default as neither
  // level sets one.
  const auto def = resolve_qq_bot_account(config, "default");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->app_id, "chan");
  EXPECT_EQ(def->app_secret, "def-s");
  EXPECT_TRUE(def->markdown_support);
  EXPECT_EQ(def->api_base_url, qq_bot_api_base_url());
  // The slash in "a/b" must be taken as part of a key, not as a path. The secret loses its outer
  // blanks, and markdownSupport "yes" reads as false: a value that is no boolean does not fall
  // back to the channel's true.
  const auto ab = resolve_qq_bot_account(config, "a/b");
  ASSERT_TRUE(ab);
  EXPECT_EQ(ab->app_id, "ab");
  EXPECT_EQ(ab->app_secret, "ab-s");
  EXPECT_FALSE(ab->markdown_support);
  EXPECT_EQ(ab->api_base_url, "http://q.example");
  EXPECT_FALSE(
      resolve_qq_bot_account(sender_json(R"({"channels":{"qqbot":{"appId":"x"}}})"), "default"));

  EXPECT_EQ(provider_integer(nullptr), std::nullopt);
  const bj::value values = sender_json(R"([7,"-12","+3"," 4","1.5",9223372036854775808,"x",true])");
  // Signed decimal strings are accepted, but a leading blank, a fraction or a boolean is not.
  // 9223372036854775808 is one more than the largest signed 64-bit value, so it gives nothing
  // instead of wrapping round.
  const std::optional<std::int64_t> expected[] = {
      7, -12, 3, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(provider_integer(&values.as_array()[i]), expected[i]) << i;
  }
}

TEST_F(TencentSenderTest, WechatSendsWithTheAccountsToken) {
  // The blanks around the token and the two trailing slashes test the clean-up: the header below
  // must read "Bearer wx-bot-token" and the path must start with one slash.
  write_account("a1", bj::object{{"token", " wx-bot-token "}, {"baseUrl", origin() + "//"}});
  // Context tokens are looked up by recipient, so this one applies to u9 and not to g9 further
  // down.
  write_account("a1", bj::object{{"u9", " ctx-1 "}}, ".context-tokens.json");
  answer(reply(200, "{}"), reply(200, R"({"ret":0,"message_id":"m-1"})"));
  const ChannelSendResult r = send_wechat_channel_message(
      std::nullopt, "wechat/account/a1/user/u9", "hello", std::string("res-1"), std::nullopt);
  ASSERT_EQ(r.status, "sent") << r.message;
  const auto requests = server_.requests();
  // One request only: the bot token comes from the account file, so there is no token exchange as
  // with QQ.
  ASSERT_EQ(requests.size(), 1u);
  const RecordedModelRequest& sent = requests[0];
  EXPECT_EQ(sent.target, "/ilink/bot/sendmessage");
  EXPECT_EQ(sent.header("authorization"), "Bearer wx-bot-token");
  EXPECT_EQ(sent.header("authorizationtype"), "ilink_bot_token");
  EXPECT_EQ(sent.header("skroutetag"), "");
  // The header is base64 over a string of decimal digits. Only that shape is checked, not the
  // number.
  auto uin = base64_decode(sent.header("x-wechat-uin"));
  ASSERT_TRUE(uin);
  EXPECT_FALSE(uin->empty());
  EXPECT_EQ(uin->find_first_not_of("0123456789"), std::string::npos) << *uin;
  const bj::value body = sender_json(sent.body);
  // The client id is generated, so it is read back from the request and spliced into the expected
  // body. Comparing the whole body then also catches fields that are added or lost. The 49
  // characters are the 13 of "nuvra-wechat-" and 36 more.
  const std::string client_id(body.at("msg").at("client_id").as_string());
  EXPECT_TRUE(client_id.starts_with("nuvra-wechat-"));
  EXPECT_EQ(client_id.size(), 49u);
  EXPECT_EQ(body,
            sender_json(R"({"base_info":{"channel_version":"nuvra-channel-runtime/2.9.30"},)"
                        R"("msg":{"client_id":")" +
                        client_id +
                        R"(","context_token":"ctx-1","from_user_id":"","item_list":[{"text_item":)"
                        R"({"text":"hello"},"type":1}],"message_state":2,"message_type":2,)"
                        R"("to_user_id":"u9"}})"));
  EXPECT_EQ(r.delivery_receipt->at("output").at("messageId"), "m-1");
  EXPECT_EQ(r.delivery_receipt->at("resourceId"), "res-1");
  EXPECT_EQ(r.delivery_receipt->at("output").at("channelId"), "u9");
  EXPECT_EQ(r.detail_json.at("deliveryOutcome"), "sent");
  EXPECT_EQ(to_json_text(r).find("wx-bot-token"), std::string::npos);

  // One client id per Loop binding; a fresh one without.
  const std::string key = "scheduled-channel-summary:v1:wechat:t:u";
  // Sending twice with the same key has to give the same client id, since it is derived from the
  // key alone.
  for (int i = 0; i < 2; ++i) {
    (void)send_wechat_channel_message(std::nullopt, "wechat/account/a1/group/g9", "x", std::nullopt,
                                      key);
  }
  (void)send_wechat_channel_message(std::nullopt, "wechat/account/a1/session/s1", "x", std::nullopt,
                                    std::nullopt);
  const auto all = server_.requests();
  ASSERT_EQ(all.size(), 4u);
  // The bound id is "nuvra-loop-" (11 characters) and the first 32 hex digits of the key's
  // SHA-256, 43 in all.
  const bj::value bound(bj::string("nuvra-loop-" + sha256_hex_of_bytes(key).substr(0, 32)));
  EXPECT_EQ(bound.as_string().size(), 43u);
  EXPECT_EQ(sender_json(all[1].body).at("msg").at("client_id"), bound);
  EXPECT_EQ(sender_json(all[2].body).at("msg").at("client_id"), bound);
  EXPECT_EQ(sender_json(all[1].body).at("msg").at("to_user_id"), "g9");
  // With no stored context token for g9 the key is left out altogether, not sent as an empty
  // string.
  EXPECT_FALSE(sender_json(all[1].body).at("msg").as_object().contains("context_token"));
  EXPECT_NE(sender_json(all[3].body).at("msg").at("client_id"), bound);
  EXPECT_NE(sender_json(all[3].body).at("msg").at("client_id"),
            sender_json(all[0].body).at("msg").at("client_id"));

  // The route tag of the configuration, and the default host when the account has none.
  testing::ScopedEnv env;
  // Account a2 has no baseUrl, so this variable must point the default host at the fake before the
  // send, or the request would leave the loopback.
  env.set("NUVRA_ENDPOINT_WECHAT_ILINK", origin());
  write_account("a2", bj::object{{"token", "t2"}});
  const ChannelSendResult by_default = send_wechat_channel_message(
      sender_json(R"({"channels":{"openclaw-weixin":{"routeTag":" rt-1 "}}})"),
      "wechat/account/a2/user/u1", "x", std::nullopt, std::nullopt);
  EXPECT_EQ(by_default.status, "sent") << by_default.message;
  EXPECT_EQ(server_.requests().back().header("skroutetag"), "rt-1");
}

TEST_F(TencentSenderTest, WechatProviderAnswers) {
  write_account("a1", bj::object{{"token", "tok"}, {"baseUrl", origin()}});
  const std::string big(kSenderReplyLimit + 1, ' ');
  // An empty body or an empty object counts as accepted, but an object with other content needs a
  // readable ret or errcode: {"foo":1} and {"ret":"x"} are invalid. The outcome is "rejected" when
  // the provider refused and "unknown" when its reply can't tell. A code that is absent is
  // reported as 0, as in "ret=-2 errcode=0".
  struct Case {
    FakeModelReply answer;
    std::string status;
    std::string reason;  // unavailableReason, or the message id ("=client" for the client id)
    std::string message;
    std::string outcome;
  } cases[] = {
      {reply(200, ""), "sent", "=client", "", "sent"},
      {reply(200, "{}"), "sent", "=client", "", "sent"},
      {reply(200, R"({"ret":0})"), "sent", "=client", "", "sent"},
      {reply(200, R"({"errcode":0,"message_id":12345})"), "sent", "12345", "", "sent"},
      {reply(200, R"({"ret":"0","clientId":"  "})"), "sent", "=client", "", "sent"},
      {reply(200, R"({"foo":1})"), "blocked", "response_invalid",
       "WeChat sendmessage returned an invalid acknowledgment.", "unknown"},
      {reply(200, R"({"ret":"x"})"), "blocked", "response_invalid",
       "WeChat sendmessage returned an invalid acknowledgment.", "unknown"},
      {reply(200, "[1]"), "blocked", "response_invalid",
       "WeChat sendmessage returned an invalid acknowledgment.", "unknown"},
      {reply(200, R"({"ret":-2})"), "blocked", "provider_rejected",
       "WeChat sendmessage rejected: ret=-2 errcode=0", "rejected"},
      {reply(200, R"({"ret":0,"errcode":"40001"})"), "blocked", "provider_rejected",
       "WeChat sendmessage rejected: ret=0 errcode=40001", "rejected"},
      {reply(500, "{}"), "blocked", "provider_rejected", "WeChat sendmessage HTTP status 500",
       "rejected"},
      {reply(200, big), "blocked", "response_read_failed",
       "Read WeChat sendmessage response failed: response body exceeds 1048576 bytes", "unknown"},
  };
  for (const Case& c : cases) {
    answer(c.answer, c.answer);
    const ChannelSendResult r = send_wechat_channel_message(
        std::nullopt, "wechat/account/a1/user/u9", "x", std::nullopt, std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.reason << " " << r.message;
    EXPECT_EQ(r.detail_json.at("deliveryOutcome"), bj::value(bj::string(c.outcome))) << c.reason;
    if (c.status == "sent") {
      // Each send makes its own client id, so the expected value has to come from the latest
      // recorded request.
      const bj::value client =
          sender_json(server_.requests().back().body).at("msg").at("client_id");
      const bj::value expected = c.reason == "=client" ? client : bj::value(c.reason);
      EXPECT_EQ(r.delivery_receipt->at("output").at("messageId"), expected) << c.reason;
    } else {
      EXPECT_EQ(r.unavailable_reason, c.reason);
      EXPECT_EQ(r.message, c.message);
    }
  }

  const std::size_t before = server_.requests().size();
  // A blank token is reported as credential_missing, which keeps it apart from an account with no
  // file at all.
  write_account("no-token", bj::object{{"token", "  "}});
  struct Refusal {
    std::string ref;
    std::string reason;
    std::string message;
  } refusals[] = {
      {"wechat/account/a1/room/g9", "target_missing",
       "WeChat channel.message.send requires conversationRef like "
       "wechat/account/{account}/user/{user}."},
      {"wechat/account/missing/user/u", "configuration_missing",
       "WeChat account missing is not logged in."},
      {"wechat/account/no-token/user/u", "credential_missing",
       "WeChat account no-token has no bot token."},
  };
  for (const Refusal& c : refusals) {
    const ChannelSendResult r =
        send_wechat_channel_message(std::nullopt, c.ref, "x", std::nullopt, std::nullopt);
    EXPECT_EQ(r.unavailable_reason, c.reason) << c.ref;
    EXPECT_EQ(r.message, c.message) << c.ref;
    // "not_attempted" tells a caller that nothing went out, unlike "unknown", where the message
    // may have been delivered.
    EXPECT_EQ(r.detail_json.at("deliveryOutcome"), "not_attempted") << c.ref;
  }
  EXPECT_EQ(server_.requests().size(), before);
}

TEST(WechatAccountFileTest, StemsAndStatus) {
  // The blank, the slash and the two-byte é each become one dash, so replacement works by
  // character, not by byte. Dashes at both ends are then removed, while the dot and underscore
  // stay.
  EXPECT_EQ(safe_file_stem("--a b/é.c_d--"), "a-b--.c_d");
  // Three slashes become three dashes, all trimmed away, so a fixed name stands in for the empty
  // stem.
  EXPECT_EQ(safe_file_stem("///"), "item");
  EXPECT_EQ(safe_file_stem(std::string(120, 'z')).size(), 96u);
}

}  // namespace
}  // namespace nuvra::domain::channel_runtime
