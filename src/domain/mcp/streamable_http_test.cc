// Streamable HTTP against the scripted server on loopback: sessions with JSON and event-stream
// answers, the session id and its one DELETE, tokens, and every failure the probe classifies.
#include "domain/mcp/streamable_http.h"

#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include "domain/mcp/mcp_test_support.h"
#include "domain/mcp/pooled_calls.h"

namespace nuvra::domain::mcp {
namespace {

using nuvra::testing::FakeModelReply;
using nuvra::testing::RecordedModelRequest;
using test_support::FakeMcpHttpServer;
using test_support::McpTest;
using test_support::remote_server;
namespace bj = boost::json;

TEST(StreamableHttpProbe, Classification) {
  using O = StreamableHttpProbeOutcome;
  struct Case {
    std::uint16_t status;
    std::optional<std::string_view> type, challenge;
    O outcome;
  };
  const std::vector<Case> cases = {
      {401, std::nullopt, "Bearer resource_metadata=\"https://x/.well-known\"", O::kAuthRequired},
      {401, std::nullopt, std::nullopt, O::kUnknown},
      {403, std::nullopt, "Basic realm=\"x\"", O::kUnknown},
      {403, std::nullopt, "BEARER error=\"invalid_token\"", O::kAuthRequired},
      {200, "text/event-stream; charset=utf-8", std::nullopt, O::kStreamable},
      {200, "Application/JSON", std::nullopt, O::kStreamable},
      {200, "text/html", std::nullopt, O::kUnknown},
      {200, std::nullopt, std::nullopt, O::kUnknown},
      {500, "application/json", std::nullopt, O::kUnknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_streamable_http_probe(c.status, c.type, c.challenge), c.outcome)
        << c.status << " " << c.type.value_or("-") << " " << c.challenge.value_or("-");
  }
}

TEST(StreamableHttpProbe, TokenDescriptions) {
  EXPECT_EQ(describe_bearer_token("eyJa.b.c"), "jwt len=8");
  EXPECT_EQ(describe_bearer_token("abc.def.ghi"), "opaque len=11");
  EXPECT_EQ(describe_bearer_token("eyJa.b.c.d"), "opaque len=10");
  EXPECT_EQ(describe_bearer_token("sk-plain"), "opaque len=8");
}

class StreamableHttpTest : public McpTest {
 protected:
  FakeMcpHttpServer http_;
};

TEST_F(StreamableHttpTest, SessionHandshakeCallsAndOneDeleteAtClose) {
  for (bool sse : {false, true}) {
    http_.use_sse(sse);
    auto session = open_streamable_http_session(http_.url(), std::string("  tok-1  "));
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ((*session)->server_info().name, std::optional<std::string>("fake-http"));
    auto called = call_tool_on_mcp_peer(**session, remote_server("h", http_.url()), "lookup",
                                        bj::value(bj::object{{"q", 1}}), {});
    ASSERT_TRUE(called) << called.error().text;
    (*session)->close();
    (*session)->close();
  }
  const auto requests = http_.requests();
  std::vector<std::string> methods = http_.methods();
  EXPECT_EQ(methods, (std::vector<std::string>{
                         "initialize", "notifications/initialized", "tools/call", "DELETE",
                         "initialize", "notifications/initialized", "tools/call", "DELETE"}));
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[0].header("mcp-session-id"), "");
  EXPECT_EQ(requests[1].header("mcp-session-id"), "sess-1");
  EXPECT_EQ(requests[2].header("mcp-protocol-version"), "2025-06-18");
  EXPECT_EQ(requests[3].header("mcp-session-id"), "sess-1");
  EXPECT_EQ(requests[7].header("mcp-session-id"), "sess-2");
  EXPECT_NE(requests[0].header("accept").find("text/event-stream"), std::string::npos);
}

TEST_F(StreamableHttpTest, BlankTokenSendsNoAuthorization) {
  auto session = open_streamable_http_session(http_.url(), std::string("   "));
  ASSERT_TRUE(session);
  EXPECT_EQ(http_.requests().front().header("authorization"), "");
}

struct FaultCase {
  std::string name;
  int status;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> token;
  std::string code;
  std::string message_start;
};

TEST_F(StreamableHttpTest, FailedHandshakesAreClassifiedByTheProbe) {
  const std::string bearer = "Bearer resource_metadata=\"http://127.0.0.1/.well-known/x\"";
  const std::vector<FaultCase> cases = {
      {"401 bearer, no token",
       401,
       "application/json",
       {{"WWW-Authenticate", bearer}},
       "{}",
       std::nullopt,
       "oauth_required",
       "This MCP server requires authorization. Connect OAuth, then test again."},
      {"401 bearer, token",
       401,
       "application/json",
       {{"WWW-Authenticate", bearer}},
       "{}",
       std::string("t"),
       "oauth_token_rejected",
       "The server rejected the saved authorization. Connect OAuth again."},
      {"401 basic",
       401,
       "text/plain",
       {{"WWW-Authenticate", "Basic realm=\"r\""}},
       "no",
       std::nullopt,
       "handshake_failed",
       "MCP handshake failed: Unexpected server response: HTTP 401"},
      {"401 none",
       401,
       "text/plain",
       {},
       "no",
       std::nullopt,
       "handshake_failed",
       "MCP handshake failed: Unexpected server response: HTTP 401"},
      {"403",
       403,
       "text/plain",
       {},
       "forbidden",
       std::nullopt,
       "handshake_failed",
       "MCP handshake failed: Unexpected server response: HTTP 403"},
      {"html 200",
       200,
       "text/html",
       {},
       "<html>hi</html>",
       std::nullopt,
       "handshake_failed",
       "MCP handshake failed: Unexpected content type: text/html"},
      {"500 big",
       500,
       "text/plain",
       {},
       std::string(10000, 'e'),
       std::nullopt,
       "handshake_failed",
       "MCP handshake failed: Unexpected server response: HTTP 500"},
  };
  for (const FaultCase& c : cases) {
    FakeMcpHttpServer http;
    http.override_with([&](const RecordedModelRequest&) {
      FakeModelReply reply;
      reply.status = c.status;
      reply.content_type = c.content_type;
      reply.headers = c.headers;
      reply.pieces = {c.body};
      return reply;
    });
    auto session = open_streamable_http_session(http.url(), c.token);
    ASSERT_FALSE(session) << c.name;
    EXPECT_EQ(session.error().code, c.code) << c.name;
    EXPECT_TRUE(session.error().message.starts_with(c.message_start))
        << c.name << ": " << session.error().message;
    // The handshake's POST and the probe's: two requests, no DELETE without a session id.
    const auto requests = http.requests();
    ASSERT_EQ(requests.size(), 2u) << c.name;
    const auto& probe = requests.back();
    EXPECT_EQ(probe.header("user-agent"), "Nuvra") << c.name;
    EXPECT_NE(probe.body.find("\"nuvra-probe\""), std::string::npos) << c.name;
  }
}

TEST_F(StreamableHttpTest, ProbeDetailAndItsDelete) {
  http_.override_with([](const RecordedModelRequest& r) {
    FakeModelReply reply;
    reply.content_type = "";
    if (r.method == "DELETE") return reply;
    reply.status = 500;
    reply.content_type = "text/plain";
    reply.headers = {{"Mcp-Session-Id", "probe-1"}, {"WWW-Authenticate", "Weird \"q\"\\"}};
    reply.pieces = {std::string(10000, 'e')};
    return reply;
  });
  const StreamableHttpProbeResult probe = send_streamable_http_probe(http_.url(), std::nullopt);
  EXPECT_EQ(probe.outcome, StreamableHttpProbeOutcome::kUnknown);
  EXPECT_EQ(probe.detail, "status=500 www-authenticate=Some(\"Weird \\\"q\\\"\\\\\") body=Some(\"" +
                              std::string(240, 'e') + "\")");
  const auto methods = http_.methods();
  ASSERT_EQ(methods.size(), 2u);
  EXPECT_EQ(methods[1], "DELETE");
  const auto del = http_.requests()[1];
  EXPECT_EQ(del.header("mcp-session-id"), "probe-1");
  EXPECT_EQ(del.header("accept"), "");
  EXPECT_EQ(del.header("authorization"), "");

  FakeMcpHttpServer ok_server;
  ok_server.override_with([](const RecordedModelRequest&) {
    FakeModelReply reply;
    reply.content_type = "text/event-stream; charset=utf-8";
    reply.pieces = {""};
    return reply;
  });
  const StreamableHttpProbeResult streamable =
      send_streamable_http_probe(ok_server.url(), std::nullopt);
  EXPECT_EQ(streamable.outcome, StreamableHttpProbeOutcome::kStreamable);
  EXPECT_EQ(streamable.detail, "status=200 www-authenticate=None body=None");
  EXPECT_EQ(ok_server.requests().size(), 1u);
}

TEST_F(StreamableHttpTest, AnUnreachablePortIsAHandshakeFailure) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  acceptor.close();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  const StreamableHttpProbeResult probe = send_streamable_http_probe(url, std::nullopt);
  EXPECT_TRUE(probe.detail.starts_with("request_failed: ")) << probe.detail;
  auto session = open_streamable_http_session(url, std::nullopt);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().code, "handshake_failed");
  EXPECT_TRUE(session.error().message.starts_with("MCP handshake failed: Transport error: "))
      << session.error().message;
}

TEST_F(StreamableHttpTest, PooledCallsOverHttpUseASessionEach) {
  const McpServer server = remote_server("h", http_.url());
  for (int i = 0; i < 2; ++i) {
    auto called = call_mcp_tool_pooled(server, "lookup", std::nullopt, std::string("tk"));
    ASSERT_TRUE(called) << called.error().text();
  }
  auto listed = read_mcp_resource_pooled(server, std::nullopt, std::nullopt);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at("resourceCount"), bj::value(1u));
  auto methods = http_.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "initialize"), 3);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "DELETE"), 3);
  McpServer no_url = server;
  no_url.url.reset();
  EXPECT_EQ(call_mcp_tool_pooled(no_url, "x", std::nullopt, std::nullopt).error().text(),
            "Streamable HTTP server is missing the url field");
  McpServer sse = server;
  sse.transport = McpTransport::kSse;
  const std::size_t before = http_.requests().size();
  EXPECT_EQ(call_mcp_tool_pooled(sse, "x", std::nullopt, std::nullopt).error().text(),
            "Calling tools through SSE MCP servers is not supported yet. Use Streamable HTTP "
            "instead.");
  EXPECT_EQ(read_mcp_resource_pooled(sse, std::nullopt, std::nullopt).error().text(),
            "Reading resources through SSE MCP servers is not supported yet. Use Streamable HTTP "
            "instead.");
  EXPECT_EQ(http_.requests().size(), before);
}

}  // namespace
}  // namespace nuvra::domain::mcp
