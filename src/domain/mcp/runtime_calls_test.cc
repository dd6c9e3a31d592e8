// Runtime calls and their records: lookup by id or name, refusals, classification, the byte
// budget, and the server commands that close pooled sessions.
#include "domain/mcp/runtime_calls.h"

#include <gtest/gtest.h>

#include "domain/mcp/mcp_credentials.h"
#include "domain/mcp/mcp_test_support.h"
#include "domain/mcp/server_commands.h"

namespace nuvra::domain::mcp {
namespace {

using test_support::fake_stdio_server;
using test_support::McpTest;
namespace bj = boost::json;

// Checks the records with literal values first, then real calls against fake stdio servers. The
// first two tests need no registry: they pin the error codes, the budget limits and the serialized
// form. The other two store servers with put, run calls through the pool and use the pooled
// session pid to tell whether a session is open. Their steps build on each other, so the order
// within a test matters.
TEST(McpRuntimeRecords, ClassificationAndBudget) {
  struct Case {
    std::string text, code;
  };
  // The first row holds two markers and fixes their priority; the last differs from a known marker
  // only in case and must not match.
  for (const Case& c : std::vector<Case>{{"SSE ... timed out", "unsupported_runtime_transport"},
                                         {"MCP tool.call timed out (65s)", "timeout"},
                                         {"MCP server is disabled: x", "disabled"},
                                         {"MCP server not found: x", "not_found"},
                                         {"plugin_not_admitted", "mcp_runtime_error"},
                                         {"Not Found", "mcp_runtime_error"}}) {
    EXPECT_EQ(mcp_runtime_error_code(c.text), c.code) << c.text;
  }
  // Covers the three ways to a budget: absent takes the default, 10 is raised to the minimum and
  // 10,000,000 is lowered to the maximum.
  EXPECT_EQ(mcp_result_budget(std::nullopt), 16384u);
  EXPECT_EQ(mcp_result_budget(10), 1024u);
  EXPECT_EQ(mcp_result_budget(10'000'000), 131072u);
  const McpRuntimeCallResult failed = classify_mcp_runtime_error(
      "s", "tool.call", std::string("t"), std::nullopt, "MCP server not found: s", "when");
  // Compares the full text, so a renamed or reordered field fails here. The record's fields follow
  // their declared order, while the keys inside evidence are expected sorted, not in the order
  // they were inserted.
  EXPECT_EQ(to_json_text(failed),
            R"({"serverId":"s","action":"tool.call","toolName":"t","resourceUri":null,)"
            R"("success":false,"resultJson":null,"imagePaths":[],)"
            R"("resultSummary":"MCP tool.call failed: MCP server not found: s","truncated":false,)"
            R"("errorCode":"not_found","error":"MCP server not found: s","evidence":)"
            R"({"action":"tool.call","adapter":"nuvra.mcp.runtime","errorCode":"not_found",)"
            R"("resourceUri":null,"serverId":"s","toolName":"t"},"executedAt":"when"})");
}

TEST(McpRuntimeRecords, ExactlyTheBudgetIsKept) {
  // {"x":"..."} is 8 bytes around the text.
  auto sized = [](std::size_t bytes) {
    // Needs bytes to be at least 8, or the unsigned subtraction wraps. For 16384 it makes 16,376
    // letters.
    return bj::value(bj::object{{"x", std::string(bytes - 8, 'a')}});
  };
  const McpRuntimeCallResult kept = project_mcp_runtime_result(
      "s", "tool.call", std::nullopt, std::nullopt, sized(16384), std::nullopt, "w");
  EXPECT_FALSE(kept.truncated);
  EXPECT_FALSE(kept.result_json.is_null());
  // One byte more than the kept case, which pins the comparison as strictly greater.
  const McpRuntimeCallResult cut = project_mcp_runtime_result(
      "s", "tool.call", std::nullopt, std::nullopt, sized(16385), std::nullopt, "w");
  EXPECT_TRUE(cut.truncated);
  EXPECT_TRUE(cut.result_json.is_null());
  EXPECT_EQ(cut.result_summary,
            "MCP tool.call completed; result exceeded 16384 bytes and was redacted.");
  // The size is still reported although the result is gone.
  EXPECT_EQ(cut.evidence.at("resultBytes"), bj::value(16385u));
  // 2,000 bytes would fit the default budget. The requested 10 becomes 1,024, and the summary must
  // name that effective budget, not the 10.
  const McpRuntimeCallResult small_budget = project_mcp_runtime_result(
      "s", "tool.call", std::nullopt, std::nullopt, sized(2000), 10, "w");
  EXPECT_EQ(small_budget.result_summary,
            "MCP tool.call completed; result exceeded 1024 bytes and was redacted.");
}

class McpRuntimeCallsTest : public McpTest {};

// Walks one registry through a call by name, the refusals, the reads and an oversized result. Run
// failures are checked on the record, missing input on the Result's own error.
TEST_F(McpRuntimeCallsTest, CallsReadsAndRefusals) {
  McpServer first = fake_stdio_server("a1");
  first.name = "shared";
  // Its id equals the first server's name, so the reference "shared" fits both and only registry
  // order decides.
  McpServer second = fake_stdio_server("shared");
  second.name = "second";
  McpServer disabled = fake_stdio_server("off");
  disabled.enabled = false;
  McpServer plugin = fake_stdio_server("plugin:p:cap");
  put({first, second, disabled, plugin});

  // A name of one server and the id of a later one: the first in registry order.
  auto by_name = mcp_runtime_tool_call_command({"  shared ", "pid", std::nullopt, std::nullopt});
  ASSERT_TRUE(by_name);
  ASSERT_TRUE(by_name->success) << by_name->error.value_or("");
  // The answering process names itself a1, proving which server ran, while the record repeats the
  // trimmed reference the caller gave.
  EXPECT_EQ(by_name->result_json.at("serverId"), bj::value("a1"));
  EXPECT_EQ(by_name->server_id, "shared");

  auto missing = mcp_runtime_tool_call_command({"nope", "echo", std::nullopt, std::nullopt});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error_code, std::optional<std::string>("not_found"));
  auto off = mcp_runtime_tool_call_command({"off", "echo", std::nullopt, std::nullopt});
  // Looked up by the id "off", yet the message carries the server's name.
  EXPECT_EQ(off->error, std::optional<std::string>("MCP server is disabled: fake-off"));
  EXPECT_EQ(off->error_code, std::optional<std::string>("disabled"));
  auto owned = mcp_runtime_tool_call_command({"plugin:p:cap", "echo", std::nullopt, std::nullopt});
  EXPECT_EQ(owned->error, std::optional<std::string>("plugin_not_admitted"));
  // The refusal text contains none of the markers the classifier looks for, hence the general
  // code.
  EXPECT_EQ(owned->error_code, std::optional<std::string>("mcp_runtime_error"));
  EXPECT_EQ(mcp_runtime_tool_call_command({"a1", "  ", std::nullopt, std::nullopt}).error().text(),
            "MCP runtime tool call requires serverId and toolName");
  // Skips the command and its own check, so the blank name reaches the check inside the run
  // function.
  EXPECT_EQ(run_mcp_runtime_tool_call("a1", "  ", std::nullopt).error().text(),
            "MCP tool.call is missing toolName");
  // The refusal came before the pool was used, so no session was started for this server.
  EXPECT_FALSE(pooled_mcp_session_pid("off"));

  auto read = mcp_runtime_resource_read_command({"a1", std::string("   "), std::nullopt});
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->success);
  // The three spaces were dropped: the record has no URI, and the fake server answers with a
  // listing instead of a single resource.
  EXPECT_EQ(read->resource_uri, std::nullopt);
  EXPECT_EQ(read->result_json.at("action"), bj::value("resource.list"));
  EXPECT_EQ(mcp_runtime_resource_read_command({" ", std::nullopt, std::nullopt}).error().text(),
            "MCP runtime resource read requires serverId");
  // The resource read applies no plugin check.
  auto plugin_read =
      mcp_runtime_resource_read_command({"plugin:p:cap", std::nullopt, std::nullopt});
  EXPECT_TRUE(plugin_read->success) << plugin_read->error.value_or("");

  // The requested 1,000,000 is lowered to 131,072, and the answer must be larger than that to be
  // dropped. The call still counts as a success.
  auto big = mcp_runtime_tool_call_command(
      {"a1", "big", bj::value(bj::object{{"size", 200000}}), std::uint64_t{1'000'000}});
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->success);
  EXPECT_TRUE(big->truncated);
  EXPECT_EQ(big->result_summary,
            "MCP tool.call completed; result exceeded 131072 bytes and was redacted.");
}

// Follows two open sessions through enabling, disabling, updating and removing, checking after
// each change whether the session is still pooled.
TEST_F(McpRuntimeCallsTest, ServerCommandsCloseWhatTheyChange) {
  put({fake_stdio_server("a"), fake_stdio_server("b")});
  ASSERT_TRUE(run_mcp_runtime_tool_call("a", "echo", std::nullopt));
  ASSERT_TRUE(run_mcp_runtime_tool_call("b", "echo", std::nullopt));
  // Both sessions must be open first, or the later checks that they closed would pass without
  // proving anything.
  ASSERT_TRUE(pooled_mcp_session_pid("a") && pooled_mcp_session_pid("b"));

  ASSERT_TRUE(set_mcp_server_enabled("a", true));
  EXPECT_TRUE(pooled_mcp_session_pid("a"));  // enabling closes nothing
  ASSERT_TRUE(set_mcp_server_enabled("a", false));
  EXPECT_FALSE(pooled_mcp_session_pid("a"));
  // The lookup refuses the call, so it does not reopen the session just closed.
  EXPECT_EQ(run_mcp_runtime_tool_call("a", "echo", std::nullopt).error().text(),
            "MCP server is disabled: fake-a");

  McpServerInput input;
  input.name = "fake-a";
  input.command = "x";
  // Names must be unique across servers: b may not take a's name, even though a is disabled by
  // now.
  EXPECT_EQ(update_mcp_server("b", input).error().text(), "Name 'fake-a' already exists");
  // Keeping its own name is not a conflict for b.
  input.name = "fake-b";
  input.command = test_support::test_node();
  input.args = {test_support::fake_server_script()};
  input.description = "only the description";
  auto updated = update_mcp_server("b", input);
  ASSERT_TRUE(updated);
  // Even an update aimed at the description closes the session.
  EXPECT_FALSE(pooled_mcp_session_pid("b"));
  EXPECT_FALSE(updated->last_test_result.has_value());

  // Opens a new session for b, so that the removal has one to close.
  ASSERT_TRUE(run_mcp_runtime_tool_call("b", "echo", std::nullopt));
  ASSERT_TRUE(remove_mcp_server("b"));
  EXPECT_FALSE(pooled_mcp_session_pid("b"));
  const std::string before = nuvra::testing::read_file(mcp_servers_json_path());
  EXPECT_EQ(remove_mcp_server("b").error().text(), "MCP server not found: b");
  // A failed removal must leave the stored file exactly as it was.
  EXPECT_EQ(nuvra::testing::read_file(mcp_servers_json_path()), before);
  EXPECT_EQ(set_mcp_server_enabled("b", true).error().text(), "MCP server not found: b");
  auto listed = list_mcp_servers();
  ASSERT_TRUE(listed);
  // The one left is a, which shows that disabled servers are still listed.
  EXPECT_EQ(listed->size(), 1u);
}

}  // namespace
}  // namespace nuvra::domain::mcp
