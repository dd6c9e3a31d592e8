// The "mcpServers" import through head-less nuvra_desktop's outside test channel: the real
// server-everything imported as a stdio server answers its tools, and eight imports from four
// connections beside an add store every server exactly once; the gateway's runtime registry
// leaves duplicates and incomplete servers out.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"

namespace nuvra::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Each test drives a separately started desktop process with commands over its channel and judges
// the JSON answers. Imports go in as text built by one shared helper, and the list, export and
// registry commands then show what was stored. The state behind all of this is the server registry
// under the test's data directory. Environment variables and a hand-written registry file
// therefore have to be in place before the desktop starts, while imports need it running.
class McpImportDesktopTest : public DesktopChannelTest {
 protected:
  McpImportDesktopTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // Wraps the configs by name under one "mcpServers" object, so {"s0-1", {"command":"true"}}
  // becomes {"mcpServers":{"s0-1":{"command":"true"}}}. The map keys keep names unique within one
  // text; a duplicate can only come from a server that is already stored.
  static std::string import_text(const std::map<std::string, bj::object>& servers) {
    bj::object inner;
    for (const auto& [name, config] : servers) inner[name] = config;
    return bj::serialize(bj::object{{"mcpServers", std::move(inner)}});
  }
};

TEST_F(McpImportDesktopTest, ImportedEverythingServerAnswersAndExportsBack) {
  ASSERT_TRUE(fs::exists(NUVRA_MCP_EVERYTHING)) << "run scripts/setup";
  start_desktop();
  const std::string text =
      import_text({{"everything", bj::object{{"command", NUVRA_TOOLS_NODE},
                                             {"args", bj::array{NUVRA_MCP_EVERYTHING, "stdio"}},
                                             {"env", bj::object{{"NODE_NO_WARNINGS", "1"}}}}}});
  const bj::value result = ok("mcp_import_config", bj::object{{"jsonStr", text}});
  ASSERT_EQ(result.at("imported").as_array().size(), 1u) << bj::serialize(result);
  // Later commands address the server by the id the import reports, not by its name "everything".
  const std::string id(result.at("imported").at(0).at("id").as_string());
  const bj::value tested = ok("mcp_test_server", bj::object{{"serverId", id}});
  ASSERT_EQ(tested.at("success"), bj::value(true)) << bj::serialize(tested);
  const bj::value echoed =
      ok("mcp_runtime_tool_call",
         bj::object{{"input", bj::object{{"serverId", id},
                                         {"toolName", "echo"},
                                         {"arguments", bj::object{{"message", "hi"}}}}}});
  EXPECT_EQ(echoed.at("success"), bj::value(true)) << bj::serialize(echoed);

  const bj::value exported = ok("mcp_export_config", bj::object{});
  EXPECT_EQ(exported.at("mcpServers").at("everything").at("command").as_string(), NUVRA_TOOLS_NODE);
  // The export is fed back unchanged, which proves that import reads its format. The name is
  // already registered, so it is reported as skipped and the list stays at one server.
  const bj::value again = ok("mcp_import_config", bj::object{{"jsonStr", bj::serialize(exported)}});
  EXPECT_EQ(again.at("skippedDuplicates"), (bj::array{"everything"}));
  EXPECT_EQ(ok("mcp_list_servers", bj::object{}).as_array().size(), 1u);
}

TEST_F(McpImportDesktopTest, ConcurrentImportsAndAnAddStoreEveryServerOnce) {
  constexpr int kConnections = 4;
  constexpr int kEach = 2;
  // One connection per thread: 0 to 3 import, and 4 carries the add.
  start_desktop(kConnections + 1);
  std::vector<std::thread> threads;
  // One slot per thread, sized before any thread starts, so the threads write without a lock and
  // the vector never reallocates under them.
  std::vector<std::string> failures(kConnections + 1);
  for (int c = 0; c < kConnections; ++c) {
    // The index is captured by value because the loop changes it while the thread runs; everything
    // else outlives the joins below.
    threads.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "s" + std::to_string(c) + "-" + std::to_string(i);
        const std::string text = import_text({{name, bj::object{{"command", "true"}}}});
        // Request ids stay distinct across threads: connection 0 uses 1000 and 1001, connection 3
        // uses 4000 and 4001, and the add uses 9000.
        auto answer = channel(c).call(1000 * (c + 1) + i, "main", "mcp_import_config",
                                      bj::object{{"jsonStr", text}});
        if (!answer || !answer->at("ok").as_bool()) {
          failures[c] += answer ? bj::serialize(*answer) : "no answer";
        }
      }
    });
  }
  threads.emplace_back([&] {
    auto answer =
        channel(kConnections)
            .call(9000, "main", "mcp_add_server",
                  bj::object{{"server", bj::object{{"name", "added"}, {"command", "c"}}}});
    if (!answer || !answer->at("ok").as_bool()) {
      failures[kConnections] = answer ? bj::serialize(*answer) : "no answer";
    }
  });
  // The slots and the stored list are read only after every thread has finished.
  for (auto& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");

  std::map<std::string, int> names;
  const bj::value listed = ok("mcp_list_servers", bj::object{});
  for (const bj::value& s : listed.as_array()) {
    ++names[std::string(s.at("name").as_string())];
  }
  // 4 * 2 + 1 = 9 distinct names; a lost write lowers this number, while a server stored twice
  // shows only in the counts below.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kConnections * kEach + 1));
  for (const auto& [name, count] : names) EXPECT_EQ(count, 1) << name;
}

TEST_F(McpImportDesktopTest, RuntimeRegistryLeavesDuplicatesOut) {
  env_.set("OPENCLAW_STATE_DIR", (temp_path() / "openclaw").string());
  // Written by hand: the add and the import refuse a second server of one name.
  const fs::path servers = data_dir() / "state" / "mcp" / "servers.json";
  fs::create_directories(servers.parent_path());
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // desktop starts.
  std::ofstream(servers) << R"({"version":1,"servers":[
    {"id":"1","name":"same","command":"c","addedAt":"t"},
    {"id":"2","name":"same","command":"c","addedAt":"t"},
    {"id":"3","name":"alone","command":"c","addedAt":"t"},
    {"id":"4","name":"web","transport":"sse","addedAt":"t"}]})";
  start_desktop();
  EXPECT_EQ(ok("mcp_get_runtime_registry_status", bj::object{}).at("exists"), bj::value(false));
  const bj::value generated = ok("mcp_generate_runtime_registry", bj::object{});
  // Both entries named "same" are dropped, not just the second, and "web" has no url, which leaves
  // only "alone".
  EXPECT_EQ(generated.at("generatedCount"), bj::value(1));
  ASSERT_EQ(generated.at("skippedCount"), bj::value(3)) << bj::serialize(generated);
  std::vector<std::string> codes;
  for (const bj::value& s : generated.at("skipped").as_array()) {
    codes.push_back(std::string(s.at("id").as_string()) + ":" +
                    std::string(s.at("reasonCode").as_string()));
  }
  // The comparison also fixes the order of the skipped entries, which follows the file.
  EXPECT_EQ(codes,
            (std::vector<std::string>{"1:duplicate_name", "2:duplicate_name", "4:missing_url"}));
  const bj::value status = ok("mcp_get_runtime_registry_status", bj::object{});
  EXPECT_EQ(status.at("exists"), bj::value(true));
  EXPECT_EQ(status.at("generatedCount"), bj::value(1));
  EXPECT_EQ(status.at("kind"), bj::value("openclaw-mcp-runtime-registry"));
  const bj::value synced = ok("mcp_sync_to_openclaw", bj::object{});
  EXPECT_EQ(synced.at("status"), bj::value("checked_registry"));
  // The sync counts all four entries, including the three skipped above; none has an "enabled"
  // key, so a missing one counts as enabled.
  EXPECT_EQ(synced.at("enabledCount"), bj::value(4));
}

}  // namespace
}  // namespace nuvra::testing
