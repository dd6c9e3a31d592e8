// Granted operation tool descriptors: database texts and schemas, write names, tool names.
#include "domain/connectors/catalog/granted_tools.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/connectors/catalog/notion_settings.h"
#include "utils/hash.h"
#include "utils/json_writer.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

// Checks granted_operation_tool_descriptor and the name helpers beside it against connectors built
// in memory. A test fills a ConnectorDefinition with actions from this helper, which uses one name
// as both id and capability id, pairs it with a ConnectionInstance, and compares the descriptor or
// the refusal text for one operation. The connection's connector_id and metadata_json steer which
// texts and schemas come back. The foreign-host tests start from ForeignHostFixture, whose record
// and connection agree until a test changes them.
ConnectorActionDescriptor action(std::string name, bool route = true) {
  ConnectorActionDescriptor a;
  a.id = name;
  a.capability_id = name;
  a.title = "Title of " + name;
  a.route_candidate = route;
  return a;
}

TEST(GrantedToolsTest, DatabaseToolsCarryEngineTextsAndTheNote) {
  ConnectorDefinition record;
  record.capabilities = {action("database.schema"), action("database.query"),
                         action("database.export", false)};
  records::ConnectionInstance connection;
  connection.connector_id = "database";
  connection.display_name = "erp";
  // The note is 700 characters long and the ending expected below holds 600, so the test fails if
  // the note is passed on uncut.
  connection.metadata_json =
      bj::object{{"databaseEngine", "mariadb"}, {"databaseConnectionNote", std::string(700, 'n')}};
  auto query = granted_operation_tool_descriptor(record, connection, "database.query");
  ASSERT_TRUE(query) << query.error().text();
  EXPECT_EQ(query->access, "read");
  EXPECT_EQ(query->approval, "none");
  EXPECT_TRUE(query->description->starts_with(
      "Run one read-only SQL query on the MariaDB database \"erp\" and get the rows back."));
  EXPECT_TRUE(query->description->ends_with(" The user's note about this database: " +
                                            std::string(600, 'n')));
  // The bytes E2 80 A6 are the UTF-8 ellipsis, and the question mark is the placeholder style
  // expected for MariaDB.
  EXPECT_EQ(query->input_schema.at("properties").at("sql").at("description"),
            "One read-only MariaDB query: SELECT, WITH \xE2\x80\xA6 SELECT, VALUES or EXPLAIN. Put "
            "values in parameters (?), never into the SQL text.");
  EXPECT_EQ(json::write(query->input_schema.at("required")), R"(["sql"])");

  // Metadata that is a JSON string has neither engine nor note to read, so the engine falls back
  // to PostgreSQL and the description ends with its own last sentence.
  connection.metadata_json = "not an object";
  auto schema = granted_operation_tool_descriptor(record, connection, "database.schema");
  ASSERT_TRUE(schema);
  EXPECT_TRUE(
      schema->description->starts_with("List the tables assistants may read in the "
                                       "PostgreSQL database \"erp\""));
  EXPECT_TRUE(schema->description->ends_with("Call this before writing a query."));
  EXPECT_EQ(schema->input_schema.at("additionalProperties"), false);

  // Two causes share one refusal: database.insert is not among the capabilities, while
  // database.export is there with route_candidate false.
  for (const char* missing : {"database.insert", "database.export"}) {
    EXPECT_EQ(granted_operation_tool_descriptor(record, connection, missing).error().text(),
              "The granted operation does not expose a Nuvra execution route.");
  }
}

TEST(GrantedToolsTest, OtherConnectorsGetTheGenericDescriptor) {
  ConnectorDefinition record;
  // The capitals matter: the operation is granted in this spelling, yet ".send" must still be
  // found for it to count as a write.
  record.capabilities = {action("Gmail.Message.SEND")};
  records::ConnectionInstance connection;
  connection.connector_id = "gmail";
  auto tool = granted_operation_tool_descriptor(record, connection, "Gmail.Message.SEND");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->access, "write");
  EXPECT_EQ(tool->approval, "required");
  EXPECT_FALSE(tool->description);
  EXPECT_EQ(json::write(tool->input_schema),
            R"({"additionalProperties":true,"properties":{},"required":[],"type":"object"})");
}

TEST(GrantedToolsTest, WriteNamesAndExecutableNames) {
  // The fragment need not be a whole name part: ".send" is found inside ".sender", so this listing
  // is classed as a write.
  EXPECT_TRUE(is_write_operation_name("message.sender.list"));
  EXPECT_TRUE(is_write_operation_name("calendar.event.create"));
  EXPECT_FALSE(is_write_operation_name("database.query"));
  EXPECT_FALSE(is_write_operation_name("database.schema"));
  // The list is unsorted, repeats b.read and holds one action without a route, so it covers
  // sorting, deduplication and the route filter together.
  const std::vector<ConnectorActionDescriptor> actions = {
      action("b.read"), action("a.read"), action("b.read"), action("c.read", false)};
  EXPECT_EQ(executable_action_names(actions), (std::vector<std::string>{"a.read", "b.read"}));
  EXPECT_EQ(executable_action_names(actions, "b.read"), (std::vector<std::string>{"b.read"}));
  // Asking by name does not override the route flag: c.read exists but stays out.
  EXPECT_TRUE(executable_action_names(actions, "c.read").empty());
}

TEST(GrantedToolsTest, NotionOperationsGetTheWorkspaceToolSchemas) {
  ConnectorDefinition record;
  record.capabilities = {action("document.read"), action("workspace.list")};
  records::ConnectionInstance connection;
  connection.connector_id = "notion";
  auto read = granted_operation_tool_descriptor(record, connection, "document.read");
  ASSERT_TRUE(read);
  // The expected texts come from the spec function, so rewording a Notion tool needs no change
  // here.
  const auto spec = notion_workspace_tool_spec("document.read");
  ASSERT_TRUE(spec);
  EXPECT_EQ(read->description, spec->description);
  EXPECT_EQ(read->input_schema, spec->input_schema);
  // An operation without a workspace tool keeps the generic schema.
  auto other = granted_operation_tool_descriptor(record, connection, "workspace.list");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->description);
  EXPECT_EQ(other->input_schema.at("additionalProperties"), true);
}

namespace ca = connection_actions;

std::string digest_of(std::string_view text) { return "sha256:" + sha256_hex_of_bytes(text); }

// A reviewed two-tool catalog of the pinned host, as the review stores it in the record.
struct ForeignHostFixture {
  ForeignHostFixture() {
    using namespace std::string_literals;
    // The last identity digest covers names joined by NUL bytes, and the s suffix keeps the full
    // length. As a plain C string the text would end after "initialize" and give another digest.
    ca::ForeignHostCatalogBuildInput in{
        .identity = {std::string(ca::kReviewedCodexVersion), "sha256:" + std::string(64, '0'),
                     digest_of("codex-app-server-jsonrpc-v1"),
                     digest_of("initialize\0initialized\0thread/start\0app/installed\0app/read\0"
                               "mcpServerStatus/list"s)},
        .package_digest = digest_of("package"),
        .app_id = "calendar",
        .approved_tools = {{"calendar_srv", "get_event", "read", "synchronous", "none"},
                           {"calendar_srv", "list_events", "read", "synchronous", "none"}},
        .host_cli_version = std::string(ca::kReviewedCodexVersion),
        .installed_apps = {{"calendar", "Calendar", true, true}},
        .app_tools = {{"calendar", {"list_events", "get_event"}}},
        .mcp_tools = {tool("get_event", "Get event"), tool("list_events", "List events")}};
    auto built = ca::build_foreign_host_catalog_projection(in);
    // A constructor cannot use gtest's ASSERT macros, so a failed build is recorded and the
    // fixture stays empty; a test must check for that before it takes the first capability.
    if (!built) {
      ADD_FAILURE() << built.error().message;
      return;
    }
    catalog = *built;
    // One routed action per contract, in catalog order, keeps the record's first capability paired
    // with the catalog's first contract.
    for (const auto& c : catalog.capabilities) {
      record.capabilities.push_back(action(c.capability_id));
    }
    auto entry = ca::foreign_host_catalog_config_entry(catalog);
    // This assignment replaces the whole metadata value, so the contracts must be added after it
    // or they would be lost.
    record.metadata_json = *entry;
    record.metadata_json.as_object()["foreignHostCapabilityContracts"] =
        to_json_value(catalog.capabilities);
    // The id and the digest below tie the connection to this catalog; changing either one makes
    // the descriptor refuse.
    connection.id = catalog.connection_instance_id;
    connection.kind = "foreign_host";
    connection.connector_id = "codex-app-server";
    connection.metadata_json = bj::object{{"catalogDigest", catalog.catalog_digest}};
  }
  static ca::ForeignHostMcpTool tool(std::string name, std::string title) {
    return {"calendar_srv",
            std::move(name),
            std::move(title),
            bj::object{{"type", "object"}, {"properties", bj::object{{"day", bj::object{}}}}},
            bj::object{{"type", "object"}},
            bj::object{{"readOnlyHint", true}}};
  }
  // An empty string stands for success, so a comparison with an expected refusal also fails when
  // the tool is granted.
  std::string error_for(std::string_view operation) const {
    auto got = granted_operation_tool_descriptor(record, connection, operation);
    return got ? "" : got.error().text();
  }
  ca::ForeignHostCatalogProjectionV1 catalog;
  ConnectorDefinition record;
  records::ConnectionInstance connection;
};

TEST(GrantedToolsTest, AForeignHostToolIsDescribedByItsReviewedContract) {
  ForeignHostFixture f;
  // Stops the test before front(), which is undefined on an empty vector, if the fixture could not
  // be built.
  ASSERT_FALSE(f.catalog.capabilities.empty());
  const ca::ForeignHostCapabilityContractV1& contract = f.catalog.capabilities.front();
  auto tool = granted_operation_tool_descriptor(f.record, f.connection, contract.capability_id);
  ASSERT_TRUE(tool) << tool.error().text();
  EXPECT_EQ(tool->label, contract.title);
  EXPECT_EQ(tool->access, "read");
  EXPECT_EQ(tool->approval, "none");
  EXPECT_FALSE(tool->description);
  EXPECT_EQ(tool->reviewed_tool_id, contract.tool_id);
  EXPECT_EQ(tool->input_schema, contract.input_schema);
  EXPECT_EQ(tool->output_schema, contract.output_schema);
  // Addresses are compared: action points into the record's vector and is no copy. The record must
  // outlive the descriptor, and growing capabilities may leave the pointer dangling.
  EXPECT_EQ(tool->action, &f.record.capabilities.front());
}

TEST(GrantedToolsTest, AForeignHostToolIsRefusedOnceItsReviewNoLongerHolds) {
  // The id is copied out because the temporary fixture dies at the end of this statement. It fits
  // the later fixtures too, as they are built from the same input.
  const std::string first = ForeignHostFixture().catalog.capabilities.at(0).capability_id;
  struct Case {
    const char* what;
    void (*change)(ForeignHostFixture&);
    const char* error;
  };
  const Case cases[] = {
      {"another connection", [](ForeignHostFixture& f) { f.connection.id = "foreign-host:other"; },
       "The reviewed foreign-host catalog no longer matches this connection."},
      {"another digest",
       [](ForeignHostFixture& f) {
         f.connection.metadata_json =
             bj::object{{"catalogDigest", "sha256:" + std::string(64, 'a')}};
       },
       "The reviewed foreign-host catalog no longer matches this connection."},
      {"no digest", [](ForeignHostFixture& f) { f.connection.metadata_json = "x"; },
       "The reviewed foreign-host catalog no longer matches this connection."},
      {"no contracts",
       [](ForeignHostFixture& f) {
         // Removing the key is told apart from storing a value that is no array, as the next case
         // does: "unavailable" against "invalid".
         f.record.metadata_json.as_object().erase("foreignHostCapabilityContracts");
       },
       "The reviewed foreign-host capability contracts are unavailable."},
      {"contracts of another shape",
       [](ForeignHostFixture& f) {
         f.record.metadata_json.as_object()["foreignHostCapabilityContracts"] = bj::object{};
       },
       "The reviewed foreign-host capability contracts are invalid."},
      {"one contract dropped",
       [](ForeignHostFixture& f) {
         // The last contract goes while the first is asked for, so the refusal depends on the
         // whole stored set.
         f.record.metadata_json.at("foreignHostCapabilityContracts").as_array().pop_back();
       },
       "The reviewed foreign-host capability contracts have drifted."},
      {"a schema changed",
       [](ForeignHostFixture& f) {
         // The contract keeps its id and place; the loss of the "day" property from its schema is
         // enough for the refusal.
         f.record.metadata_json.at("foreignHostCapabilityContracts")
             .as_array()
             .at(0)
             .as_object()["inputSchema"] = bj::object{{"type", "object"}};
       },
       "The reviewed foreign-host capability contracts have drifted."},
  };
  for (const Case& c : cases) {
    ForeignHostFixture f;
    c.change(f);
    EXPECT_EQ(f.error_for(first), c.error) << c.what;
  }
  // An action the record routes but no contract covers.
  ForeignHostFixture f;
  // Catalog and stored contracts still agree here, so the refusal concerns this one operation and
  // speaks of a single contract.
  f.record.capabilities.push_back(action("calendar.extra"));
  EXPECT_EQ(f.error_for("calendar.extra"),
            "The reviewed foreign-host capability contract is unavailable.");
  // A catalog that no longer reads passes on the reader's own message.
  f.record.metadata_json.as_object()["foreignHostCatalog"].as_object()["adapterId"] = "other";
  EXPECT_FALSE(f.error_for(first).empty());
  EXPECT_NE(f.error_for(first), "The reviewed foreign-host capability contract is unavailable.");
}

TEST(GrantedToolsTest, ExecutableCapabilityMatchesKindAndExactName) {
  // Without a filter the name does not matter; with one, "Run" and "ru" fail because the match is
  // case-sensitive and whole. The executable flag must be true either way.
  const struct {
    std::optional<std::string_view> filter;
    bool executable;
    bool expected;
  } cases[] = {
      {std::nullopt, true, true}, {"run", true, true},     {"Run", true, false},
      {"ru", true, false},        {std::nullopt, false, false}, {"run", false, false},
  };
  for (const auto& c : cases) {
    // The helper gives id and capability_id the same text, so this test does not show which of
    // them the filter is compared with.
    EXPECT_EQ(is_executable_capability_named(c.filter, action("run", c.executable)), c.expected)
        << c.filter.value_or("(none)") << " " << c.executable;
  }
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
