// The Composio Notion pilot connect through the command table against a loopback Composio:
// the switch, the read-only guard, the input rules, each way the account check refuses, and a
// connect whose key reaches only the request header and the vault.
#include "commands/connectors/composio_pilot_connect.h"

#include <gtest/gtest.h>

#include "commands/connectors/connection_test_support.h"
#include "storage/manager_audit_log.h"
#include "storage/read_only_guard.h"
#include "testing/commands/command_harness.h"
#include "testing/files.h"
#include "testing/tls_server.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;

// Drives `connection_composio_notion_pilot_connect` against a local TLS server that gives one
// canned reply at a time. The fixture switches the pilot on, points the Composio endpoint at that
// server and hands its certificate to the HTTP client. http_answer builds the raw reply and args
// the command's JSON, so a case comes down to an id, a key and a reply. The tests follow the
// command's own order: refusals before any request, refusals of the reply, then a connect whose
// answer and audit lines are searched for the key.
std::string http_answer(int status, std::string_view body) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     status, body.size(), body);
}

// The accepted account. The first five refused replies in the second test each differ from it in
// one field.
constexpr std::string_view kAccount =
    R"({"id":"ca_abc1","toolkit":{"slug":"notion"},"status":"ACTIVE",)"
    R"("auth_config":{"is_composio_managed":true}})";

// Doubled braces are fmt's escape for single ones: args("ca_1", "k") gives
// {"input":{"connectedAccountId":"ca_1","projectApiKey":"k"}}. Values go in unescaped, so they
// must hold no quotes or backslashes.
std::string args(std::string_view id, std::string_view key = "pk_secret") {
  return fmt::format(R"({{"input":{{"connectedAccountId":"{}","projectApiKey":"{}"}}}})", id, key);
}

class ComposioPilotTest : public ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    env_.set("NUVRA_COMPOSIO_NOTION_PILOT", "1");
    env_.set("NUVRA_ENDPOINT_COMPOSIO_API", tls_.url());
    utils::http_client::use_ca_bundle_for_testing(tls_.certificate_file().string());
  }
  // The CA bundle is set through a free function and not held by the fixture, so it is put back
  // here to keep it out of later tests in the same process.
  void TearDown() override {
    utils::http_client::use_ca_bundle_for_testing("");
    ConnectionsTest::TearDown();
  }
  // Built with the fixture object, before SetUp runs, so its URL and certificate file can be asked
  // for there.
  nuvra::testing::TlsServer tls_;
};

TEST_F(ComposioPilotTest, SwitchGuardAndInputComeBeforeAnyRequest) {
  nuvra::testing::CommandHarness h;
  // Just the exact text "1" switches the pilot on: "1 " shows that the value is not trimmed, and
  // "true" is no synonym.
  for (const char* value : {"true", "1 ", "0"}) {
    env_.set("NUVRA_COMPOSIO_NOTION_PILOT", value);
    EXPECT_EQ(h.call("connection_composio_notion_pilot_connect", args("ca_abc1")).error(),
              "Composio Notion pilot is disabled.")
        << value;
  }
  // A variable that is not set at all is off as well, a separate case from "0".
  env_.unset("NUVRA_COMPOSIO_NOTION_PILOT");
  EXPECT_EQ(h.call("connection_composio_notion_pilot_connect", args("ca_abc1")).error(),
            "Composio Notion pilot is disabled.");
  env_.set("NUVRA_COMPOSIO_NOTION_PILOT", "1");
  // In turn: upper-case prefix, hyphen for the underscore, hyphen and space inside the id, a
  // non-ASCII letter, empty, and shorter than the prefix.
  for (std::string_view id : {"CA_abc", "ca-abc", "ca_a-b", "ca_a b", "ca_é", "", "c"}) {
    EXPECT_EQ(h.call("connection_composio_notion_pilot_connect", args(id)).error(),
              "Composio account ID or project key is invalid.")
        << id;
  }
  // The id is valid here, so the empty key alone accounts for the refusal.
  EXPECT_EQ(h.call("connection_composio_notion_pilot_connect", args("ca_abc1", "")).error(),
            "Composio account ID or project key is invalid.");
  // An absent field fails while the arguments are read, before the handler runs, so the text
  // differs from the one for an empty key.
  EXPECT_EQ(h.call("connection_composio_notion_pilot_connect",
                   R"({"input":{"connectedAccountId":"ca_1"}})")
                .error(),
            "invalid args `input` for command `connection_composio_notion_pilot_connect`: "
            "missing field `projectApiKey`");
  // Read-only mode is named first, even with the pilot off.
  nuvra::testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  env_.unset("NUVRA_COMPOSIO_NOTION_PILOT");
  EXPECT_EQ(h.call("connection_composio_notion_pilot_connect", args("ca_abc1")).error(),
            "当前处于只读模式，已阻止写操作: connection.auth.composio_pilot.connect");
  std::filesystem::remove(storage::state_system_mode_path());
  // Covers the whole test: none of the refusals above let a request reach the server.
  EXPECT_EQ(tls_.answered(), 0u);
}

TEST_F(ComposioPilotTest, TheAccountMustBeAnActiveManagedNotionOne) {
  nuvra::testing::CommandHarness h;
  // `answer` is the full raw HTTP reply, so a case can vary the status line as well as the body.
  // The 401 case is refused on its status although "{}" parses; the HTML case passes the status
  // check and fails the parse.
  struct Case {
    std::string answer;
    std::string error;
  } cases[] = {
      {http_answer(200, R"({"id":"ca_abc1","toolkit":{"slug":"notion"},"status":"active",)"
                        R"("auth_config":{"is_composio_managed":true}})"),
       "Composio account must be an active managed Notion connection."},
      {http_answer(200, R"({"id":"ca_abc1","toolkit":{"slug":"Notion"},"status":"ACTIVE",)"
                        R"("auth_config":{"is_composio_managed":true}})"),
       "Composio account must be an active managed Notion connection."},
      {http_answer(200, R"({"id":"ca_abc1","toolkit":{"slug":"notion"},"status":"ACTIVE",)"
                        R"("auth_config":{"is_composio_managed":"true"}})"),
       "Composio account must be an active managed Notion connection."},
      {http_answer(200, R"({"id":"ca_other","toolkit":{"slug":"notion"},"status":"ACTIVE",)"
                        R"("auth_config":{"is_composio_managed":true}})"),
       "Composio account must be an active managed Notion connection."},
      {http_answer(200, R"({"id":"ca_abc1","toolkit":{"slug":"notion"},"status":"ACTIVE"})"),
       "Composio account must be an active managed Notion connection."},
      {http_answer(401, "{}"), "Composio account check returned HTTP 401"},
      {http_answer(200, "<html></html>"), "Composio account response is invalid."},
  };
  for (const Case& c : cases) {
    // Replaces the previous reply, so this has to come before the call it is meant for.
    tls_.set_answer(c.answer);
    EXPECT_EQ(h.call("connection_composio_notion_pilot_connect", args("ca_abc1")).error(), c.error)
        << c.answer;
  }
}

TEST_F(ComposioPilotTest, AConfirmedAccountConnectsNotion) {
  nuvra::testing::CommandHarness h;
  tls_.set_answer(http_answer(200, kAccount));
  auto out = h.call("connection_composio_notion_pilot_connect", args("ca_abc1"));
  ASSERT_TRUE(out.ok) << out.json;
  Result<bj::value> status = json::parse(out.json);
  EXPECT_EQ(status->at("instanceId"), "app:notion");
  EXPECT_EQ(status->at("connectorId"), "notion");
  EXPECT_EQ(status->at("authKind"), "api-key");
  EXPECT_EQ(out.json.find("pk_secret"), std::string::npos);
  const std::string sent = tls_.requests().at(0);
  // The space after the id ends the path in the request line, so a longer path or an added query
  // would not match.
  EXPECT_NE(sent.find("GET /api/v3.1/connected_accounts/ca_abc1 "), std::string::npos) << sent;
  EXPECT_NE(sent.find("x-api-key: pk_secret"), std::string::npos) << sent;
  // The log may hold other lines too, so the loop looks for one match while checking that no line
  // read contains the key.
  bool audited = false;
  for (const std::string& line : storage::read_recent_manager_audit_lines(10)) {
    EXPECT_EQ(line.find("pk_secret"), std::string::npos);
    // The match stops at "generation=" because the test does not fix the number that follows.
    if (line.find("connection_auth.composio_pilot.connect") != std::string::npos &&
        line.find("instance=app:notion, connector=notion, generation=") != std::string::npos) {
      audited = true;
    }
  }
  EXPECT_TRUE(audited);
}

}  // namespace
}  // namespace nuvra::commands::connectors
