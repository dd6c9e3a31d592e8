// Plugin-owned MCP candidates: the derived transport, the check before anything is written, a
// replacement that disables again and keeps addedAt, removal by owner prefix, and the status
// with its environment needs.
#include "commands/mcp/plugin_candidates.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/mcp/mcp_registry.h"
#include "testing/commands/command_cases.h"

namespace nuvra::commands::mcp {
namespace {

namespace m = domain::mcp;

class PluginCandidatesTest : public nuvra::testing::CommandTest {
 protected:
  static PluginMcpServerCandidate candidate(std::string plugin, std::string server) {
    PluginMcpServerCandidate c;
    c.plugin_id = std::move(plugin);
    c.server_id = server;
    c.name = server;
    c.transport_kind = "stdio";
    c.command = "npx";
    return c;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    auto registry = m::load_mcp_registry();
    EXPECT_TRUE(registry);
    for (const auto& s : registry->servers) out.push_back(s.id);
    return out;
  }
};

TEST_F(PluginCandidatesTest, TransportFollowsTheDeclaration) {
  struct Case {
    const char* kind;
    bool command;
    bool url;
    m::McpTransport transport;
  };
  const std::vector<Case> cases = {
      {"sse", false, true, m::McpTransport::kSse},
      {"http", false, true, m::McpTransport::kStreamableHttp},
      {"websocket", false, true, m::McpTransport::kStreamableHttp},
      {"websocket", true, false, m::McpTransport::kStdio},
      {"stdio", false, true, m::McpTransport::kStdio},
  };
  for (const Case& c : cases) {
    PluginMcpServerCandidate p = candidate("p", "s");
    p.transport_kind = c.kind;
    p.command = c.command ? std::optional<std::string>("npx") : std::nullopt;
    p.url = c.url ? std::optional<std::string>("http://h/mcp") : std::nullopt;
    EXPECT_EQ(candidate_transport(p), c.transport) << c.kind;
  }
  PluginMcpServerCandidate bad = candidate("p", "s");
  bad.command.reset();
  EXPECT_EQ(upsert_plugin_mcp_candidate(bad).error().text(), "stdio transport requires a command");
  EXPECT_TRUE(ids().empty());
}

TEST_F(PluginCandidatesTest, ReplaceStatusEnvAndRemoval) {
  PluginMcpServerCandidate c = candidate("p", "a");
  c.env_keys = {"TOKEN", "HOST"};
  auto first = upsert_plugin_mcp_candidate(c);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->id, "plugin:p:a");
  EXPECT_FALSE(first->enabled);
  EXPECT_EQ(first->description, "Nuvra plugin MCP candidate from p (a)");
  // The user enabled and tested it; registering it again disables it and drops the result.
  ASSERT_TRUE(m::update_mcp_registry([](m::McpRegistry& r) -> Result<m::RegistryWrite> {
    r.servers[0].enabled = true;
    r.servers[0].added_at = "2020-01-01T00:00:00+00:00";
    r.servers[0].last_tested_at = "t";
    r.servers[0].last_test_result = m::McpTestResult{};
    return m::RegistryWrite::kSave;
  }));
  auto again = upsert_plugin_mcp_candidate(c);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->added_at, "2020-01-01T00:00:00+00:00");
  EXPECT_FALSE(again->enabled);
  EXPECT_FALSE(again->last_tested_at.has_value());

  auto status = plugin_mcp_candidate_status("p", "a");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->at("needsConfig"), true);
  EXPECT_EQ(status->at("lastTestSuccess"), nullptr);
  ASSERT_TRUE(apply_plugin_mcp_candidate_env("plugin:p:a", {{"TOKEN", "t"}}));
  EXPECT_EQ(plugin_mcp_candidate_status("p", "a")->at("needsConfig"), true);
  ASSERT_TRUE(apply_plugin_mcp_candidate_env("plugin:p:a", {{"HOST", "h"}}));
  EXPECT_EQ(plugin_mcp_candidate_status("p", "a")->at("needsConfig"), false);
  EXPECT_EQ(apply_plugin_mcp_candidate_env("plugin:p:zz", {}).error().text(),
            "MCP plugin candidate not registered: plugin:p:zz");
  EXPECT_EQ(plugin_mcp_candidate_status("p", "zz").error().text(),
            "MCP plugin candidate not registered: plugin:p:zz");

  ASSERT_TRUE(upsert_plugin_mcp_candidate(candidate("p", "b")));
  ASSERT_TRUE(upsert_plugin_mcp_candidate(candidate("pq", "a")));
  EXPECT_EQ(*remove_plugin_mcp_candidates("p", std::string("b")), 1u);
  EXPECT_EQ(*remove_plugin_mcp_candidates("p", std::nullopt), 1u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"plugin:pq:a"}));
  EXPECT_EQ(*remove_plugin_mcp_candidates("p", std::nullopt), 0u);
}

}  // namespace
}  // namespace nuvra::commands::mcp
