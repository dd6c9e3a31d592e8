// Server tests against the scripted servers: the stored result, listings that fail, the
// instructions rule, the switch from SSE, records kept from an earlier test, and edits during
// a test that leave nothing stored.
#include "domain/mcp/server_test_run.h"

#include <thread>

#include <gtest/gtest.h>

#include "domain/mcp/mcp_credentials.h"
#include "domain/mcp/mcp_test_support.h"
#include "domain/mcp/server_commands.h"

namespace nuvra::domain::mcp {
namespace {

using nuvra::testing::FakeModelReply;
using nuvra::testing::RecordedModelRequest;
using test_support::fake_stdio_server;
using test_support::FakeMcpHttpServer;
using test_support::McpTest;
using test_support::remote_server;
namespace bj = boost::json;

// Checks what a server test reports and what it leaves behind in the registry. The fixture cases
// put server records in place, run mcp_test_server against scripted stdio or HTTP peers, and
// compare the returned result with the record read back through registry(). The first case needs
// no server and feeds the helpers for instructions, schemas and tool hints directly. A test that
// ran and failed is still a value, with success false and an error code, while an unknown server
// id is an error of the call itself.
TEST(McpTestRules, InstructionsAndSchemas) {
  EXPECT_EQ(summarize_mcp_instructions(std::nullopt), std::nullopt);
  EXPECT_EQ(summarize_mcp_instructions(std::string("   ")), std::nullopt);
  // 2048 characters is the longest text kept whole, so the flag stays false here.
  const auto exact = summarize_mcp_instructions(std::string(2048, 'a'));
  EXPECT_EQ(exact, std::make_optional(std::make_pair(std::string(2048, 'a'), false)));
  // The leading space is trimmed before the length is measured: 2050 characters come in, 2049
  // remain, and the one over the limit is cut. The marker comes on top of the 2048 kept
  // characters.
  const auto cut = summarize_mcp_instructions(" " + std::string(2049, 'a'));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->first, std::string(2048, 'a') + "\u2026 [truncated]");
  EXPECT_TRUE(cut->second);
  EXPECT_EQ(
      summarize_mcp_instructions(std::string("use header Authorization: Bearer abcdef123"))->first,
      "use header Authorization: Bearer [redacted-secret]");
  struct Case {
    std::string schema;
    std::string completeness;
  };
  // An empty object counts as missing, just like null. The object type alone is enough for
  // complete, while properties without a type, or another type, are only partial.
  for (const Case& c : std::vector<Case>{{"{}", "missing"},
                                         {"null", "missing"},
                                         {R"({"type":"object"})", "complete"},
                                         {R"({"properties":{}})", "partial"},
                                         {R"({"type":"array"})", "partial"}}) {
    EXPECT_EQ(schema_completeness(*json::parse(c.schema)), c.completeness) << c.schema;
  }
  const McpToolInfo bare = mcp_tool_info_from_tool(*json::parse(R"({"name":"t"})"), "when");
  EXPECT_FALSE(bare.read_only_hint || bare.destructive_hint || bare.idempotent_hint ||
               bare.open_world_hint);
  EXPECT_EQ(bare.last_validated_at, std::optional<std::string>("when"));
}

class McpServerTestRun : public McpTest {};

TEST_F(McpServerTestRun, StdioTestStoresItsResult) {
  put({fake_stdio_server(
      "s", {{"FAKE_MCP_RESOURCES_FAIL", "1"},
            {"FAKE_MCP_INSTRUCTIONS", "  Be kind.  "},
            {"FAKE_MCP_TOOLS", R"([{"name":"a","inputSchema":{}},)"
                               R"({"name":"b","inputSchema":{"type":"object"}},)"
                               R"({"name":"c","inputSchema":{"properties":{}}}])"}})});
  auto result = mcp_test_server("s");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->success);
  EXPECT_EQ(result->server_name, std::optional<std::string>("fake-mcp"));
  EXPECT_EQ(result->server_version, std::optional<std::string>("1.2.3"));
  EXPECT_EQ(result->protocol_version, std::optional<std::string>("2025-06-18"));
  EXPECT_EQ(result->instructions, std::optional<std::string>("Be kind."));
  ASSERT_EQ(result->tools.size(), 3u);
  // One tool for each completeness value, in the order the server listed them.
  EXPECT_EQ(result->tools[0].schema_completeness, "missing");
  EXPECT_EQ(result->tools[1].schema_completeness, "complete");
  EXPECT_EQ(result->tools[2].schema_completeness, "partial");
  // The failed resources listing counts as zero, and the prompts are still counted: one listing's
  // failure does not stop the next.
  EXPECT_EQ(result->resources_count, 0u);
  EXPECT_EQ(result->prompts_count, 2u);
  EXPECT_TRUE(result->latency_ms.has_value());
  EXPECT_FALSE(result->credential.has_value());
  const McpServer stored = registry().servers.at(0);
  ASSERT_TRUE(stored.last_test_result);
  // The whole result is compared, so a field lost on its way through the registry shows up here.
  EXPECT_EQ(*stored.last_test_result, *result);
  EXPECT_EQ(stored.last_tested_at, std::optional<std::string>(result->tested_at));
  // The test's session is its own: nothing stays in the pool or in the process set.
  EXPECT_FALSE(pooled_mcp_session_pid("s"));
  EXPECT_TRUE(live_mcp_processes().empty());
}

TEST_F(McpServerTestRun, AFailedListingStillPasses) {
  put({fake_stdio_server("s", {{"FAKE_MCP_TOOLS_FAIL", "1"}})});
  auto result = mcp_test_server("s");
  ASSERT_TRUE(result);
  // A server that refuses to list its tools still passes; the list is just empty.
  EXPECT_TRUE(result->success);
  EXPECT_TRUE(result->tools.empty());
}

TEST_F(McpServerTestRun, AFailureKeepsTheEarlierToolsAndNotFoundRejects) {
  put({fake_stdio_server("s")});
  ASSERT_TRUE(mcp_test_server("s"));
  // Edits the stored record in place. The earlier result has to stay on it, because the failed run
  // below takes its tools from there.
  ASSERT_TRUE(update_mcp_registry([&](McpRegistry& r) -> Result<RegistryWrite> {
    r.servers[0].command = "no-such-mcp-program";
    return RegistryWrite::kSave;
  }));
  auto failed = mcp_test_server("s");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->error_code, std::optional<std::string>("spawn_failed"));
  EXPECT_EQ(failed->tools.size(), 7u);  // the earlier test's
  EXPECT_FALSE(failed->credential.has_value());
  EXPECT_EQ(mcp_test_server("missing").error().text(), "MCP server not found: missing");
}

TEST_F(McpServerTestRun, AnEditDuringTheTestStoresNothing) {
  // The 1500 ms handshake delay keeps the test running when the editor writes at about 300 ms.
  // Without it the edit could land after the result was stored, and the case would prove nothing.
  put({fake_stdio_server("s", {{"FAKE_MCP_INIT_DELAY_MS", "1500"}})});
  std::thread editor([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    McpServerInput input;
    input.name = "fake-s";
    input.command = test_support::test_node();
    input.args = {test_support::fake_server_script(), "--changed"};
    EXPECT_TRUE(update_mcp_server("s", input));
  });
  auto result = mcp_test_server("s");
  // Joined before the first ASSERT, which may return early: destroying a thread that is still
  // joinable ends the program.
  editor.join();
  ASSERT_TRUE(result);
  // The caller still gets the result; only the storing is skipped.
  EXPECT_TRUE(result->success);
  EXPECT_FALSE(registry().servers[0].last_test_result.has_value());
}

TEST_F(McpServerTestRun, SseServersAreProbedAndSwitched) {
  FakeMcpHttpServer auth_wall;
  auth_wall.override_with([](const RecordedModelRequest&) {
    FakeModelReply reply;
    reply.status = 401;
    reply.content_type = "application/json";
    reply.headers = {{"WWW-Authenticate", "Bearer realm=\"x\""}};
    reply.pieces = {"{}"};
    return reply;
  });
  FakeMcpHttpServer html;
  html.override_with([](const RecordedModelRequest&) {
    FakeModelReply reply;
    // A web page in answer to the probe gives no reason to switch, so this record must stay on
    // SSE.
    reply.content_type = "text/html";
    reply.pieces = {"<html></html>"};
    return reply;
  });
  put({remote_server("a", auth_wall.url(), McpTransport::kSse),
       remote_server("b", html.url(), McpTransport::kSse)});
  auto switched = mcp_test_server("a");
  ASSERT_TRUE(switched);
  EXPECT_FALSE(switched->success);
  EXPECT_EQ(switched->error_code, std::optional<std::string>("oauth_required"));
  // The new transport is stored although the test itself failed with oauth_required.
  EXPECT_EQ(registry().servers[0].transport, McpTransport::kStreamableHttp);
  auto stays = mcp_test_server("b");
  ASSERT_TRUE(stays);
  EXPECT_EQ(stays->error_code, std::optional<std::string>("sse_test_unsupported"));
  EXPECT_EQ(registry().servers[1].transport, McpTransport::kSse);
}

TEST_F(McpServerTestRun, StreamableHttpTestWithItsToken) {
  FakeMcpHttpServer http;
  put({remote_server("h", http.url())});
  ASSERT_TRUE(set_mcp_static_token("h", std::string("sk-http-1")));
  auto result = mcp_test_server("h");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->success) << result->error.value_or("");
  EXPECT_EQ(result->credential, std::optional<std::string>("api_key"));
  EXPECT_EQ(result->tools.size(), 1u);
  EXPECT_EQ(result->resources_count, 1u);
  // The first request already carries the token; the server does not have to ask for it.
  EXPECT_EQ(http.requests().front().header("authorization"), "Bearer sk-http-1");
  const std::string stored = nuvra::testing::read_file(mcp_servers_json_path());
  // Searches the raw file text, so the token would be found in whatever field it had been written
  // to.
  EXPECT_EQ(stored.find("sk-http-1"), std::string::npos);
  McpServer no_url = remote_server("u", "x");
  no_url.url.reset();
  // Calls the lower function with a record that was not put in the registry. Here a missing URL is
  // an error, not a result with success false.
  auto missing = test_mcp_server(no_url, std::nullopt, std::chrono::seconds(15));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "missing_url");
}

}  // namespace
}  // namespace nuvra::domain::mcp
