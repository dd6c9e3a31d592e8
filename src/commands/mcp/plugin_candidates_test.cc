// Plugin-owned MCP candidates: the derived transport, the check before anything is written, a
// replacement that disables again and keeps addedAt, removal by owner prefix, and the status
// with its environment needs.
#include "commands/mcp/plugin_candidates.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/mcp/mcp_registry.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"

namespace nuvra::commands::mcp {
namespace {

namespace m = domain::mcp;

// Runs the candidate functions against a registry on disk and checks both the values they return
// and what a fresh load shows afterwards. Each test starts from candidate(), a declaration that is
// accepted as it stands, and changes only the fields it is about; ids() then reads the registry
// back. The last test goes in through the Claude plugin import instead, which derives its
// candidates from package files. The tests count on an empty registry at their start, as the
// checks for no ids after a refusal show.
class PluginCandidatesTest : public nuvra::testing::CommandTest {
 protected:
  // Stdio with a command is the smallest declaration that upsert accepts. The server id doubles as
  // the name, so it is copied twice while the plugin id can be moved.
  static PluginMcpServerCandidate candidate(std::string plugin, std::string server) {
    PluginMcpServerCandidate c;
    c.plugin_id = std::move(plugin);
    c.server_id = server;
    c.name = server;
    c.transport_kind = "stdio";
    c.command = "npx";
    return c;
  }
  // Loads the registry again on each call, so a test sees what was saved and not just what an
  // upsert returned. The ids come in stored order, which the import test depends on.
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
  // The websocket rows show the fallback for a kind without a transport of its own: a URL gives
  // streamable HTTP, a command gives stdio. The last row stays stdio although it has only a URL,
  // because deriving the transport does not check that the declaration is usable.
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
    // candidate() has already set a command, so rows without one must clear it explicitly.
    p.command = c.command ? std::optional<std::string>("npx") : std::nullopt;
    p.url = c.url ? std::optional<std::string>("http://h/mcp") : std::nullopt;
    EXPECT_EQ(candidate_transport(p), c.transport) << c.kind;
  }
  // The check for a missing command belongs to the upsert. The empty id list below shows that it
  // comes before anything is written.
  PluginMcpServerCandidate bad = candidate("p", "s");
  bad.command.reset();
  EXPECT_EQ(upsert_plugin_mcp_candidate(bad).error().text(), "stdio transport requires a command");
  EXPECT_TRUE(ids().empty());
}

TEST_F(PluginCandidatesTest, ReplaceStatusEnvAndRemoval) {
  PluginMcpServerCandidate c = candidate("p", "a");
  // Two names, so that the status can be observed with one value filled in and the other still
  // empty.
  c.env_keys = {"TOKEN", "HOST"};
  auto first = upsert_plugin_mcp_candidate(c);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->id, "plugin:p:a");
  EXPECT_FALSE(first->enabled);
  EXPECT_EQ(first->description, "Nuvra plugin MCP candidate from p (a)");
  // The user enabled and tested it; registering it again disables it and drops the result.
  ASSERT_TRUE(m::update_mcp_registry([](m::McpRegistry& r) -> Result<m::RegistryWrite> {
    r.servers[0].enabled = true;
    // A date long past, so that a kept addedAt cannot be confused with one stamped by the second
    // registration.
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
  // Read from the stored record, this confirms that the test result was dropped there and not only
  // in the returned server.
  EXPECT_EQ(status->at("lastTestSuccess"), nullptr);
  // HOST is still empty after this call, so the candidate goes on needing configuration.
  ASSERT_TRUE(apply_plugin_mcp_candidate_env("plugin:p:a", {{"TOKEN", "t"}}));
  EXPECT_EQ(plugin_mcp_candidate_status("p", "a")->at("needsConfig"), true);
  // Only HOST is passed here, yet nothing is missing afterwards: values are merged, and the TOKEN
  // set before survives.
  ASSERT_TRUE(apply_plugin_mcp_candidate_env("plugin:p:a", {{"HOST", "h"}}));
  EXPECT_EQ(plugin_mcp_candidate_status("p", "a")->at("needsConfig"), false);
  // An unknown id is refused even when there are no values to apply. This function takes the whole
  // registry id, while the status call builds the same id from its two parts.
  EXPECT_EQ(apply_plugin_mcp_candidate_env("plugin:p:zz", {}).error().text(),
            "MCP plugin candidate not registered: plugin:p:zz");
  EXPECT_EQ(plugin_mcp_candidate_status("p", "zz").error().text(),
            "MCP plugin candidate not registered: plugin:p:zz");

  ASSERT_TRUE(upsert_plugin_mcp_candidate(candidate("p", "b")));
  // "pq" begins with "p", so this server would be lost below if the owner prefix were matched
  // without its closing colon.
  ASSERT_TRUE(upsert_plugin_mcp_candidate(candidate("pq", "a")));
  EXPECT_EQ(*remove_plugin_mcp_candidates("p", std::string("b")), 1u);
  // "b" has already gone, so only "plugin:p:a" is left to count. Repeating the removal gives 0 and
  // no error.
  EXPECT_EQ(*remove_plugin_mcp_candidates("p", std::nullopt), 1u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"plugin:pq:a"}));
  EXPECT_EQ(*remove_plugin_mcp_candidates("p", std::nullopt), 0u);
}

// An installed Claude Code plugin whose package declares two MCP servers: both become disabled
// candidates of "claude.{key slug}", one asked for by id alone, and the refusals write nothing.
TEST_F(PluginCandidatesTest, ClaudePluginServersAreImportedAsDisabledCandidates) {
  const std::filesystem::path home = temp_path() / "claude-plugins";
  const std::filesystem::path package = home / "cache" / "tools";
  nuvra::testing::write_file(package / ".claude-plugin/plugin.json",
                             R"({"name":"tools","version":"1.0.0"})");
  // The first server has a space and a capital to exercise the id slug, and an environment value
  // that must not reach the registry.
  nuvra::testing::write_file(package / ".mcp.json", R"({"mcpServers":{
      "fs Tools":{"command":"node","args":["fs.js"],"env":{"ROOT":"/x"}},
      "remote":{"type":"http","url":"https://mcp.example.test/mcp"}}})");
  // "bare" is a registered key whose install path does not exist, which separates a missing
  // package from an unknown key.
  nuvra::testing::write_file(home / "installed_plugins.json",
                             R"({"plugins":{"tools@Market":[{"installPath":")" + package.string() +
                                 R"("}],"bare":[{"installPath":"/nowhere"}]}})");
  nuvra::testing::ScopedEnv env;
  env.set("CLAUDE_PLUGINS_HOME", home.string());

  struct Refusal {
    PluginImportClaudeMcpCandidateInput input;
    std::string error;
  };
  // The rows fail one stage later each time: blank key, unregistered key, no package on disk, and
  // a package without the requested server.
  for (const Refusal& r : std::vector<Refusal>{
           {{"   ", std::nullopt}, "Claude plugin key is required"},
           {{"other", std::nullopt}, "Claude plugin is not registered in installed_plugins.json"},
           {{"bare", std::nullopt},
            "Claude plugin cache directory was not found or did not contain plugin metadata."},
           {{"tools@Market", "nope"},
            "Claude MCP candidate was not found or is not review-importable"},
       }) {
    auto refused = import_claude_mcp_candidates(r.input);
    ASSERT_FALSE(refused) << r.error;
    EXPECT_EQ(refused.error().text(), r.error);
  }
  EXPECT_TRUE(ids().empty());

  // The spaces around the key are trimmed before the lookup. In the owner id "tools@Market" turns
  // into "tools-market".
  auto one = import_claude_mcp_candidates({" tools@Market ", "remote"});
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_EQ(one->imported.size(), 1u);
  EXPECT_EQ(one->imported[0].id, "plugin:claude.tools-market:remote");
  EXPECT_EQ(one->imported[0].transport, m::McpTransport::kStreamableHttp);
  // Skipped servers are reported by their declared name, not by the slug used in ids.
  EXPECT_EQ(one->skipped, std::vector<std::string>{"fs Tools"});

  auto all = import_claude_mcp_candidates({"tools@Market", std::nullopt});
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->plugin_key, "tools@Market");
  ASSERT_EQ(all->imported.size(), 2u);
  const m::McpServer& fs = all->imported[0];
  EXPECT_EQ(fs.id, "plugin:claude.tools-market:fs-tools");
  EXPECT_EQ(fs.name, "fs Tools");
  EXPECT_FALSE(fs.enabled);
  EXPECT_EQ(fs.env.size(), 1u);
  EXPECT_EQ(fs.env.at("ROOT"), "");  // the names only: values are the user's to give
  EXPECT_EQ(fs.description,
            "Claude MCP candidate from tools@Market (fs Tools). Imported for Nuvra MCP review; "
            "disabled until explicitly enabled.");
  // "remote" comes first because the earlier call registered it and the second import replaced it
  // in place, although the import result lists "fs Tools" first.
  EXPECT_EQ(ids(), (std::vector<std::string>{"plugin:claude.tools-market:remote",
                                             "plugin:claude.tools-market:fs-tools"}));
  const boost::json::value written = to_json_value(*all);
  // Boost.JSON objects keep insertion order, so this pins the order of the written fields as well
  // as their names.
  std::vector<std::string> keys;
  for (const auto& kv : written.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "pluginKey", "imported", "skipped",
                                            "notes"}));
  EXPECT_EQ(written.at("notes").at(1),
            "Claude hooks, commands, and runtime lifecycle scripts are not executed by this "
            "import.");
}

}  // namespace
}  // namespace nuvra::commands::mcp
