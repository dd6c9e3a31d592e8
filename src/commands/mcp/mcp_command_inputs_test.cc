// The MCP commands' input records as callers send them: object and array forms, defaults,
// and the texts of what does not decode; and the argument error of a call without its input.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/mcp/admission.h"
#include "domain/mcp/mcp_records.h"
#include "domain/mcp/runtime_calls.h"
#include "testing/commands/command_cases.h"
#include "utils/json_reader.h"
#include "utils/record.h"

namespace nuvra::commands::mcp {
namespace {

namespace dm = domain::mcp;

// The decoding tests turn JSON text straight into the input records and check defaults and error
// texts; the last test goes through the command table instead. This helper returns either the
// error text or the marker "<decoded>", so one table can hold accepted and refused inputs. It
// dereferences the parse result unchecked, so its texts must be valid JSON. Through the table, a
// missing argument is reported under its key, while blank ids decode and are refused by the
// command.
template <class T>
std::string decode_error(std::string_view text) {
  auto v = from_json_value<T>(*json::parse(text));
  return v ? std::string("<decoded>") : v.error().text();
}

TEST(McpServerInputDecoding, DefaultsAndTexts) {
  // Only the name is given, so every other value checked below is a default.
  auto only_name = from_json_value<dm::McpServerInput>(*json::parse(R"({"name":"fs"})"));
  ASSERT_TRUE(only_name) << only_name.error().text();
  EXPECT_EQ(only_name->transport, dm::McpTransport::kStdio);
  EXPECT_FALSE(only_name->command);
  EXPECT_TRUE(only_name->args.empty());
  EXPECT_TRUE(only_name->env.empty());
  EXPECT_FALSE(only_name->url);
  EXPECT_FALSE(only_name->working_directory);
  EXPECT_TRUE(only_name->enabled);
  EXPECT_EQ(only_name->description, "");

  struct Case {
    const char* text;
    std::string error;
  };
  // An array fills the fields by position. One or five elements are refused with their count,
  // while six decode, so the last three of the nine may be left off. Null is accepted where the
  // field is optional, such as the command or working directory, but refused for the transport and
  // the enabled flag, even though both may be omitted.
  const Case cases[] = {
      {R"(["fs"])", "invalid length 2, expected struct McpServerInput with 9 elements"},
      {R"(["fs","stdio","node",[],{}])",
       "invalid length 5, expected struct McpServerInput with 9 elements"},
      {R"(["fs","sse",null,[],{},"http://h"])", "<decoded>"},
      {R"({"name":"fs","transport":"http"})",
       "unknown variant `http`, expected one of `stdio`, `sse`, `streamable-http`"},
      {R"({"name":"fs","transport":null})", "invalid type: null, expected string or map"},
      {R"({"name":"fs","enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"name":"fs","workingDirectory":null})", "<decoded>"},
      // The description defaults to the empty text when left out; null is no text.
      {R"({"name":"fs","description":null})", "invalid type: null, expected a string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_error<dm::McpServerInput>(c.text), c.error) << c.text;
  }
}

TEST(McpRuntimeInputDecoding, SizesArgumentsAndCatalogs) {
  // Both size checks compare only the beginning, leaving the wording after "expected " open.
  EXPECT_TRUE(
      decode_error<dm::McpRuntimeToolCallInput>(R"({"serverId":"s","toolName":"t","maxBytes":-1})")
          .starts_with("invalid value: integer `-1`, expected "));
  EXPECT_TRUE(
      decode_error<dm::McpRuntimeToolCallInput>(R"({"serverId":"s","toolName":"t","maxBytes":1.5})")
          .starts_with("invalid type: floating point `1.5`, expected "));
  for (const char* text : {R"({"serverId":"s","toolName":"t"})",
                           R"({"serverId":"s","toolName":"t","arguments":null})"}) {
    auto v = from_json_value<dm::McpRuntimeToolCallInput>(*json::parse(text));
    ASSERT_TRUE(v) << text;
    // Omitted and null arguments must both read as no arguments, whether the optional is empty or
    // holds a JSON null.
    EXPECT_FALSE(v->arguments && !v->arguments->is_null()) << text;
  }
  auto text_args = from_json_value<dm::McpRuntimeToolCallInput>(
      *json::parse(R"({"serverId":"s","toolName":"t","arguments":"raw"})"));
  ASSERT_TRUE(text_args);
  // Arguments need not be an object: plain text is kept as a JSON string.
  EXPECT_EQ(*text_args->arguments, "raw");
  // The error uses the key as callers send it, `serverId`, not the C++ field name.
  EXPECT_EQ(decode_error<dm::McpRuntimeResourceReadInput>(R"({"resourceUri":"r"})"),
            "missing field `serverId`");
  // An empty object is a complete catalog input, with no pinned servers.
  auto catalog = from_json_value<dm::McpRuntimeToolCatalogInput>(*json::parse("{}"));
  ASSERT_TRUE(catalog);
  EXPECT_TRUE(catalog->pinned_server_ids.empty());
}

// Only the test that uses `call` needs this fixture; the decoding tests run without a command
// table.
class McpCommandInputsTest : public testing::CommandTest {};

TEST_F(McpCommandInputsTest, RequiredInputsAreNamedInTheError) {
  for (const char* command : {"mcp_runtime_tool_call", "mcp_runtime_resource_read"}) {
    // The argument key and the command name, which appears twice, are part of the expected text,
    // so renaming either changes this error.
    EXPECT_EQ(call(command, "{}").error(), std::string("invalid args `input` for command `") +
                                               command + "`: command " + command +
                                               " missing required key input");
  }
  EXPECT_EQ(call("mcp_add_server", "{}").error(),
            "invalid args `server` for command `mcp_add_server`: command mcp_add_server missing "
            "required key server");
  // A single space is a valid string and passes decoding, so this text comes from the command's
  // own check, which counts blank ids as missing.
  EXPECT_EQ(call("mcp_runtime_tool_call", R"({"input":{"serverId":" ","toolName":"t"}})").error(),
            "MCP runtime tool call requires serverId and toolName");
  // The resource URI is missing here too, yet the error asks only for the server id.
  EXPECT_EQ(call("mcp_runtime_resource_read", R"({"input":{"serverId":"  "}})").error(),
            "MCP runtime resource read requires serverId");
}

}  // namespace
}  // namespace nuvra::commands::mcp
