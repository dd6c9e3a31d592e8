// The Codex app answers read strictly: unknown keys, nulls where a list or a flag belongs, and
// the lengths of the array forms.
#include "domain/foreign_hosts/codex_app_records.h"
#include "domain/foreign_hosts/codex_mcp_status_records.h"

#include <gtest/gtest.h>

#include <functional>

#include "utils/json_reader.h"

namespace nuvra::domain::foreign_hosts {
namespace {

// Feeds JSON texts through the parser and the typed readers and checks what is accepted, what is
// refused and with which words. This helper turns a read into its error text, or an empty string
// on success, so that tables of cases can treat different record types alike. The first two tests
// run such tables and then look at the values of a few successful reads. The auth status test
// reads each text in two ways, from a parsed value and straight from the text.
template <class T>
std::string codex_read_error(std::string_view text) {
  auto parsed = json::parse(text);
  // A text that is not JSON at all is a mistake in the table, so it is reported apart from a
  // refusal by the reader.
  EXPECT_TRUE(parsed) << text;
  auto got = from_json_value<T>(*parsed);
  return got ? "" : got.error().text();
}

TEST(CodexAppRecords, StrictFormsOfTheAppAnswers) {
  using Reader = std::function<std::string(std::string_view)>;
  // The readers are named locals because the cases keep pointers to them; they have to outlive the
  // table.
  const Reader tool = codex_read_error<AppToolSummary>;
  const Reader app = codex_read_error<ConnectorMetadata>;
  const Reader read = codex_read_error<AppsReadResponse>;
  const Reader installed = codex_read_error<InstalledAppsResponse>;
  const Reader one_app = codex_read_error<CodexInstalledApp>;
  struct Case {
    const Reader* reader;
    const char* text;
    const char* error;  // empty: reads
  };
  // Array rows follow the field order of the record. For an app, seven elements reach the install
  // URL and the two defaulted lists may be left off, while six stop one short and are refused.
  const std::vector<Case> cases = {
      {&tool, R"({"name":"t","description":"d"})", ""},
      {&tool, R"({"name":"t","description":"d","icon":"x"})", "unknown field `icon`"},
      {&tool, R"({"name":"t","description":"d","isEnabled":null})", "invalid type: null"},
      {&tool, R"({"name":"t"})", "missing field `description`"},
      {&tool, R"(["t",null,"d",true,null])", ""},
      {&tool, R"(["t",null,"d",true,null,false])", ""},
      {&tool, R"(["t",null,"d",true])", "invalid length 4"},
      {&app, R"({"id":"a","name":"A","toolSummaries":null})", ""},
      {&app, R"({"id":"a","name":"A","pluginDisplayNames":null})", "invalid type: null"},
      {&app, R"({"id":"a","name":"A","colour":"red"})", "unknown field `colour`"},
      {&app, R"(["a","A",null,null,null,null,null])", ""},
      {&app, R"(["a","A",null,null,null,null,null,[],[]])", ""},
      {&app, R"(["a","A",null,null,null,null])", "invalid length 6"},
      {&read, R"({"apps":[]})", "missing field `missingAppIds`"},
      {&read, R"({"apps":[],"missingAppIds":[],"nextCursor":null})", "unknown field `nextCursor`"},
      {&read, R"([[],[]])", ""},
      {&installed, R"({"apps":[{"id":"a","enabled":true,"callable":false}]})", ""},
      {&installed, R"({"apps":[],"more":1})", "unknown field `more`"},
      {&installed, R"([[],1])", "invalid length"},
      // An app answer with a key the system does not know is unreadable too.
      {&installed, R"({"apps":[{"id":"a","enabled":true,"callable":false,"icon":"x"}]})",
       "unknown field `icon`, expected one of `id`, `runtimeName`, `enabled`, `callable`"},
      {&one_app, R"({"id":"a","runtimeName":null,"enabled":true,"callable":true})", ""},
      {&one_app, R"(["a","rt",true,false])", ""},
      // The runtime name is passed over as defaulted; the count is the missing flag's.
      {&one_app, R"(["a"])", "invalid length 2, expected struct InstalledApp with 4 elements"},
      {&one_app, R"({"id":"a","enabled":true})", "missing field `callable`"},
  };
  for (const Case& c : cases) {
    const std::string error = (*c.reader)(c.text);
    // Success needs its own branch: an empty text is found inside any string, so the search below
    // would pass on every error.
    if (std::string_view(c.error).empty()) {
      EXPECT_EQ(error, "") << c.text;
    } else {
      // Looks for a fragment, so a row can give just the telling part of a longer message.
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
  }
  auto summary = from_json_value<AppToolSummary>(*json::parse(R"({"name":"t","description":"d"})"));
  ASSERT_TRUE(summary);
  // Both flags were absent from the text, so these are the defaults and not values that were read.
  EXPECT_FALSE(summary->is_enabled);
  EXPECT_FALSE(summary->is_read_only);
  auto metadata = from_json_value<ConnectorMetadata>(*json::parse(R"({"id":"a","name":"A"})"));
  ASSERT_TRUE(metadata);
  EXPECT_TRUE(metadata->plugin_display_names.empty());
  // The absent tool list stays an empty optional, whereas the absent display names above became an
  // empty list.
  EXPECT_FALSE(metadata->tool_summaries);
}

// Covers the server status answer and its nested parts. The auth status must be present and
// non-null, while the runtime status may be absent or null but, when given, must match a known
// word exactly, case included.
TEST(CodexMcpStatusRecords, StrictFormsOfTheServerAnswer) {
  using Reader = std::function<std::string(std::string_view)>;
  const Reader server = codex_read_error<McpServerStatus>;
  const Reader list = codex_read_error<McpServerStatusListResponse>;
  const Reader tool = codex_read_error<McpTool>;
  const Reader resource = codex_read_error<McpResource>;
  const Reader templ = codex_read_error<McpResourceTemplate>;
  const Reader info = codex_read_error<McpServerInfo>;
  // Has no braces and no auth status, so a row adds its own ending and differs from the others in
  // that part alone.
  const std::string base =
      R"("name":"s","runtimeStatus":"connected","tools":{},"resources":[],"resourceTemplates":[])";
  struct Case {
    const Reader* reader;
    std::string text;
    std::string error;  // empty: reads
  };
  // Tools are keyed by name, so an empty array is refused where an empty object reads. A resource
  // given as an array needs all nine places, with the name fourth and the URI seventh: eight
  // elements fail although the last one may be null.
  const std::vector<Case> cases = {
      {&server, "{" + base + R"(,"authStatus":"oAuth"})", ""},
      {&server, "{" + base + "}", "missing field `authStatus`"},
      {&server, "{" + base + R"(,"authStatus":"oauth"})",
       "unknown variant `oauth`, expected one of `unknown`, `unsupported`, `notLoggedIn`, "
       "`bearerToken`, `oAuth`"},
      {&server,
       R"({"name":"s","runtimeStatus":"authenticationRequired","tools":{},"resources":[],)"
       R"("resourceTemplates":[],"authStatus":"unknown"})",
       ""},
      {&server,
       R"({"name":"s","runtimeStatus":"running","tools":{},"resources":[],)"
       R"("resourceTemplates":[],"authStatus":"unknown"})",
       "unknown variant `running`"},
      {&server,
       R"({"name":"s","runtimeStatus":"Connected","tools":{},"resources":[],)"
       R"("resourceTemplates":[],"authStatus":"unknown"})",
       "unknown variant `Connected`"},
      {&server,
       R"({"name":"s","tools":{},"resources":[],"resourceTemplates":[],"authStatus":"unknown"})",
       ""},
      {&server,
       R"({"name":"s","runtimeStatus":null,"tools":{},"resources":[],"resourceTemplates":[],)"
       R"("authStatus":"unknown"})",
       ""},
      {&server,
       R"({"name":"s","tools":{},"resources":[],"resourceTemplates":[],"authStatus":null})",
       "invalid type: null"},
      {&server,
       R"({"name":"s","runtimeStatus":"connected","tools":[],"resources":[],)"
       R"("resourceTemplates":[],"authStatus":"unknown"})",
       "invalid type: sequence"},
      {&server, "{" + base + R"(,"authStatus":"unknown","extra":1})", "unknown field `extra`"},
      {&list, R"({"data":[],"nextCursor":null})", ""},
      {&list, R"({"data":[]})", ""},
      {&list, R"({"data":[],"page":1})", "unknown field `page`"},
      // Free values are not restricted inside; null and absence are the same.
      {&tool, R"({"name":"t","inputSchema":{"any":{"key":1}},"_meta":null,"icons":[{"x":1}]})", ""},
      {&tool, R"({"name":"t","inputSchema":null})", ""},
      {&tool, R"({"name":"t"})", "missing field `inputSchema`"},
      {&tool, R"({"name":"t","inputSchema":{},"hint":1})", "unknown field `hint`"},
      {&resource, R"({"name":"r","uri":"u","size":-1,"annotations":{"a":1}})", ""},
      {&resource, R"({"name":"r","uri":"u","size":1.5})", "invalid type: floating point"},
      {&resource, R"({"name":"r","uri":"u","extra":1})",
       "unknown field `extra`, expected one of `annotations`, `description`, `mimeType`, "
       "`name`, `size`, `title`, `uri`, `icons`, `_meta`"},
      {&resource, R"([null,null,null,"r",null,null,"u",null,null])", ""},
      {&resource, R"([null,null,null,"r",null,null,"u",null])",
       "invalid length 8, expected struct McpResource with 9 elements"},
      {&templ, R"({"uriTemplate":"x/{id}","name":"n"})", ""},
      {&templ, R"({"uriTemplate":"x/{id}"})", "missing field `name`"},
      {&info, R"({"name":"n","version":"1"})", ""},
      {&info, R"({"name":"n"})", "missing field `version`"},
  };
  for (const Case& c : cases) {
    const std::string error = (*c.reader)(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.text;
    } else {
      // The row's text and the actual error are both printed, since the rows share this one check.
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
  }
  // The tools are written with b before a, and a carries a null output schema; the checks below
  // depend on both.
  auto read = from_json_value<McpServerStatus>(*json::parse(
      R"({"name":"s","runtimeStatus":"failed","tools":{"b":{"name":"b","inputSchema":{}},)"
      R"("a":{"name":"a",)"
      R"("inputSchema":{},"outputSchema":null}},"resources":[],"resourceTemplates":[],)"
      R"("authStatus":"bearerToken"})"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->auth_status, McpAuthStatus::kBearerToken);
  EXPECT_EQ(read->runtime_status, McpServerConnectionStatus::kFailed);
  ASSERT_EQ(read->tools.size(), 2u);
  // The tools come out in key order, not in the order of the answer.
  EXPECT_EQ(read->tools.begin()->first, "a");
  // The first tool is a, whose null schema reads as absent.
  EXPECT_FALSE(read->tools.begin()->second.output_schema);
}

// The auth state is one of five case-sensitive words, as a string or as the only key of an
// object holding null; anything else is refused.
TEST(CodexMcpAuthStatus, WordsAsStringsOrSingleNullKeyedObjects) {
  const struct {
    std::string_view text;
    // Empty means that the text must be refused.
    std::optional<McpAuthStatus> status;
    // An asterisk stands for a refusal whose wording is not checked; the other refused rows give
    // the start of the message.
    std::string error;
  } cases[] = {
      {R"("oAuth")", McpAuthStatus::kOAuth, ""},
      {R"("notLoggedIn")", McpAuthStatus::kNotLoggedIn, ""},
      {R"({"bearerToken":null})", McpAuthStatus::kBearerToken, ""},
      {R"({"unsupported":null})", McpAuthStatus::kUnsupported, ""},
      {R"("oauth")", std::nullopt,
       "unknown variant `oauth`, expected one of `unknown`, `unsupported`, `notLoggedIn`, "
       "`bearerToken`, `oAuth`"},
      {R"({"oauth":null})", std::nullopt,
       "unknown variant `oauth`, expected one of `unknown`, `unsupported`, `notLoggedIn`, "
       "`bearerToken`, `oAuth`"},
      {R"({"oAuth":{}})", std::nullopt, "*"},
      {R"({"oAuth":null,"unknown":null})", std::nullopt, "*"},
      {R"({})", std::nullopt, "*"},
      {"null", std::nullopt, "invalid type: null"},
      {"true", std::nullopt, "invalid type: boolean `true`"},
      {"3", std::nullopt, "invalid type: integer `3`"},
      {R"(["oAuth"])", std::nullopt, "invalid type: sequence"},
  };
  for (const auto& c : cases) {
    // Adds the row's text to each failure in this pass, so the checks below need not repeat it.
    SCOPED_TRACE(c.text);
    auto parsed = json::parse(c.text);
    ASSERT_TRUE(parsed);
    // Both ways of reading must agree on every row, so a word accepted by only one of them fails
    // the test.
    auto got = from_json_value<McpAuthStatus>(*parsed);
    auto from_text = from_json_text<McpAuthStatus>(c.text);
    if (c.status) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.status);
      ASSERT_TRUE(from_text) << from_text.error().text();
      EXPECT_EQ(*from_text, *c.status);
      // The remaining checks are for refused rows only.
      continue;
    }
    ASSERT_FALSE(got);
    ASSERT_FALSE(from_text);
    // The value form's text starts with the expected one (wrong kinds go on with what the
    // codec expected).
    if (c.error != "*") {
      // Cuts the message to the length of the expected text before comparing. For the null row
      // that is the first 18 characters, and whatever follows is ignored; a shorter message simply
      // differs.
      EXPECT_EQ(got.error().text().substr(0, c.error.size()), c.error);
    }
  }
  // Two forms are read but the string is the one written.
  EXPECT_EQ(to_json_text(McpAuthStatus::kOAuth), R"("oAuth")");
}

}  // namespace
}  // namespace nuvra::domain::foreign_hosts
