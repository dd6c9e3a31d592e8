// Granted operation tool descriptors: database texts and schemas, write names, tool names.
#include "domain/connectors/catalog/granted_tools.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "utils/json_writer.h"

namespace nuvra::domain::connectors::catalog {
namespace {

namespace bj = boost::json;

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
  EXPECT_EQ(query->input_schema.at("properties").at("sql").at("description"),
            "One read-only MariaDB query: SELECT, WITH \xE2\x80\xA6 SELECT, VALUES or EXPLAIN. Put "
            "values in parameters (?), never into the SQL text.");
  EXPECT_EQ(json::write(query->input_schema.at("required")), R"(["sql"])");

  connection.metadata_json = "not an object";
  auto schema = granted_operation_tool_descriptor(record, connection, "database.schema");
  ASSERT_TRUE(schema);
  EXPECT_TRUE(
      schema->description->starts_with("List the tables assistants may read in the "
                                       "PostgreSQL database \"erp\""));
  EXPECT_TRUE(schema->description->ends_with("Call this before writing a query."));
  EXPECT_EQ(schema->input_schema.at("additionalProperties"), false);

  for (const char* missing : {"database.insert", "database.export"}) {
    EXPECT_EQ(granted_operation_tool_descriptor(record, connection, missing).error().text(),
              "The granted operation does not expose a Nuvra execution route.");
  }
}

TEST(GrantedToolsTest, OtherConnectorsGetTheGenericDescriptor) {
  ConnectorDefinition record;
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
  EXPECT_TRUE(is_write_operation_name("message.sender.list"));
  EXPECT_TRUE(is_write_operation_name("calendar.event.create"));
  EXPECT_FALSE(is_write_operation_name("database.query"));
  EXPECT_FALSE(is_write_operation_name("database.schema"));
  const std::vector<ConnectorActionDescriptor> actions = {
      action("b.read"), action("a.read"), action("b.read"), action("c.read", false)};
  EXPECT_EQ(executable_action_names(actions), (std::vector<std::string>{"a.read", "b.read"}));
  EXPECT_EQ(executable_action_names(actions, "b.read"), (std::vector<std::string>{"b.read"}));
  EXPECT_TRUE(executable_action_names(actions, "c.read").empty());
}

}  // namespace
}  // namespace nuvra::domain::connectors::catalog
