// The gateway's runtime registry: which enabled servers are written and which skipped with what
// code, the order, the status of the file, and the legacy "mcpServers" clean-up.
#include "domain/mcp/runtime_registry.h"

#include <gtest/gtest.h>

#include "domain/mcp/mcp_registry.h"
#include "domain/mcp/mcp_test_support.h"
#include "testing/files.h"
#include "tool_launch/openclaw.h"
#include "utils/json_reader.h"

namespace nuvra::domain::mcp {
namespace {

namespace fs = std::filesystem;
using test_support::McpTest;

McpServer server(std::string id, std::string name, McpTransport transport = McpTransport::kStdio,
                 std::optional<std::string> command = "c", std::optional<std::string> url = {},
                 bool enabled = true) {
  McpServer s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.transport = transport;
  s.command = std::move(command);
  s.url = std::move(url);
  s.enabled = enabled;
  return s;
}

class RuntimeRegistryTest : public McpTest {
 protected:
  void SetUp() override {
    McpTest::SetUp();
    env_.set("OPENCLAW_STATE_DIR", (temp_path() / "openclaw").string());
  }
};

TEST_F(RuntimeRegistryTest, WrittenSkippedAndSorted) {
  McpRegistry registry;
  registry.servers = {
      server("1", "files"),
      server("2", "Files"),
      server("3", "dup"),
      server("4", "dup"),
      server("5", "unique", McpTransport::kSse, std::nullopt, "http://x"),
      server("6", "twin"),
      server("6", "twin-off", McpTransport::kStdio, "c", {}, false),
      server("7", "spaces", McpTransport::kStdio, "   "),
      server("8", "remote", McpTransport::kStreamableHttp, "c", " "),
      server("9", "id-a"),
      server("9", "id-b"),
  };
  auto [runtime, skipped] = build_mcp_runtime_registry(registry);
  std::vector<std::string> written;
  for (const auto& s : runtime.servers) written.push_back(s.name);
  EXPECT_EQ(written, (std::vector<std::string>{"Files", "files", "twin", "unique"}));
  std::vector<std::string> skips;
  for (const auto& s : skipped) skips.push_back(s.name + ":" + s.reason_code);
  EXPECT_EQ(skips, (std::vector<std::string>{"dup:duplicate_name", "dup:duplicate_name",
                                             "id-a:duplicate_id", "id-b:duplicate_id",
                                             "remote:missing_url", "spaces:missing_command"}));
  EXPECT_EQ(runtime.kind, "openclaw-mcp-runtime-registry");
  EXPECT_EQ(runtime.generator, "tessaroly");
}

TEST_F(RuntimeRegistryTest, CommandWritesTheFileWholeAndTheStatusReadsIt) {
  const fs::path file = tool_launch::openclaw_mcp_registry_file();
  auto empty = mcp_get_runtime_registry_status();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->exists);
  EXPECT_EQ(empty->generated_count, 0u);
  refresh_openclaw_mcp_projection(McpRegistry{});
  EXPECT_FALSE(fs::exists(file));

  put({server("a", "a"), server("b", "b", McpTransport::kSse, std::nullopt, std::nullopt)});
  auto generated = mcp_generate_runtime_registry();
  ASSERT_TRUE(generated) << generated.error().text();
  EXPECT_EQ(generated->generated_count, 1u);
  EXPECT_EQ(generated->skipped_count, 1u);
  EXPECT_EQ(generated->skipped[0].reason,
            "Remote MCP config is missing a valid url; runtime file was not written");
  const std::string text = nuvra::testing::read_file(file);
  EXPECT_TRUE(
      text.starts_with("{\n  \"kind\": \"openclaw-mcp-runtime-registry\",\n  \"version\": 1,"))
      << text;
  // Nothing is left beside the file: it was renamed into place.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
  auto status = mcp_get_runtime_registry_status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exists);
  EXPECT_EQ(status->generated_count, 1u);

  nuvra::testing::write_file(file, R"({"kind":"k","version":1,"generatedAt":"t","servers":[]})");
  auto broken = mcp_get_runtime_registry_status();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("Failed to parse MCP runtime file: "));
}

TEST_F(RuntimeRegistryTest, LegacyKeyIsRemovedAndOtherKeysKept) {
  const fs::path config = tool_launch::gateway_token_file();
  put({server("a", "a"), server("b", "b", McpTransport::kStdio, "c", {}, false)});
  nuvra::testing::write_file(config, R"({"token":"t","mcpServers":{"x":{}},"a":1})");
  auto cleaned = mcp_sync_to_openclaw();
  ASSERT_TRUE(cleaned) << cleaned.error().text();
  EXPECT_EQ(cleaned->status, "cleaned_legacy");
  EXPECT_EQ(cleaned->enabled_count, 1u);
  EXPECT_EQ(nuvra::testing::read_file(config), "{\n  \"a\": 1,\n  \"token\": \"t\"\n}");
  EXPECT_EQ(mcp_sync_to_openclaw()->status, "checked_registry");
  nuvra::testing::write_file(config, "[1]");
  EXPECT_EQ(mcp_sync_to_openclaw().error().text(), "Invalid config file format");
  EXPECT_EQ(nuvra::testing::read_file(config), "[1]");
}

}  // namespace
}  // namespace nuvra::domain::mcp
