// The MCP commands through the real table and handler frame: the exact texts of the case file,
// then the runtime commands against the scripted stdio server.
#include "commands/mcp/mcp_commands.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/mcp/stdio_pool.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"

namespace nuvra::commands::mcp {
namespace {

namespace bj = boost::json;

// The fixture wraps CommandTest's call() so that a test can work with parsed answers and a freshly
// registered fake server.
class McpCommandsTest : public nuvra::testing::CommandTest {
 protected:
  // Sessions are pooled outside the fixture object, so they are closed here; otherwise a server
  // started by one test could still be running in the next.
  void TearDown() override { domain::mcp::close_all_pooled_mcp_sessions(); }
  // Uses EXPECT, not ASSERT, because ASSERT macros need a function returning void. After a failed
  // parse the caller gets a JSON null, on which a later at() throws.
  bj::value ok(std::string command, std::string args) {
    auto outcome = call(command, args);
    EXPECT_TRUE(outcome.ok) << command << ": " << outcome.error();
    auto parsed = json::parse(outcome.json);
    return parsed ? *parsed : bj::value(nullptr);
  }
  // The record is sent without an id; the answer supplies the one that later calls must pass as
  // serverId.
  std::string add_fake(std::string name) {
    bj::object server{
        {"name", name}, {"command", NUVRA_TOOLS_NODE}, {"args", bj::array{NUVRA_MCP_FAKE_SERVER}}};
    const bj::value added = ok("mcp_add_server", bj::serialize(bj::object{{"server", server}}));
    return std::string(added.at("id").as_string());
  }
};

TEST_F(McpCommandsTest, ExactTexts) { run_cases(NUVRA_MCP_TESTDATA "/mcp.cases"); }

// The steps share one server and depend on order: it is added first and removed last, since the
// lookups between need its id.
TEST_F(McpCommandsTest, AddTestCatalogCallAndRead) {
  const std::string id = add_fake("fake");
  const bj::value tested = ok("mcp_test_server", bj::serialize(bj::object{{"serverId", id}}));
  EXPECT_EQ(tested.at("success"), bj::value(true));
  EXPECT_EQ(tested.as_object().contains("credential"), false);

  const bj::value catalog = ok("mcp_runtime_tool_catalog_disabled", "{}");
  EXPECT_EQ(catalog.at("projectedToolCount"), bj::value(7u));
  const bj::value queried = ok("mcp_runtime_tool_catalog_disabled",
                               R"({"input":{"query":"echoes text","maxTools":100}})");
  EXPECT_EQ(queried.at("tools").at(0).at("toolName"), bj::value("echo"));

  // The id is sent with a blank on both sides, and the answer must name it without them.
  const bj::value called = ok(
      "mcp_runtime_tool_call",
      bj::serialize(bj::object{{"input", bj::object{{"serverId", " " + id + " "},
                                                    {"toolName", "echo"},
                                                    {"arguments", bj::object{{"text", "yo"}}}}}}));
  EXPECT_EQ(called.at("success"), bj::value(true));
  EXPECT_EQ(called.at("serverId"), bj::value(id));
  EXPECT_EQ(called.at("resultJson").at("result").at("content").at(0).at("text"), bj::value("yo"));
  EXPECT_EQ(called.at("evidence").at("adapter"), bj::value("nuvra.mcp.runtime"));

  // An unknown server is not a command failure: ok() still expects success from the call, and the
  // error sits inside the answer.
  const bj::value failed =
      ok("mcp_runtime_tool_call", R"({"input":{"serverId":"nope","toolName":"t"}})");
  EXPECT_EQ(failed.at("success"), bj::value(false));
  EXPECT_EQ(failed.at("errorCode"), bj::value("not_found"));
  EXPECT_EQ(failed.at("resultSummary"),
            bj::value("MCP tool.call failed: MCP server not found: nope"));

  const bj::value read =
      ok("mcp_runtime_resource_read",
         bj::serialize(
             bj::object{{"input", bj::object{{"serverId", id}, {"resourceUri", "mem://a"}}}}));
  EXPECT_EQ(read.at("resultJson").at("plainText"), bj::value("a\nb"));
  const bj::value projection = ok("mcp_workflow_capability_projection_list_disabled", "{}");
  EXPECT_EQ(projection.at("readyCount"), bj::value(7u));  // every tool has a full schema
  EXPECT_EQ(ok("mcp_remove_server", bj::serialize(bj::object{{"serverId", id}})), bj::value("ok"));
  // Removing the server must also end its pooled session, so no process id may remain for it.
  EXPECT_FALSE(domain::mcp::pooled_mcp_session_pid(id));
}

}  // namespace
}  // namespace nuvra::commands::mcp
