// The registry file and its records: defaults and refusals of the readers, the written form,
// the add and its checks, and concurrent writers that lose nothing.
#include "domain/mcp/mcp_registry.h"

#include <thread>

#include <gtest/gtest.h>

#include "domain/mcp/mcp_test_support.h"
#include "storage/read_only_guard.h"
#include "testing/files.h"
#include "testing/record_cases.h"

namespace nuvra::domain::mcp {
namespace {

namespace fs = std::filesystem;

using test_support::McpTest;

struct ReadCase {
  std::string text;
  std::string error_part;  // empty: reads
};

template <class T>
void expect_cases(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    auto read = from_json_text<T>(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << (read ? "" : read.error().text());
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().text().find(c.error_part), std::string::npos)
          << c.text << ": " << read.error().text();
    }
  }
}

TEST(McpRecords, ServerReadersTakeDefaultsAndRefuseWhatTheyMust) {
  expect_cases<McpServer>({
      {R"({"id":"a","name":"n","addedAt":"t"})", ""},
      {R"({"id":"a","name":"n","addedAt":"t","transport":"http"})",
       "unknown variant `http`, expected one of `stdio`, `sse`, `streamable-http`"},
      {R"({"id":"a","name":"n"})", "missing field `addedAt`"},
      {R"({"id":"a","name":"n","addedAt":"t","enabled":null})", "invalid type"},
      {R"({"id":"a","name":"n","addedAt":"t","description":null})", "invalid type"},
      {R"({"id":"a","name":"n","addedAt":"t","url":"x","url":"y"})", "duplicate field `url`"},
      {R"(["a","n","stdio",null,[],{},null,null,true,"","t",null])",
       "invalid length 12, expected struct McpServer with 13 elements"},
      {R"(["a","n","stdio",null,[],{},null,null,true,"","t",null,null])", ""},
  });
  auto server = from_json_text<McpServer>(
      R"({"id":"a","name":"n","addedAt":"t","headers":{"x":"y"},"env":{"A":"1","A":"2"}})");
  ASSERT_TRUE(server);
  EXPECT_EQ(server->transport, McpTransport::kStdio);
  EXPECT_TRUE(server->enabled);
  EXPECT_EQ(server->env.at("A"), "2");
  EXPECT_EQ(to_json_text(*server),
            R"({"id":"a","name":"n","transport":"stdio","command":null,"args":[],"env":{"A":"2"},)"
            R"("url":null,"workingDirectory":null,"enabled":true,"description":"","addedAt":"t",)"
            R"("lastTestedAt":null,"lastTestResult":null})");
}

TEST(McpRecords, TestResultLeavesCredentialOutWhenNone) {
  expect_cases<McpTestResult>({
      {R"({"success":true,"testedAt":"t"})", ""},
      {R"({"success":true})", "missing field `testedAt`"},
      {R"({"testedAt":"t"})", "missing field `success`"},
      {R"({"success":true,"testedAt":"t","resourcesCount":-1})", "invalid value"},
      {R"({"success":true,"testedAt":"t","resourcesCount":1.5})", "invalid type"},
      {R"({"success":true,"testedAt":"t","resourcesCount":18446744073709551615})", ""},
      {R"({"success":true,"testedAt":"t","latencyMs":-3})", "invalid value"},
      {R"([true,null,null,null,null,false,[],0,0,null,null,"t",null])", ""},
      {R"([true,null,null,null,null,false,[],0,0,null,null,"t"])", "invalid length 12"},
  });
  auto result = from_json_text<McpTestResult>(R"({"success":true,"testedAt":"t"})");
  ASSERT_TRUE(result);
  EXPECT_EQ(to_json_text(*result),
            R"({"success":true,"serverName":null,"serverVersion":null,"protocolVersion":null,)"
            R"("instructions":null,"instructionsTruncated":false,"tools":[],"resourcesCount":0,)"
            R"("promptsCount":0,"errorCode":null,"error":null,"testedAt":"t","latencyMs":null})");
  result->credential = "api_key";
  EXPECT_NE(to_json_text(*result).find(R"("latencyMs":null,"credential":"api_key"})"),
            std::string::npos);
  auto tool = from_json_text<McpToolInfo>(R"({"name":"t","title":"x"})");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->schema_completeness, "missing");
  EXPECT_TRUE(tool->input_schema.is_null());
  EXPECT_EQ(to_json_text(*tool).find("title"), std::string::npos);
}

TEST(McpRecords, RegistryDocumentAndListingRecords) {
  expect_cases<McpRegistry>({
      {R"({"version":1,"servers":[]})", ""},
      {R"({"servers":[]})", "missing field `version`"},
      {R"({"version":1})", "missing field `servers`"},
      {R"({"version":0,"servers":[],"later":true})", ""},
      {R"([1,[]])", ""},
  });
  auto registry = from_json_text<McpRegistry>(R"({"version":1,"servers":[]})");
  ASSERT_TRUE(registry);
  EXPECT_EQ(to_json_text(*registry), R"({"version":1,"servers":[],"oauthDescriptors":{}})");
  expect_cases<McpOAuthReviewedDescriptor>({
      {R"({"schemaVersion":1,"resourceUrl":"r","authorizationEndpoint":"a","tokenEndpoint":"t",)"
       R"("metadataDigest":"d"})",
       ""},
      {R"({"schemaVersion":1,"resourceUrl":"r","authorizationEndpoint":"a","tokenEndpoint":"t"})",
       "missing field `metadataDigest`"},
      // The positional form: ten elements; only the two lists may be left off, and a shorter
      // array names the count at its first required element missing.
      {R"([1,"r","a","t",null,null,["s"],["S256"],"d",null])", ""},
      {R"([1,"r","a","t",null,null])",
       "invalid length 8, expected struct McpOAuthReviewedDescriptor with 10 elements"},
      {R"([1,"r","a","t",null,null,[],[],"d"])",
       "invalid length 9, expected struct McpOAuthReviewedDescriptor with 10 elements"},
      {R"([1,"r","a","t"])",
       "invalid length 4, expected struct McpOAuthReviewedDescriptor with 10 elements"},
  });
  expect_cases<McpRegistryServer>({
      {R"({"id":"a","source":"github","displayName":"A","description":"","installOptions":[]})",
       ""},
      {R"({"id":"a","source":"github","displayName":"A","description":""})",
       "missing field `installOptions`"},
      {R"({"id":"a","source":"g","displayName":"A","description":"","stars":-1,"installOptions":[]})",
       "invalid value"},
  });
  expect_cases<McpRegistryInstallOption>({
      {R"({"kind":"package","transport":"stdio","requiresHeader":false})", ""},
      {R"({"kind":"package","transport":"stdio"})", "missing field `requiresHeader`"},
      {R"({"kind":"remote","transport":"http","requiresHeader":false})", "unknown variant"},
  });
  expect_cases<McpMarketServer>({{R"({"id":"a","name":"n","description":""})", ""}});
  auto market = from_json_text<McpMarketServer>(R"({"id":"a","name":"n","description":""})");
  EXPECT_TRUE(market->detail_available && market->installable && market->view_count == 0);
  expect_cases<McpRuntimeServer>({{R"({"id":"a","name":"n"})", "missing field `transport`"}});
  auto listing = from_json_text<McpRegistryServer>(
      R"({"id":"a","source":"github","displayName":"A","description":"","installOptions":[]})");
  EXPECT_EQ(
      to_json_text(*listing),
      R"({"id":"a","source":"github","displayName":"A","description":"","repositoryUrl":null,)"
      R"("avatarUrl":null,"stars":null,"topics":[],"installOptions":[],"needsLookup":false})");
}

// The market listing and its cached document: the two absent-key rules of the booleans, the
// array form with its left-off tail, and the bytes written back.
TEST(McpRecords, MarketListingAndCacheReadAndWriteBack) {
  const std::string minimal = R"({"id":"a","name":"n","description":"","author":"x"})";
  const std::string written =
      R"({"id":"a","name":"n","description":"","tags":[],"logoUrl":null,"modelscopeUrl":null,)"
      R"("viewCount":0,"category":null,"isHosted":null,"isVerified":null,)"
      R"("detailAvailable":true,"installable":true})";
  auto market = from_json_text<McpMarketServer>(minimal);
  ASSERT_TRUE(market);
  EXPECT_EQ(to_json_text(*market), written);
  EXPECT_EQ(to_json_text(*from_json_text<McpMarketServer>(written)), written);
  auto nulls = from_json_text<McpMarketServer>(
      R"({"id":"a","name":"n","description":"","isHosted":null,"logoUrl":null})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, *market);
  auto ten = from_json_text<McpMarketServer>(
      R"(["a","n","",["t"],null,"https://m/a",4294967295,null,false,true])");
  ASSERT_TRUE(ten) << ten.error().text();
  EXPECT_TRUE(ten->detail_available && ten->installable);
  EXPECT_EQ(ten->is_hosted, false);
  EXPECT_EQ(ten->view_count, 4294967295u);
  expect_cases<McpMarketServer>({
      {R"(["a","n",""])", "invalid length 4, expected struct McpMarketServer with 12 elements"},
      {R"(["a","n","",[],null,null,0,null,null,null,true,true,1])",
       "trailing characters"},
      {R"({"id":"a","name":"n","tags":[]})", "missing field `description`"},
      {R"({"id":"a","name":"n","description":"","tags":[],"tags":[]})", "duplicate field `tags`"},
      {R"({"id":"a","name":"n","description":"","tags":null})", "invalid type: null"},
      {R"({"id":"a","name":"n","description":"","detailAvailable":null})", "invalid type: null"},
      {R"({"id":"a","name":"n","description":"","viewCount":4294967296})", "invalid value"},
      {R"({"id":"a","name":"n","description":"","viewCount":-1})", "invalid value"},
      {R"({"id":"a","name":"n","description":"","viewCount":2.5})", "invalid type"},
      {R"({"id":null,"name":"n","description":""})", "invalid type: null"},
  });

  auto cache = from_json_text<McpMarketCache>(
      R"({"fetchedAt":"2025-01-02T03:04:05.123+00:00","servers":[],"note":1})");
  ASSERT_TRUE(cache);
  EXPECT_EQ(to_json_text(*cache), R"({"fetchedAt":"2025-01-02T03:04:05.123+00:00","servers":[]})");
  EXPECT_TRUE(from_json_text<McpMarketCache>(R"(["yesterday",[]])"));
  expect_cases<McpMarketCache>({
      {R"({"fetchedAt":"t","servers":[{"id":"a","description":""}]})", "missing field `name`"},
      {R"({"fetchedAt":"t"})", "missing field `servers`"},
      {R"({"servers":[]})", "missing field `fetchedAt`"},
      {R"(["t"])", "invalid length 1"},
      {R"({"fetchedAt":"t","fetchedAt":"u","servers":[]})", "duplicate field `fetchedAt`"},
  });
}

// The read-only projection of the registry document: what every absent key takes, what null
// means per key, and that a full document with keys it does not know stays readable.
TEST(McpRecords, ToolProjectionKeepsNameAndDescriptionOnly) {
  testing::expect_record_cases<McpToolProjection>({
      {R"({"name":"search","description":"Finds","inputSchema":{"type":"object"}})", ""},
      {R"({"name":""})", ""},
      {R"({"name":"t","description":null})", ""},
      {R"({"description":"d"})", "missing field `name`"},
      {R"({"name":7})", "invalid type: integer `7`, expected a string"},
      {R"({"name":"t","description":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"Name":"t"})", "missing field `name`"},
      {R"(["t",null])", ""},
      {R"(["t","d"])", ""},
      {R"(["t"])", "invalid length 1, expected struct McpToolProjection with 2 elements"},
      {R"(["t","d",1])", "invalid length 3, expected fewer elements in array",
       "trailing characters"},
      {R"("search")", "invalid type: string \"search\", expected struct McpToolProjection"},
  });
  const auto tool = from_json_text<McpToolProjection>(
      R"({"name":" t ","description":"A \u00e9","annotations":{"x":[1,{"y":null}]}})");
  ASSERT_TRUE(tool) << tool.error().text();
  EXPECT_EQ(*tool, (McpToolProjection{" t ", "A \xc3\xa9"}));
  EXPECT_TRUE(from_json_text<McpToolProjection>(R"({"name":"a","name":"b"})")
                  .error()
                  .text()
                  .starts_with("duplicate field `name`"));
  // A faulty tool fails the test result that holds it.
  EXPECT_TRUE(from_json_text<McpTestResultProjection>(R"({"tools":[{"name":"a"},{}]})")
                  .error()
                  .text()
                  .starts_with("missing field `name`"));
}

TEST(McpRecords, RegistryProjectionReadsTheSubsetItKnows) {
  auto empty = parse_mcp_registry_projection(" {} \n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->servers.empty() && empty->oauth_descriptors.empty());
  auto doc = parse_mcp_registry_projection(
      R"({"version":1,"servers":[{"id":"a"},)"
      R"({"id":"a","name":"P","url":null,"enabled":true,"lastTestedAt":null,)"
      R"("command":{"deep":[1,{"x":null}]},"lastTestResult":{"tools":[{"name":"t","extra":1}],)"
      R"("resourcesCount":4294967295,"errorCode":"e","serverName":"s"}}]})");
  ASSERT_TRUE(doc) << doc.error().text();
  ASSERT_EQ(doc->servers.size(), 2u);
  EXPECT_EQ(doc->servers[0], McpServerProjection{.id = "a"});
  const McpServerProjection& tested = doc->servers[1];
  EXPECT_TRUE(tested.enabled);
  EXPECT_FALSE(tested.url || tested.last_tested_at);
  ASSERT_TRUE(tested.last_test_result);
  EXPECT_EQ(tested.last_test_result->tools, (std::vector<McpToolProjection>{{"t", std::nullopt}}));
  EXPECT_EQ(tested.last_test_result->resources_count, 4294967295u);
  EXPECT_EQ(tested.last_test_result->prompts_count, 0u);
  EXPECT_EQ(tested.last_test_result->success, std::nullopt);
  auto nulls = parse_mcp_registry_projection(R"({"servers":[{"lastTestResult":null}]})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->servers[0].last_test_result);
  auto positional = parse_mcp_registry_projection(
      R"({"servers":[["a","n","d",null,false,null,[[],1,2,false]]]})");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->servers[0].last_test_result->success, false);

  const std::pair<const char*, const char*> refused[] = {
      {R"({"servers":[{"description":null}]})", "invalid type: null, expected a string"},
      {R"({"servers":[{"enabled":null}]})", "invalid type: null, expected a boolean"},
      {R"({"servers":[{"lastTestResult":{"tools":null}}]})", "invalid type: null"},
      {R"({"servers":[{"name":7}]})", "invalid type: integer `7`, expected a string"},
      {R"({"servers":[{"lastTestResult":{"resourcesCount":1.5}}]})", "invalid type"},
      {R"({"servers":[{"lastTestResult":{"promptsCount":-1}}]})", "invalid value"},
      {R"({"servers":[{"lastTestResult":{"tools":[{"description":"d"}]}}]})",
       "missing field `name`"},
      {R"({"servers":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
      {R"({"servers":[],"servers":[]})", "duplicate field `servers`"},
      {R"({"servers":[["a","n","d"]]})",
       "invalid length 3, expected struct McpServerProjection with 7 elements"},
      {R"({"servers":[{"lastTestResult":[[],1,2]}]})",
       "invalid length 3, expected struct McpTestResultProjection with 4 elements"},
      {R"({"oauthDescriptors":{"a":7}})", "invalid type"},
      {R"({} {})", "trailing characters"},
  };
  for (const auto& [text, part] : refused) {
    auto read = parse_mcp_registry_projection(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().text().find(part), std::string::npos) << text << ": "
                                                                  << read.error().text();
  }
}

class McpRegistryTest : public McpTest {};

TEST_F(McpRegistryTest, AbsentFileIsEmptyAndTheFirstAddCreatesIt) {
  auto empty = load_mcp_registry();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->version, 1u);
  EXPECT_TRUE(empty->servers.empty());
  EXPECT_FALSE(fs::exists(mcp_servers_json_path()));
  EXPECT_EQ(mcp_servers_json_path(), data_dir() / "state" / "mcp" / "servers.json");

  McpServerInput input;
  input.name = "local";
  input.command = "npx";
  auto added = add_mcp_server(input);
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_EQ(added->id.size(), 16u);
  EXPECT_EQ(added->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(added->enabled);
  EXPECT_TRUE(added->args.empty());
  const std::string text = nuvra::testing::read_file(mcp_servers_json_path());
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"servers\": [\n"));
  EXPECT_NE(text.back(), '\n');
}

TEST_F(McpRegistryTest, ReadFailuresNameTheirCause) {
  fs::create_directories(mcp_servers_json_path().parent_path());
  nuvra::testing::write_file(mcp_servers_json_path(), "");
  auto empty = load_mcp_registry();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text().starts_with("Failed to parse MCP registry: "))
      << empty.error().text();
  nuvra::testing::write_file(mcp_servers_json_path(),
                             R"({"version":1,"servers":[{"id":"a","name":"n"}]})");
  EXPECT_NE(load_mcp_registry().error().text().find("missing field `addedAt`"), std::string::npos);
  // Nothing refused is written over.
  McpServerInput input;
  input.name = "x";
  input.command = "c";
  EXPECT_FALSE(add_mcp_server(input));
  EXPECT_EQ(nuvra::testing::read_file(mcp_servers_json_path()),
            R"({"version":1,"servers":[{"id":"a","name":"n"}]})");
}

TEST_F(McpRegistryTest, ValidationAndNamesAsTheyAreGiven) {
  struct Case {
    McpTransport transport;
    std::optional<std::string> name, command, url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {McpTransport::kStdio, "  ", "npx", std::nullopt, "Server name cannot be empty"},
      {McpTransport::kStdio, "a", "   ", std::nullopt, "stdio transport requires a command"},
      {McpTransport::kStdio, "a", std::nullopt, std::nullopt, "stdio transport requires a command"},
      {McpTransport::kStreamableHttp, "a", "npx", std::nullopt,
       "SSE / Streamable HTTP transport requires a URL"},
      {McpTransport::kSse, "a", std::nullopt, " ",
       "SSE / Streamable HTTP transport requires a URL"},
  };
  for (const Case& c : cases) {
    McpServerInput input;
    input.name = *c.name;
    input.transport = c.transport;
    input.command = c.command;
    input.url = c.url;
    auto added = add_mcp_server(input);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text(), c.error);
  }
  McpServerInput input;
  input.name = "x";
  input.command = " npx ";
  ASSERT_TRUE(add_mcp_server(input));
  EXPECT_EQ(add_mcp_server(input).error().text(), "Name 'x' already exists");
  input.name = "X";
  ASSERT_TRUE(add_mcp_server(input));
  input.name = " x";
  ASSERT_TRUE(add_mcp_server(input));
  EXPECT_EQ(registry().servers[0].command, " npx ");  // stored untrimmed
}

TEST_F(McpRegistryTest, ReadOnlyModeRefusesTheAdd) {
  fs::create_directories(storage::state_system_mode_path().parent_path());
  nuvra::testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  McpServerInput input;
  input.name = "x";
  input.command = "c";
  auto added = add_mcp_server(input);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), "当前处于只读模式，已阻止写操作: mcp.add_server");
  EXPECT_FALSE(fs::exists(mcp_servers_json_path()));
}

TEST_F(McpRegistryTest, EightAddsAtOnceAreAllKept) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i] {
      McpServerInput input;
      input.name = "s" + std::to_string(i);
      input.command = "c";
      EXPECT_TRUE(add_mcp_server(input));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(registry().servers.size(), 8u);
}

}  // namespace
}  // namespace nuvra::domain::mcp
