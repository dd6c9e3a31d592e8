// The Gmail send branch against a loopback Gmail fake: the raw message, the receipt, and the
// kind of each failure (nothing sent, rejected, outcome unknown).
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/service/service_test_support.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;
using testing::FakeModelReply;
using testing::FakeModelServer;

class GmailSendTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_ENDPOINT_GOOGLE_APIS", "http://127.0.0.1:" + std::to_string(fake_.port()));
  }
  void connect_google(std::optional<std::string> expires_at = std::nullopt) {
    auth::ConnectionSecretValue secret;
    secret.access_token = "ya29.token";
    auth::ConnectionAuthSnapshot snapshot;
    snapshot.expires_at = expires_at;
    test_support::store_connected("app:google-drive", "google", "oauth", snapshot, secret);
  }
  records::ResolvedConnectionRoute route(bool with_mailbox = true) {
    records::ResolvedConnectionRoute r =
        test_support::route_of("gmail", "message.send", "app:gmail");
    if (with_mailbox) {
      records::ResourceHandle mailbox;
      mailbox.id = "gmail:me";
      mailbox.connector_id = "gmail";
      mailbox.kind = "mailbox";
      mailbox.status = "configured";
      mailbox.capability_ids = {"message.send"};
      r.resource = mailbox;
    }
    return r;
  }
  ExecutorOutcome send(const records::ResolvedConnectionRoute& r, std::string_view fields) {
    const ConnectionActionEnv env = test_support::env_with_config();
    ExecuteConnectionCapabilityInput request;
    request.capability_id = "message.send";
    const std::string input = std::string("{") + std::string(fields) +
                              R"(,"writeIntent":{"reason":"r","confirmed":true,"riskAccepted":true,
                                 "approval":{"status":"approved","approvalId":"a1"}}})";
    return execute_connection_action(env, request, r, *json::parse(input));
  }
  FakeModelServer fake_;
};

TEST_F(GmailSendTest, SendsTheRawMessageAndReturnsTheReceipt) {
  connect_google();
  fake_.push({200, "application/json", {}, {R"({"id":"18c0ffee","threadId":"t1"})"}});
  auto out = send(route(), R"("to":" a@example.com ","subject":"Hi\r\nBcc: x","text":"Body é")");
  ASSERT_TRUE(out) << out.error().message;
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/gmail/v1/users/me/messages/send");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer ya29.token");
  const bj::value body = *json::parse(requests[0].body);
  std::string raw(body.at("raw").as_string());
  EXPECT_EQ(raw.find('='), std::string::npos);
  for (char& c : raw) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (raw.size() % 4 != 0) raw.push_back('=');
  EXPECT_EQ(*base64_decode(raw),
            "To: a@example.com\r\nSubject: Hi  Bcc: x\r\nMIME-Version: 1.0\r\nContent-Type: "
            "text/plain; charset=\"UTF-8\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\nBody é");
  EXPECT_EQ(out->output_json.at("messageId"), "18c0ffee");
  EXPECT_EQ(out->output_json.at("textLength"), 6);
  const bj::value& signal = out->detail_json.at("nuvraCompletionSignal");
  EXPECT_EQ(signal.at("status"), "confirmed");
  EXPECT_EQ(signal.at("remoteRefs").at(0), "gmail_message:18c0ffee");
}

TEST_F(GmailSendTest, EachFailureSaysHowFarTheSendGot) {
  struct Case {
    std::string name;
    bool mailbox;
    bool connected;
    std::string fields;
    std::optional<FakeModelReply> reply;
    std::string error;
    DispatchClass kind;
  } cases[] = {
      {"no mailbox",
       false,
       true,
       R"("to":"a","subject":"s","text":"t")",
       {},
       "message.send 需要明确的 Gmail mailbox resource",
       DispatchClass::kNotDispatched},
      {"no subject",
       true,
       true,
       R"("to":"a","text":"t")",
       {},
       "message.send requires non-empty subject.",
       DispatchClass::kNotDispatched},
      {"not connected",
       true,
       false,
       R"("to":"a","subject":"s","text":"t")",
       {},
       "Google OAuth 未连接或 access token 已过期，请先连接 Gmail/Google Workspace。",
       DispatchClass::kNotDispatched},
      {"rejected", true, true, R"("to":"a","subject":"s","text":"t")",
       FakeModelReply{400, "application/json", {}, {"{}"}},
       "Gmail message.send rejected with HTTP 400.", DispatchClass::kDispatched},
      {"server error", true, true, R"("to":"a","subject":"s","text":"t")",
       FakeModelReply{503, "text/plain", {}, {"down"}},
       "[gmail_send_outcome_unknown] Gmail may have accepted the message; reconcile before "
       "sending again.",
       DispatchClass::kOutcomeUnknown},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_dir());
    if (c.connected) connect_google();
    if (c.reply) fake_.push(*c.reply);
    auto out = send(route(c.mailbox), c.fields);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, c.error);
    EXPECT_EQ(out.error().dispatch_class, c.kind);
  }
}

TEST_F(GmailSendTest, AnAnswerWithoutAUsableIdIsUnverifiable) {
  connect_google();
  fake_.push({200, "application/json", {}, {R"({"id":"https://x/token=1"})"}});
  auto out = send(route(), R"("to":"a","subject":"s","text":"t")");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->detail_json.at("nuvraCompletionSignal").at("status"), "unverifiable");
  EXPECT_EQ(out->detail_json.at("nuvraCompletionSignal").at("method"), "none");
}

// An expired token is refreshed before the send; without a refresh token nothing is sent.
TEST_F(GmailSendTest, AnExpiredTokenWithoutARefreshTokenSendsNothing) {
  connect_google("2020-01-01T00:00:00+00:00");
  auto out = send(route(), R"("to":"a","subject":"s","text":"t")");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "connection app:google-drive 缺少 refresh token，无法刷新");
  EXPECT_EQ(out.error().dispatch_class, DispatchClass::kNotDispatched);
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace nuvra::domain::connectors::service

namespace nuvra::domain::connectors::service {
namespace {

TEST(GmailSendReceipt, OnlyASafeShortTextIdIsAReceipt) {
  struct Case {
    std::string reply;
    bool receipt;
  };
  const std::string letters128(128, 'a');
  const Case cases[] = {
      {R"({"id":"18c2f0a1b2c3d4e5"})", true},
      {"{\"id\":\"" + letters128 + "\"}", true},
      {"{\"id\":\"" + letters128 + "b\"}", false},
      {R"({"id":""})", false},
      {R"({"id":"a b"})", false},
      {R"({"id":"a/b"})", false},
      {R"({"id":"caf\u00e9"})", false},
      {R"({"id":12345})", false},
      {R"({"id":"x-Token:1"})", false},
      {R"({"id":"myPASSWORD"})", false},
      {R"({"raw":"not json"})", false},
      {R"(["18c2"])", false},
  };
  for (const Case& c : cases) {
    const boost::json::object signal = gmail_send_receipt(*nuvra::json::parse(c.reply));
    EXPECT_EQ(signal.at("method"), c.receipt ? "provider_receipt" : "none") << c.reply;
    EXPECT_EQ(signal.at("status"), c.receipt ? "confirmed" : "unverifiable") << c.reply;
    EXPECT_EQ(signal.at("remoteRefs").as_array().size(), c.receipt ? 1u : 0u) << c.reply;
    EXPECT_TRUE(signal.at("evidenceRefs").as_array().empty());
    EXPECT_TRUE(std::string_view(signal.at("checkedAt").as_string()).ends_with("+00:00"));
  }
  EXPECT_EQ(gmail_send_receipt(*nuvra::json::parse(R"({"id":"18c2"})")).at("remoteRefs").at(0),
            "gmail_message:18c2");
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
