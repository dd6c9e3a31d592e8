// "mcpServers" import and export through the command table: the transport rules, what is read
// of each key, the refusals that add nothing, duplicates left untouched, and a round trip.
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/mcp/mcp_registry.h"
#include "storage/read_only_guard.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"

namespace nuvra::commands::mcp {
namespace {

namespace bj = boost::json;
namespace m = domain::mcp;

// These tests call import and export through the command table, then compare the returned JSON
// with the registry as loaded again. The fixture offers a raw call for expected refusals, a
// variant that expects success and parses the answer, and a reader of the stored servers. Tests
// that need an empty registry delete the servers file first, and the refusal test compares the
// stored servers before and after.
class McpConfigTransferTest : public nuvra::testing::CommandTest {
 protected:
  nuvra::testing::CommandOutcome import(std::string_view text) {
    // The configuration travels as a string inside the argument object, so serializing escapes its
    // quotes.
    return call("mcp_import_config", bj::serialize(bj::object{{"jsonStr", text}}));
  }
  // The expectation does not stop the test. A failed parse yields null, on which a caller's `at`
  // throws.
  bj::value imported(std::string_view text) {
    auto outcome = import(text);
    EXPECT_TRUE(outcome.ok) << text << ": " << outcome.error();
    auto parsed = json::parse(outcome.json);
    return parsed ? *parsed : bj::value(nullptr);
  }
  // Loads the registry itself, so a test sees what was saved and not just what the command
  // answered.
  std::vector<m::McpServer> stored() {
    auto registry = m::load_mcp_registry();
    EXPECT_TRUE(registry) << registry.error().text();
    return registry ? registry->servers : std::vector<m::McpServer>{};
  }
};

TEST_F(McpConfigTransferTest, TransportsAndKeys) {
  struct Case {
    const char* text;
    const char* transport;
  };
  // The fourth row shows that a named "stdio" does not win over a "url". The fifth shows that a
  // "command" of the wrong type still selects stdio.
  const std::vector<Case> cases = {
      {R"({"a":{"url":"u"}})", "sse"},
      {R"({"a":{"url":"u","transport":"streamable-http"}})", "streamable-http"},
      {R"({"a":{"command":"npx","url":"x"}})", "stdio"},
      {R"({"a":{"transport":"stdio","url":"x"}})", "sse"},
      {R"({"a":{"command":5}})", "stdio"},
      {R"({"mcpServers":{"a":{}}})", "stdio"},
  };
  for (const Case& c : cases) {
    // Every row uses the name "a", so a server left from the previous row would make this one a
    // skipped duplicate.
    std::filesystem::remove(m::mcp_servers_json_path());
    bj::value result = imported(c.text);
    ASSERT_EQ(result.at("imported").as_array().size(), 1u) << c.text;
    EXPECT_EQ(result.at("imported").at(0).at("transport").as_string(), c.transport) << c.text;
  }
  std::filesystem::remove(m::mcp_servers_json_path());
  bj::value result =
      imported(R"({"a":{"command":"npx","args":["-y",3,"pkg"],"env":{"A":"1","B":2},"cwd":"/w"}})");
  const bj::value& a = result.at("imported").at(0);
  // The number 3 in "args" and the numeric "B" in "env" are dropped without an error.
  EXPECT_EQ(a.at("args"), (bj::array{"-y", "pkg"}));
  EXPECT_EQ(a.at("env"), (bj::object{{"A", "1"}}));
  EXPECT_EQ(a.at("workingDirectory").as_string(), "/w");
  EXPECT_TRUE(a.at("enabled").as_bool());
  EXPECT_EQ(a.at("description").as_string(), "");
  EXPECT_EQ(a.at("id").as_string().size(), 16u);
}

TEST_F(McpConfigTransferTest, RefusalsAddNothing) {
  // With one server already stored, the later comparison would also notice a lost or altered
  // entry, not only an added one.
  ASSERT_TRUE(imported(R"({"keep":{"command":"c"}})").is_object());
  const std::vector<m::McpServer> before = stored();
  struct Case {
    const char* text;
    const char* error;
  };
  // In the third row "a" is named although "b" comes first in the text, because names are sorted
  // before they are checked.
  const std::vector<Case> cases = {
      {R"({"mcpServers":[]})", "Invalid mcpServers field format"},
      {R"(["a"])",
       "Invalid JSON format: expected { \"mcpServers\": {...} } or { \"name\": {...} }"},
      {R"({"b":{},"a":1})", "Server 'a' config is invalid"},
      {R"({"a":)", "JSON parse failed: "},
  };
  for (const Case& c : cases) {
    auto outcome = import(c.text);
    ASSERT_FALSE(outcome.ok) << c.text;
    // Only the start is compared, since the parser's own message follows "JSON parse failed: ".
    EXPECT_TRUE(outcome.error().starts_with(c.error)) << c.text << ": " << outcome.error();
  }
  EXPECT_EQ(stored(), before);
  // An empty set of servers is a successful import of nothing, wrapped or not.
  for (const char* empty : {R"({"mcpServers":{}})", "{}"}) {
    bj::value result = imported(empty);
    EXPECT_TRUE(result.at("imported").as_array().empty());
    EXPECT_TRUE(result.at("skippedDuplicates").as_array().empty());
  }
  EXPECT_EQ(stored(), before);
}

TEST_F(McpConfigTransferTest, ExportThenImportSkipsEveryNameAndRestoresIntoAnEmptyRegistry) {
  // The description and working directory are set here so that the end of the test can show that
  // the export drops them.
  ASSERT_TRUE(call("mcp_add_server",
                   R"({"server":{"name":"web","transport":"streamable-http","url":"http://h/mcp",)"
                   R"("env":{"T":"1"},"description":"d","workingDirectory":"/x"}})")
                  .ok);
  ASSERT_TRUE(call("mcp_add_server", R"({"server":{"name":"cli","command":"npx"}})").ok);
  auto exported = call("mcp_export_config");
  ASSERT_TRUE(exported.ok) << exported.error();
  // "cli" precedes "web" although it was added second, and its empty "args" is still written.
  EXPECT_EQ(exported.json,
            R"({"mcpServers":{"cli":{"args":[],"command":"npx"},"web":{"env":{"T":"1"},)"
            R"("transport":"streamable-http","url":"http://h/mcp"}}})");
  const std::vector<m::McpServer> before = stored();
  bj::value again = imported(exported.json);
  EXPECT_EQ(again.at("skippedDuplicates"), (bj::array{"cli", "web"}));
  EXPECT_EQ(stored(), before);

  std::filesystem::remove(m::mcp_servers_json_path());
  bj::value restored = imported(exported.json);
  ASSERT_EQ(restored.at("imported").as_array().size(), 2u);
  const std::vector<m::McpServer> now = stored();
  ASSERT_EQ(now.size(), 2u);
  // "web" was added first, so it is before[0], but the import adds in name order and puts it at
  // now[1]. Its id is newly made.
  EXPECT_NE(now[1].id, before[0].id);
  EXPECT_EQ(now[1].name, "web");
  EXPECT_EQ(now[1].description, "");
  EXPECT_FALSE(now[1].working_directory.has_value());
  // One timestamp is taken per import and shared by its servers.
  EXPECT_EQ(now[1].added_at, now[0].added_at);
}

TEST_F(McpConfigTransferTest, ReadOnlyRefusesTheImport) {
  std::filesystem::create_directories(storage::state_system_mode_path().parent_path());
  // The temporary stream closes at the end of this statement, so the mode file is complete before
  // the import reads it.
  std::ofstream(storage::state_system_mode_path()) << R"({"readOnly":true})";
  EXPECT_EQ(import(R"({"a":{"command":"c"}})").error(),
            "当前处于只读模式，已阻止写操作: mcp.import_config");
  EXPECT_FALSE(std::filesystem::exists(m::mcp_servers_json_path()));
  // Export only reads the registry, so read-only mode does not block it.
  EXPECT_TRUE(call("mcp_export_config").ok);
}

}  // namespace
}  // namespace nuvra::commands::mcp
