// The custom HTTP API branch against a recording HTTPS fake that the resolver seam pins a
// public-looking name to: method policy, URL confinement, limits, credential delivery and the
// result of an answer.
#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/service/action_executor.h"
#include "domain/connectors/service/public_target.h"
#include "domain/connectors/service/service_test_support.h"
#include "testing/test_environment.h"
#include "testing/tls_server.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace bj = boost::json;
constexpr std::string_view kHost = "api.example.test";

// Each test stores a connection with connect(), may script an answer on server_, and then calls
// run(), which drives the real executor over TLS to the local server. What was sent is read back
// from server_, and what was looked up from resolved_. Both are members, so they start fresh for
// every test.
class CustomApiTest : public testing::TestEnvironment {
 protected:
  // The server is a member and so already exists here, which is why its certificate file can be
  // handed to the HTTP client before the first request.
  void SetUp() override {
    TestEnvironment::SetUp();
    utils::http_client::use_ca_bundle_for_testing(server_.certificate_file().string());
  }
  void TearDown() override { utils::http_client::use_ca_bundle_for_testing(""); }

  // Stores the connection under the same id that run() puts in its route, so call it before run().
  // The token type selects how the key travels: "bearer" as an Authorization header, "header"
  // under key_name, "query" as a URL parameter. An empty key or key_name leaves its entry out of
  // the record instead of storing an empty string. The path becomes part of the base URL that
  // requests are confined to.
  void connect(std::string path = "/api/", std::string token_type = "bearer",
               std::string key = "k-123", std::string key_name = "") {
    auth::ConnectionSecretValue secret;
    if (!key.empty()) secret.credential_values["apiKey"] = key;
    auth::ConnectionAuthSnapshot snapshot;
    snapshot.base_url =
        "https://" + std::string(kHost) + ":" + std::to_string(server_.port()) + path;
    snapshot.token_type = token_type;
    if (!key_name.empty()) snapshot.connection_config["keyName"] = key_name;
    test_support::store_connected("app:custom-api:1", "custom-api", "api-key", snapshot, secret);
  }

  std::string origin() const {
    return "https://" + std::string(kHost) + ":" + std::to_string(server_.port());
  }

  // Sends one capability call through execute_connection_action. The parsed input is dereferenced
  // without a check, so it must be valid JSON.
  ExecutorOutcome run(std::string capability, std::string_view input) {
    const records::ResolvedConnectionRoute route =
        test_support::route_of("custom-api", capability, "app:custom-api:1");
    ConnectionActionEnv env = test_support::env_with_config();
    // Standing in for the resolver lets a public-looking name reach loopback, and the recorded
    // host:port pairs show whether a lookup took place at all.
    env.resolve_public_host =
        [this](const std::string& host,
               std::uint16_t port) -> std::expected<std::vector<std::string>, std::string> {
      resolved_.push_back(host + ":" + std::to_string(port));
      return std::vector<std::string>{"127.0.0.1"};
    };
    ExecuteConnectionCapabilityInput request;
    request.capability_id = capability;
    return execute_connection_action(env, request, route, *json::parse(input));
  }

  // The request line of the last request, and its whole text.
  std::string last_line() const {
    // The empty check has to come first, because back() on an empty list is undefined. Tests see
    // "" when nothing was sent.
    auto all = server_.requests();
    if (all.empty()) return "";
    return all.back().substr(0, all.back().find("\r\n"));
  }
  std::string last_request() const {
    auto all = server_.requests();
    return all.empty() ? "" : all.back();
  }

  testing::TlsServer server_{std::string(kHost)};
  std::vector<std::string> resolved_;
};

// The path's own query stays in front, and the input pairs follow in key order, not input order:
// id=7, then arr, then z. The null n is dropped, and the array is sent as its JSON text [1,2],
// percent-encoded to %5B1%2C2%5D. Joining "/api/" with "/users" gives a single slash.
TEST_F(CustomApiTest, AReadSendsGetToTheJoinedPathWithTheBearerKey) {
  connect();
  server_.set_answer(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: "
      "close\r\n\r\n{\"id\":7,\"a\":1}");
  auto out = run("http.read", R"({"path":"/users?id=7","query":{"z":true,"n":null,"arr":[1,2]}})");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(last_line(), "GET /api/users?id=7&arr=%5B1%2C2%5D&z=true HTTP/1.1");
  EXPECT_NE(last_request().find("Authorization: Bearer k-123"), std::string::npos);
  EXPECT_NE(last_request().find("User-Agent: Nuvra/3 (custom-api)"), std::string::npos);
  EXPECT_EQ(out->status, "completed");
  EXPECT_EQ(out->message,
            "GET " + origin() + "/api/users?id=7&arr=%5B1%2C2%5D&z=true returned HTTP 200.");
  EXPECT_EQ(out->detail_json.at("nuvraCompletionSignal").at("method"), "response_contract");
  EXPECT_EQ(out->detail_json.at("httpStatus"), 200);
  // Comparing the whole list also proves there was exactly one lookup, made with the port of the
  // base URL.
  EXPECT_EQ(resolved_,
            std::vector<std::string>{std::string(kHost) + ":" + std::to_string(server_.port())});
  // Searches the entire serialized result, so a key leaking into any field, the message included,
  // fails here.
  EXPECT_EQ(json::write(to_json_value(*out)).find("k-123"), std::string::npos);
}

TEST_F(CustomApiTest, RequestsThatBreakThePolicyAreRefusedBeforeAnythingIsSent) {
  connect();
  // error_start is compared as a prefix, so a row can pin just the code or the wording too. The
  // lower-case "post" shows that method case does not matter, and the GET row carries a confirmed
  // writeIntent to show that consent does not widen the method policy. JSON decoding turns
  // "line\nfeed" into a real line break, which would otherwise split the header.
  struct Case {
    std::string capability;
    std::string input;
    std::string error_start;
  } cases[] = {
      {"http.read", R"({"method":"post"})", "[custom_api_method_not_granted] Sending"},
      {"http.write",
       R"({"method":"GET","writeIntent":{"reason":"r","confirmed":true,"riskAccepted":true,"source":"app-connections-x-smoke"}})",
       "[custom_api_method_not_granted] Reading"},
      {"http.read", R"({"method":"OPTIONS"})",
       "[custom_api_method_invalid] Method OPTIONS is not supported."},
      {"http.read", R"({"path":"../admin"})", "[custom_api_url_outside_connection]"},
      {"http.read", R"({"path":"//evil.test/x"})", "[custom_api_url_outside_connection]"},
      {"http.read", R"({"path":"a\\b"})", "[custom_api_url_outside_connection]"},
      {"http.read", R"({"url":"https://api.example.test/apiv2"})",
       "[custom_api_url_outside_connection]"},
      {"http.read", R"({"url":"https://other.test/api/x"})", "[custom_api_url_outside_connection]"},
      {"http.read", R"({"headerFields":["a"]})", "[custom_api_headers_invalid] Headers must"},
      {"http.read", R"({"headerFields":{"Bad Name":"v"}})",
       "[custom_api_headers_invalid] Header Bad Name is not valid."},
      {"http.read", R"({"headerFields":{"X-A":"line\nfeed"}})", "[custom_api_headers_invalid]"},
      {"http.read", R"({"body":"x"})", "[custom_api_body_not_allowed]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto out = run(c.capability, c.input);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().message.starts_with(c.error_start)) << out.error().message;
  }
  // Checked once after the loop, this covers every row: a refusal comes before the name lookup as
  // well as before the connection.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(resolved_.empty());
}

// Each limit is tried at its last accepted value and one step beyond: 50 and 51 query parameters,
// header values of 4096 and 4097 characters, bodies of 1048576 and 1048577 characters. The limits
// are therefore inclusive.
TEST_F(CustomApiTest, LimitsHoldAtTheirEdges) {
  connect();
  bj::object fifty;
  for (int i = 0; i < 50; ++i) fifty["q" + std::to_string(i)] = i;
  // A copy with one more key, so the count is the only thing that can explain the different
  // outcome.
  bj::object fifty_one = fifty;
  fifty_one["q50"] = 50;
  EXPECT_TRUE(run("http.read", json::write(bj::object{{"query", fifty}})));
  auto too_many = run("http.read", json::write(bj::object{{"query", fifty_one}}));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message, "[custom_api_request_too_large] Too many query parameters.");
  const std::string value_4096(4096, 'v');
  EXPECT_TRUE(
      run("http.read", json::write(bj::object{{"headerFields", bj::object{{"X-L", value_4096}}}})));
  EXPECT_FALSE(run("http.read", json::write(bj::object{
                                    {"headerFields", bj::object{{"X-L", value_4096 + "v"}}}})));
  const std::string body(1048576, 'b');
  EXPECT_TRUE(
      run("http.write",
          json::write(bj::object{
              {"body", body},
              {"writeIntent", bj::object{{"reason", "r"},
                                         {"confirmed", true},
                                         {"riskAccepted", true},
                                         {"source", "app-connections-custom-api-smoke"}}}})));
  // The writeIntent is the same as in the accepted write above, so the extra byte alone causes the
  // refusal.
  auto large =
      run("http.write",
          json::write(bj::object{
              {"body", body + "b"},
              {"writeIntent", bj::object{{"reason", "r"},
                                         {"confirmed", true},
                                         {"riskAccepted", true},
                                         {"source", "app-connections-custom-api-smoke"}}}}));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message,
            "[custom_api_request_too_large] The request body is larger than 1 MB.");
}

// " patch " is trimmed and upper-cased, and "items/1" joins under /api/ without a leading slash.
// The caller's x-api-key loses to the stored key although its case differs, Cookie is dropped, and
// the harmless X-Trace goes through.
TEST_F(CustomApiTest, AWriteSendsItsJsonBodyAndKeepsCallerCredentialsOut) {
  connect("/api/", "header", "k-9", "X-API-Key");
  server_.set_answer(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope");
  auto out = run("http.write", R"({"method":" patch ","path":"items/1","body":{"b":1},
      "headerFields":{"x-api-key":"mine","Cookie":"c=1","X-Trace":"t"},
      "writeIntent":{"reason":"r","confirmed":true,"riskAccepted":true,
                     "approval":{"status":"approved","approvalId":"a1"}}})");
  ASSERT_TRUE(out) << out.error().message;
  const std::string sent = last_request();
  EXPECT_EQ(last_line(), "PATCH /api/items/1 HTTP/1.1");
  EXPECT_NE(sent.find("X-API-Key: k-9"), std::string::npos);
  EXPECT_EQ(sent.find("mine"), std::string::npos);
  EXPECT_EQ(sent.find("Cookie"), std::string::npos);
  EXPECT_NE(sent.find("X-Trace: t"), std::string::npos);
  EXPECT_NE(sent.find("Content-Type: application/json"), std::string::npos);
  EXPECT_TRUE(sent.ends_with(R"({"b":1})"));
  // A 404 is an answer, not an error.
  EXPECT_EQ(out->status, "failed");
  EXPECT_EQ(out->detail_json.at("nuvraCompletionSignal").at("status"), "mismatch");
  // A write is judged by "provider_receipt", where the read test above expects
  // "response_contract".
  EXPECT_EQ(out->detail_json.at("nuvraCompletionSignal").at("method"), "provider_receipt");
  // A body that is not JSON is still handed back, under "text".
  EXPECT_EQ(out->output_json.at("text"), "nope");
  // The guarded write carries its guard.
  EXPECT_EQ(out->detail_json.at("writeGuard").at("required"), true);
  EXPECT_TRUE(out->detail_json.at("writeGuard").at("completedAuditEventId").is_string());
  EXPECT_TRUE(out->detail_json.at("writeGuard").at("auditError").is_null());
}

// No key name is stored, so the parameter is called api_key. The result message quotes the request
// URL, so it has to be built without the key that the sent URL carries.
TEST_F(CustomApiTest, QueryDeliveryAddsTheKeyAfterTheInputPairsButNeverToTheResult) {
  connect("/api", "query", "k-q");
  auto out = run("http.read", R"({"query":{"a":"1"}})");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(last_line(), "GET /api?a=1&api_key=k-q HTTP/1.1");
  EXPECT_EQ(json::write(to_json_value(*out)).find("k-q"), std::string::npos);
}

// connect() is deliberately not called: the route names a connection that has no stored record.
TEST_F(CustomApiTest, AMissingConnectionAsksToConnectAgain) {
  auto out = run("http.read", "{}");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message,
            "[connection_reauth_required] Connect this API again in App Connections.");
}

TEST(PublicTarget, OnlyPublicAddressesPass) {
  for (std::string_view a : {"127.0.0.1", "10.1.2.3", "172.20.0.1", "192.168.1.1", "169.254.1.1",
                             "100.64.0.1", "0.0.0.0", "224.0.0.1", "::1", "fe80::1", "fd00::1",
                             "::ffff:127.0.0.1", "::ffff:192.168.1.1", "169.254.169.254",
                             "192.0.0.9", "2001:db8::1", "::", "255.255.255.255"}) {
    EXPECT_FALSE(is_public_ip_address(std::string(a))) << a;
  }
  // The benchmarking ranges are public by rule.
  for (std::string_view a : {"8.8.8.8", "172.32.0.1", "2606:4700::1111", "198.18.0.7",
                             "198.19.255.1", "2001:2::1", "100.63.255.255", "100.128.0.1"}) {
    EXPECT_TRUE(is_public_ip_address(std::string(a))) << a;
  }
  // These are refused from the host text alone, as no resolver is passed in. Upper case and the
  // bracketed IPv6 form of a URL must not slip past.
  for (std::string_view host :
       {"localhost", "db.local", "x.localhost", "127.0.0.1", "[::1]", "LOCALHOST"}) {
    auto out = check_public_web_target(std::string(host), 443);
    ASSERT_FALSE(out) << host;
    EXPECT_EQ(out.error().code, "web_http_private_address");
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::service
