// The reference MCP server of the MCP project (server-everything, installed by scripts/setup)
// as a real third-party stdio peer: test, admission, tool calls with text, structured content
// and an image, resource reads, and one process for all of it.
#include <gtest/gtest.h>

#include "domain/mcp/admission.h"
#include "domain/mcp/mcp_test_support.h"
#include "domain/mcp/runtime_calls.h"
#include "domain/mcp/server_test_run.h"

namespace nuvra::domain::mcp {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Registers one real server, started through Node.js, and drives it through the same calls the
// application uses. The steps depend on their order: the connection test must come first, because
// admission refuses an untested server and reads the tools from the stored result. The later tool
// calls and resource reads go through a pooled session, whose process id is noted after the first
// call and compared at the end.
class EverythingServerTest : public test_support::McpTest {
 protected:
  void SetUp() override {
    McpTest::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a machine without the
    // installed server gets this hint instead of a chain of later errors.
    ASSERT_TRUE(fs::exists(NUVRA_MCP_EVERYTHING)) << "run scripts/setup";
    McpServer server;
    server.id = "everything";
    server.name = "Everything";
    server.command = test_support::test_node();
    server.args = {NUVRA_MCP_EVERYTHING, "stdio"};
    server.added_at = "2026-01-01T00:00:00+00:00";
    put({server});
  }
};

TEST_F(EverythingServerTest, TestCallsAndReads) {
  auto tested = mcp_test_server("everything");
  // Two levels can fail: the command itself, and the connection test it reports on. Each is
  // checked with its own error text.
  ASSERT_TRUE(tested) << tested.error().text();
  ASSERT_TRUE(tested->success) << tested->error.value_or("");
  EXPECT_TRUE(tested->server_name.has_value());
  // Lower bounds, so the test does not depend on the exact number of tools the server offers.
  EXPECT_GT(tested->tools.size(), 5u);
  EXPECT_GT(tested->resources_count, 0u);

  McpRuntimeToolCatalogInput input;
  input.query = "echo";
  auto catalog = admit_mcp_tools_for_turn(input);
  ASSERT_TRUE(catalog);
  ASSERT_FALSE(catalog->tools.empty());
  EXPECT_EQ(catalog->tools[0].tool_name, "echo");
  // This category needs a complete schema and read-only, non-destructive, closed-world hints, so
  // it also shows that the server's hints reach admission.
  EXPECT_EQ(catalog->tools[0].permission_category, "mcp_resource_read");

  auto echo = mcp_runtime_tool_call_command(
      {"everything", "echo", bj::value(bj::object{{"message", "hello there"}}), std::nullopt});
  ASSERT_TRUE(echo);
  ASSERT_TRUE(echo->success) << echo->error.value_or("");
  // Searches the whole written result, so the place of the text within it does not matter.
  EXPECT_NE(json::write(echo->result_json).find("hello there"), std::string::npos);
  // Read after the first call, when a pooled session must exist.
  const auto pid = pooled_mcp_session_pid("everything");
  ASSERT_TRUE(pid);

  auto sum = mcp_runtime_tool_call_command(
      {"everything", "get-sum", bj::value(bj::object{{"a", 2}, {"b", 3}}), std::nullopt});
  ASSERT_TRUE(sum);
  ASSERT_TRUE(sum->success) << sum->error.value_or("");
  EXPECT_NE(json::write(sum->result_json).find('5'), std::string::npos);

  // Its tiny image goes through the image checks: saved or replaced by the reason, never
  // handed on as Base64.
  auto image =
      mcp_runtime_tool_call_command({"everything", "get-tiny-image", std::nullopt, std::nullopt});
  ASSERT_TRUE(image);
  ASSERT_TRUE(image->success) << image->error.value_or("");
  const std::string text = json::write(image->result_json);
  // An image block carries its Base64 in a "data" member, so that key must be gone from the
  // result.
  EXPECT_EQ(text.find("\"data\""), std::string::npos) << text.substr(0, 300);
  EXPECT_TRUE(text.find("MCP image saved at") != std::string::npos ||
              text.find("Image not available: ") != std::string::npos)
      << text.substr(0, 300);

  // Without a URI the command lists the resources; with one, as below, it reads that resource.
  auto listed = mcp_runtime_resource_read_command({"everything", std::nullopt, std::nullopt});
  // The error is read only if the command returned a value, since the message is also built when
  // it did not.
  ASSERT_TRUE(listed && listed->success) << (listed ? listed->error.value_or("") : "");
  const bj::value& first = listed->result_json.at("resources").at(0);
  auto read = mcp_runtime_resource_read_command(
      {"everything", std::string(first.at("uri").as_string()), std::nullopt});
  ASSERT_TRUE(read && read->success) << (read ? read->error.value_or("") : "");
  EXPECT_FALSE(read->result_json.at("plainText").as_string().empty());

  auto unknown =
      mcp_runtime_tool_call_command({"everything", "no-such-tool", std::nullopt, std::nullopt});
  ASSERT_TRUE(unknown);
  // A server may answer an unknown tool with a JSON-RPC error or with a normal result marked
  // isError, so both forms are accepted.
  EXPECT_TRUE(!unknown->success ||
              unknown->result_json.at("result").at("isError") == bj::value(true));
  // One process served every call.
  EXPECT_EQ(pooled_mcp_session_pid("everything"), pid);
}

}  // namespace
}  // namespace nuvra::domain::mcp
