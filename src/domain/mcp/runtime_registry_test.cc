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

// The defaults describe an enabled stdio server that has its command, so a test spells out only
// the part that makes its server special. A remote server passes nullopt as command and a URL
// instead.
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
  // The base class sets up first, since its temporary folder and environment helper are used here.
  // The gateway's state folder then points inside that temporary folder, which keeps the files of
  // these tests apart from a real gateway's.
  void SetUp() override {
    McpTest::SetUp();
    env_.set("OPENCLAW_STATE_DIR", (temp_path() / "openclaw").string());
  }
};

TEST_F(RuntimeRegistryTest, WrittenSkippedAndSorted) {
  McpRegistry registry;
  // Eleven servers go in: four are written, six are skipped, and "twin-off" appears in neither
  // list because it is disabled. Being disabled also keeps it out of the duplicate check, so
  // "twin" is written although both have id "6".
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
  // "files" and "Files" are different names, so both are written. They are equal in lower case,
  // and "Files" comes first although it was added second and has the higher id; its capital is the
  // smaller byte.
  EXPECT_EQ(written, (std::vector<std::string>{"Files", "files", "twin", "unique"}));
  std::vector<std::string> skips;
  for (const auto& s : skipped) skips.push_back(s.name + ":" + s.reason_code);
  // Every holder of a duplicated name or id is skipped; the first one is not kept. A blank command
  // or URL counts as missing, and the command "c" of "remote" does not make up for its blank URL.
  // The skips come out sorted by name, not in the order of the input.
  EXPECT_EQ(skips, (std::vector<std::string>{"dup:duplicate_name", "dup:duplicate_name",
                                             "id-a:duplicate_id", "id-b:duplicate_id",
                                             "remote:missing_url", "spaces:missing_command"}));
  EXPECT_EQ(runtime.kind, "openclaw-mcp-runtime-registry");
  EXPECT_EQ(runtime.generator, "tessaroly");
}

// Names beyond ASCII sort by their full lower-case form, byte by byte: "éa" before "Éz" (their
// upper-case bytes alone would put "Éz" first), and both after "zeta".
TEST_F(RuntimeRegistryTest, NamesSortByTheirUnicodeLowerCase) {
  McpRegistry registry;
  // The literal "\xC3\xA9" "a" is split because "a" is a hex digit and would otherwise be read as
  // part of the escape. "z" is not one, so "\x89z" needs no split.
  registry.servers = {server("1", "zeta"), server("2", "\xC3\x89z"), server("3", "\xC3\xA9" "a"),
                      server("4", "alpha")};
  auto [runtime, skipped] = build_mcp_runtime_registry(registry);
  EXPECT_TRUE(skipped.empty());
  std::vector<std::string> written;
  for (const auto& s : runtime.servers) written.push_back(s.name);
  EXPECT_EQ(written,
            (std::vector<std::string>{"alpha", "zeta", "\xC3\xA9" "a", "\xC3\x89z"}));
}

// The document read back: required keys, the transport's texts, defaults and the written form.
TEST(McpRuntimeRegistryRecord, ReadAndWriteBack) {
  // The input leaves out command, args and url, and the output writes them as null, [] and null.
  // "enabled" is accepted when read but has no place in the written form, and the env keys come
  // out sorted.
  auto doc = from_json_text<McpRuntimeRegistry>(
      R"({"kind":"k","version":1,"generator":"g","generatedAt":"t","servers":[)"
      R"({"id":"a","name":"A","transport":"sse","enabled":true,"env":{"B":"1","A":"2"}}]})");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(to_json_text(*doc),
            R"({"kind":"k","version":1,"generator":"g","generatedAt":"t","servers":[)"
            R"({"id":"a","name":"A","transport":"sse","command":null,"args":[],)"
            R"("env":{"A":"2","B":"1"},"url":null}]})");
  // Each text breaks one rule. 4294967296 is one more than the largest 32-bit unsigned value, so
  // it is refused and not wrapped to 0. The array cases show that a record given by position must
  // have its full number of elements: 6 of 7 for a server and 4 of 5 for the registry both fail.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"kind":"k","version":1,"generator":"g","servers":[]})", "missing field `generatedAt`"},
      {R"({"kind":"k","version":-1,"generator":"g","generatedAt":"t","servers":[]})",
       "invalid value"},
      {R"({"kind":"k","version":4294967296,"generator":"g","generatedAt":"t","servers":[]})",
       "invalid value"},
      {R"({"kind":"k","version":1.5,"generator":"g","generatedAt":"t","servers":[]})",
       "invalid type"},
      {R"({"kind":"k","version":1,"generator":"g","generatedAt":"t",)"
       R"("servers":[{"id":"a","name":"A","transport":"http"}]})",
       "unknown variant `http`, expected one of `stdio`, `sse`, `streamable-http`"},
      {R"({"kind":"k","version":1,"generator":"g","generatedAt":"t",)"
       R"("servers":[{"id":"a","name":"A"}]})",
       "missing field `transport`"},
      {R"({"kind":"k","version":1,"generator":"g","generatedAt":"t",)"
       R"("servers":[["a","A","stdio","c",[],{}]]})",
       "invalid length 6, expected struct McpRuntimeServer with 7 elements"},
      {R"(["k",1,"g","t"])", "invalid length 4, expected struct McpRuntimeRegistry with 5 elements"},
  };
  // Only a part of the message is compared, so text around it, such as a position, may vary.
  for (const auto& [text, part] : refused) {
    auto read = from_json_text<McpRuntimeRegistry>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().text().find(part), std::string::npos) << read.error().text();
  }
}

TEST_F(RuntimeRegistryTest, CommandWritesTheFileWholeAndTheStatusReadsIt) {
  const fs::path file = tool_launch::openclaw_mcp_registry_file();
  auto empty = mcp_get_runtime_registry_status();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->exists);
  EXPECT_EQ(empty->generated_count, 0u);
  // A refresh does not create the file: with none there, it leaves the folder as it was.
  refresh_openclaw_mcp_projection(McpRegistry{});
  EXPECT_FALSE(fs::exists(file));

  // "a" can be written; "b" is enabled but has neither command nor URL, which gives one generated
  // and one skipped server.
  put({server("a", "a"), server("b", "b", McpTransport::kSse, std::nullopt, std::nullopt)});
  auto generated = mcp_generate_runtime_registry();
  ASSERT_TRUE(generated) << generated.error().text();
  EXPECT_EQ(generated->generated_count, 1u);
  EXPECT_EQ(generated->skipped_count, 1u);
  EXPECT_EQ(generated->skipped[0].reason,
            "Remote MCP config is missing a valid url; runtime file was not written");
  const std::string text = nuvra::testing::read_file(file);
  // The comparison stops after the version, which is enough to fix the key order and the two-space
  // indent.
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

  // This text is valid JSON but lacks "generator". The status must then be an error, not an
  // existing file with zero servers.
  nuvra::testing::write_file(file, R"({"kind":"k","version":1,"generatedAt":"t","servers":[]})");
  auto broken = mcp_get_runtime_registry_status();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("Failed to parse MCP runtime file: "));
}

TEST_F(RuntimeRegistryTest, LegacyKeyIsRemovedAndOtherKeysKept) {
  const fs::path config = tool_launch::gateway_token_file();
  // "b" is disabled, so the count expected below is 1, not 2.
  put({server("a", "a"), server("b", "b", McpTransport::kStdio, "c", {}, false)});
  nuvra::testing::write_file(config, R"({"token":"t","mcpServers":{"x":{}},"a":1})");
  auto cleaned = mcp_sync_to_openclaw();
  ASSERT_TRUE(cleaned) << cleaned.error().text();
  EXPECT_EQ(cleaned->status, "cleaned_legacy");
  EXPECT_EQ(cleaned->enabled_count, 1u);
  // The file is written again as a whole: the remaining keys come out sorted and indented, so "a"
  // now stands before "token".
  EXPECT_EQ(nuvra::testing::read_file(config), "{\n  \"a\": 1,\n  \"token\": \"t\"\n}");
  // The first run removed the key, so the second finds nothing to clean and only reports the
  // check.
  EXPECT_EQ(mcp_sync_to_openclaw()->status, "checked_registry");
  nuvra::testing::write_file(config, "[1]");
  // A configuration whose root is not an object is refused, and the file keeps its exact text.
  EXPECT_EQ(mcp_sync_to_openclaw().error().text(), "Invalid config file format");
  EXPECT_EQ(nuvra::testing::read_file(config), "[1]");
}

}  // namespace
}  // namespace nuvra::domain::mcp
