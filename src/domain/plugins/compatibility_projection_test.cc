// The compatibility projection and the local connector records as exact JSON: what each reads,
// what it writes back (every key, in order), and what it refuses.
#include "domain/plugins/compatibility_projection.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "domain/plugins/foreign_package_readers.h"
#include "domain/plugins/local_connectors.h"
#include "utils/json_reader.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// The written text, or the reader's error without its position.
template <class R>
std::string round_trip(std::string_view text) {
  // Success and failure both come back as a string, so one expected text per case can check either
  // the rewritten JSON or the refusal.
  auto read = from_json_text<R>(text);
  if (read) return to_json_text(*read);
  const std::string error = read.error().text();
  // If the error has no position, find returns npos and substr keeps the whole text, so errors
  // with and without a position are both usable here.
  return error.substr(0, error.find(" at line "));
}

// record picks the reader by its key in the table below. out is either the exact JSON written back
// or the error text with its position cut off, depending on what the case expects.
struct Case {
  std::string record, in, out;
};

using Reader = std::function<std::string(std::string_view)>;

// Maps a short name to round_trip for one record type, which lets cases of different types share
// one list. A new record needs an entry here before a case can name it.
const std::map<std::string, Reader>& readers() {
  // Built on the first call and kept for later ones, so the tests share one table. It is const,
  // which is why lookups go through at() and not operator[].
  static const std::map<std::string, Reader> table = {
      {"projection", round_trip<PluginCompatibilityProjection>},
      {"package", round_trip<PluginCompatibilityPackageProjection>},
      {"documentation", round_trip<PluginCompatibilityDocumentationProjection>},
      {"asset", round_trip<PluginCompatibilityAssetProjection>},
      {"skill", round_trip<PluginCompatibilitySkillProjection>},
      {"command", round_trip<PluginCompatibilityCommandProjection>},
      {"agent", round_trip<PluginCompatibilityAgentProjection>},
      {"hook", round_trip<PluginCompatibilityHookProjection>},
      {"mcp", round_trip<PluginCompatibilityMcpServerProjection>},
      {"app", round_trip<PluginCompatibilityAppDependencyProjection>},
      {"capability", round_trip<PluginLocalConnectorCapability>},
      {"action", round_trip<PluginLocalJsonActionDeclaration>},
  };
  return table;
}

// Runs each case through its reader and compares exact text, so a change in key order or in an
// error's wording fails just as a changed value does.
void run(const std::vector<Case>& cases) {
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
  for (const Case& c : cases) {
    // at() throws std::out_of_range for a record name that is not in the table, so a misspelt name
    // fails the test instead of being skipped. The record and its input are printed because all
    // cases fail on this same line.
    EXPECT_EQ(readers().at(c.record)(c.in), c.out) << c.record << " " << c.in;
  }
}

// What a package with only the name "p" writes: all thirteen keys, ten nulls and two empty lists.
// Later cases cut pieces out of this text, so its opening {"name":"p", and the place of
// "capabilities" must stay as they are.
const std::string kBarePackage =
    R"({"name":"p","version":null,"displayName":null,"description":null,"longDescription":null,)"
    R"("developerName":null,"category":null,"websiteUrl":null,"brandColor":null,)"
    R"("composerIcon":null,"logo":null,"capabilities":[],"defaultPrompts":[]})";

// Covers the top level: which keys are needed, which may be left out, and how wrong dialects,
// nulls and repeated keys are refused.
TEST(CompatibilityProjectionTest, TheOuterRecord) {
  // The nine lists as they are written when the input names none of them, in table order and
  // without the braces around them.
  const std::string empty_lists =
      R"("documentation":[],"assets":[],"skills":[],"commands":[],"agents":[],"mcpServers":[],)"
      R"("appDependencies":[],"hooks":[],"blockedRuntimeRights":[])";
  // The first case shows that a dialect and a named package are enough. The second gives its keys
  // in reverse and adds unknown ones at two levels, yet is written in table order. A list may be
  // absent but not null, and a repeated sourceDialect is an error, so neither the first nor the
  // last value silently wins.
  run({
      {"projection", R"({"sourceDialect":"claude_code_plugin","package":{"name":"p"}})",
       R"({"sourceDialect":"claude_code_plugin","package":)" + kBarePackage + "," + empty_lists +
           "}"},
      // Unknown keys are skipped at every level; the written order is the table's.
      {"projection",
       R"({"blockedRuntimeRights":["native_host_execution"],"extra":{"x":1},)"
       R"("package":{"note":true,"name":"p"},"sourceDialect":"agent_plugins"})",
       R"({"sourceDialect":"agent_plugins","package":)" + kBarePackage +
           R"(,"documentation":[],"assets":[],"skills":[],"commands":[],"agents":[],)"
           R"("mcpServers":[],"appDependencies":[],"hooks":[],)"
           R"("blockedRuntimeRights":["native_host_execution"]})"},
      {"projection",
       R"({"sourceDialect":"codex_plugin","documentation":[],"assets":[],"skills":[],)"
       R"("commands":[],"agents":[],"mcpServers":[],"appDependencies":[],"hooks":[]})",
       "missing field `package`"},
      {"projection", R"({"package":{"name":"p"}})", "missing field `sourceDialect`"},
      {"projection", R"({"sourceDialect":"gemini_plugin","package":{"name":"p"}})",
       "unknown variant `gemini_plugin`, expected one of `nuvra_plugin`, `codex_plugin`, "
       "`claude_code_plugin`, `agent_plugins`"},
      {"projection",
       R"({"sourceDialect":"nuvra_plugin","package":{"name":"p"},"documentation":null})",
       "invalid type: null, expected a sequence"},
      {"projection",
       R"({"sourceDialect":"nuvra_plugin","sourceDialect":"codex_plugin","package":{"name":"p"}})",
       "duplicate field `sourceDialect`"},
      {"projection", R"({"sourceDialect":"nuvra_plugin","package":null})",
       "invalid type: null, expected struct PluginCompatibilityPackageProjection"},
  });
}

// Checks the object and array forms side by side for three records, since the two forms differ in
// what may be left out.
TEST(CompatibilityProjectionTest, PackageSkillAndCommandMembers) {
  // The empty-name case drops the first 12 characters of the bare text, {"name":"p", and puts its
  // own opening in front. In array form eleven elements pass and both lists become empty; a
  // twelfth sets capabilities and leaves defaultPrompts empty; ten fail, and the message still
  // speaks of 13 elements, the full count. Skill and command have no defaulted fields, so 6 of 7
  // and 8 of 9 elements are refused.
  run({
      {"package", R"({"name":"p"})", kBarePackage},
      {"package", R"({"name":""})",
       R"({"name":"",)" + kBarePackage.substr(std::string(R"({"name":"p",)").size())},
      {"package", R"({"version":"1"})", "missing field `name`"},
      {"package", R"({"name":null})", "invalid type: null, expected a string"},
      {"package", R"({"name":"p","capabilities":null})", "invalid type: null, expected a sequence"},
      {"package", R"({"name":"p","capabilities":["a",1]})",
       "invalid type: integer `1`, expected a string"},
      {"package", R"({"name":"p","websiteUrl":7})", "invalid type: integer `7`, expected a string"},
      {"package", R"(["p",null,null,null,null,null,null,null,null,null,null])", kBarePackage},
      {"package", R"(["p",null,null,null,null,null,null,null,null,null,null,["c"]])",
       kBarePackage.substr(0, kBarePackage.find(R"("capabilities")")) +
           R"("capabilities":["c"],"defaultPrompts":[]})"},
      {"package", R"(["p",null,null,null,null,null,null,null,null,null])",
       "invalid length 10, expected struct PluginCompatibilityPackageProjection with 13 elements"},
      {"package", R"("p")",
       "invalid type: string \"p\", expected struct PluginCompatibilityPackageProjection"},
      {"skill",
       R"({"id":"s","name":"s","relativePath":"skills/s/SKILL.md","digest":"sha256:d",)"
       R"("projectedTarget":"nuvra_skill_instruction","state":"projectable","origin":"x"})",
       R"({"id":"s","name":"s","description":null,"relativePath":"skills/s/SKILL.md",)"
       R"("digest":"sha256:d","projectedTarget":"nuvra_skill_instruction","state":"projectable"})"},
      {"skill", R"(["s","s",null,"skills/s/SKILL.md","sha256:d","t","projectable"])",
       R"({"id":"s","name":"s","description":null,"relativePath":"skills/s/SKILL.md",)"
       R"("digest":"sha256:d","projectedTarget":"t","state":"projectable"})"},
      {"skill", R"(["s","s",null,"skills/s/SKILL.md","sha256:d","t"])",
       "invalid length 6, expected struct PluginCompatibilitySkillProjection with 7 elements"},
      {"skill", R"({"id":"s","name":"s","relativePath":"p","digest":"d","projectedTarget":"t"})",
       "missing field `state`"},
      {"command",
       R"({"state":"preview_only","projectedTarget":"nuvra_command_shortcut",)"
       R"("hasTemplateIncludes":false,"hasDescription":false,"hasPrompt":true,)"
       R"("sourceFormat":"markdown_template","relativePath":"commands/deploy.md.tmpl","id":"deploy"})",
       R"({"id":"deploy","relativePath":"commands/deploy.md.tmpl","sourceFormat":"markdown_template",)"
       R"("description":null,"hasPrompt":true,"hasDescription":false,"hasTemplateIncludes":false,)"
       R"("projectedTarget":"nuvra_command_shortcut","state":"preview_only"})"},
      {"command",
       R"({"id":"d","relativePath":"c/d.md","sourceFormat":"markdown","hasDescription":false,)"
       R"("hasTemplateIncludes":false,"projectedTarget":"t","state":"s"})",
       "missing field `hasPrompt`"},
      {"command",
       R"({"id":"d","relativePath":"c/d.md","sourceFormat":"markdown","hasPrompt":"yes",)"
       R"("hasDescription":false,"hasTemplateIncludes":false,"projectedTarget":"t","state":"s"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"command", R"(["d","c/d.md","markdown",null,true,false,false,"t"])",
       "invalid length 8, expected struct PluginCompatibilityCommandProjection with 9 elements"},
  });
}

// Covers records in which a missing optional and a missing required key must give different
// results.
TEST(CompatibilityProjectionTest, DocumentationAssetAndAppDependencyMembers) {
  // The last three members together with the closing brace. Inputs and expected outputs share it,
  // so each app case spells out only the keys that vary.
  const std::string app_tail = R"("relativePath":".app.json","projectedTarget":)"
                               R"("nuvra_app_connection_candidate","state":"needs_review"})";
  // Expected for both a null and a missing connectorId, which shows that the two inputs are
  // written the same way.
  const std::string app_written =
      R"({"appKey":"gh","connectorId":null,"required":true,)" + app_tail;
  // The second documentation case also lacks projectedTarget and state, but the error names
  // digest, the first missing one in table order; the absent summary before it is optional and not
  // reported. The asset case gives its keys in reverse and gets them back in table order. The last
  // app case holds required to being stated, although the struct starts it at true, and the one
  // before it shows that the string "true" is not taken for a boolean.
  run({
      {"documentation",
       R"({"id":"README","relativePath":"README.md","digest":"sha256:d",)"
       R"("projectedTarget":"nuvra_plugin_documentation","state":"preview_only"})",
       R"({"id":"README","title":null,"relativePath":"README.md","summary":null,)"
       R"("digest":"sha256:d","projectedTarget":"nuvra_plugin_documentation",)"
       R"("state":"preview_only"})"},
      {"documentation", R"({"id":"README","title":"T","relativePath":"README.md"})",
       "missing field `digest`"},
      {"asset",
       R"({"state":"metadata_only","projectedTarget":"nuvra_plugin_brand_asset","digest":"sha256:a",)"
       R"("mediaType":"image/svg+xml","assetKind":"logo","relativePath":"assets/logo.svg"})",
       R"({"relativePath":"assets/logo.svg","assetKind":"logo","mediaType":"image/svg+xml",)"
       R"("digest":"sha256:a","projectedTarget":"nuvra_plugin_brand_asset","state":"metadata_only"})"},
      {"app", R"({"appKey":"gh","connectorId":null,"required":true,)" + app_tail, app_written},
      {"app", R"({"appKey":"gh","required":true,)" + app_tail, app_written},
      {"app", R"({"appKey":"gh","connectorId":"github","required":false,)" + app_tail,
       R"({"appKey":"gh","connectorId":"github","required":false,)" + app_tail},
      {"app", R"({"appKey":"gh","required":"true",)" + app_tail,
       "invalid type: string \"true\", expected a boolean"},
      {"app", R"({"appKey":"gh",)" + app_tail, "missing field `required`"},
  });
}

// Covers the records with flags, lists and an optional matcher, mostly through inputs that are
// accepted.
TEST(CompatibilityProjectionTest, AgentHookAndMcpServerMembers) {
  // The agent's unknown "model" key is dropped and its missing description is written as null. The
  // hook without a matcher gets a null one, but a hook without risk is refused. The server case
  // leaves out url, which comes back as null between cwd and envKeys, its place in the table and
  // not at the end.
  run({
      {"agent",
       R"({"id":"rev","name":"Reviewer","relativePath":"agents/rev.md","sourceFormat":"markdown",)"
       R"("digest":"sha256:a","hasTemplateIncludes":false,)"
       R"("projectedTarget":"nuvra_agent_profile_candidate","state":"needs_review","model":"x"})",
       R"({"id":"rev","name":"Reviewer","description":null,"relativePath":"agents/rev.md",)"
       R"("sourceFormat":"markdown","digest":"sha256:a","hasTemplateIncludes":false,)"
       R"("projectedTarget":"nuvra_agent_profile_candidate","state":"needs_review"})"},
      {"hook",
       R"({"event":"SessionStart","scriptSummary":"command: ./x.sh","risk":"executable_hook",)"
       R"("state":"quarantined"})",
       R"({"event":"SessionStart","matcher":null,"scriptSummary":"command: ./x.sh",)"
       R"("risk":"executable_hook","state":"quarantined"})"},
      {"hook", R"({"event":"SessionStart","scriptSummary":"s","state":"quarantined"})",
       "missing field `risk`"},
      {"mcp",
       R"({"serverId":"srv","transportKind":"stdio","hasCommand":true,"hasUrl":false,)"
       R"("command":"node","args":["a.js"],"cwd":".","envKeys":["TOKEN"],)"
       R"("relativePath":".mcp.json","projectedTarget":"nuvra_mcp_server_candidate",)"
       R"("state":"needs_review"})",
       R"({"serverId":"srv","transportKind":"stdio","hasCommand":true,"hasUrl":false,)"
       R"("command":"node","args":["a.js"],"cwd":".","url":null,"envKeys":["TOKEN"],)"
       R"("relativePath":".mcp.json","projectedTarget":"nuvra_mcp_server_candidate",)"
       R"("state":"needs_review"})"},
  });
}

// A projection the Codex reader builds writes the same text as the record read back from it
// with its keys shuffled, so its digest does not depend on the order a reader used.
TEST(CompatibilityProjectionTest, TheDigestIsTakenOverTheRecordsOwnText) {
  PluginValidationReport report;
  // Each entry is a path and the file's text. The display name holds a slash and non-ASCII letters
  // so that the checks below can see whether they survive unescaped, and the command has both a
  // description and an include marker so that its flags are set.
  std::vector<BundleFile> files = {
      {".codex-plugin/plugin.json",
       R"({"name":"notes","version":"1.0.0","interface":{"displayName":"Notes / Ünï"}})"},
      {"README.md", "# Notes\n\nTakes notes.\n"},
      {"commands/deploy.md.tmpl", "---\ndescription: Ship it\n---\nGo {{include:x}}\n"},
      {"skills/tidy/SKILL.md", "---\nname: tidy\n---\nTidy up.\n"},
  };
  // The reader's result is a free JSON value, not the typed record, which is why it goes through
  // the projection's own reader next.
  auto built = project_codex_plugin_package(files, report);
  // ASSERT is needed here because the next line dereferences the result; going on after a failure
  // would use a value that is not there.
  ASSERT_TRUE(built);
  auto read = read_plugin_compatibility_projection(*built);
  ASSERT_TRUE(read) << read.error().text();
  const std::string text = to_json_text(*read);
  // The slash and the letters must appear as themselves. An escaped spelling would mean the same
  // in JSON but give other bytes, and so another digest.
  EXPECT_NE(text.find(R"("displayName":"Notes / Ünï")"), std::string::npos) << text;
  // The id drops the whole .md.tmpl ending, and the description comes from the front matter. The
  // search text stops after hasTemplateIncludes, so the target and state that follow are not
  // pinned here.
  EXPECT_NE(text.find(R"({"id":"deploy","relativePath":"commands/deploy.md.tmpl",)"
                      R"("sourceFormat":"markdown_template","description":"Ship it",)"
                      R"("hasPrompt":true,"hasDescription":true,"hasTemplateIncludes":true,)"),
            std::string::npos)
      << text;

  // The free value written sorted reads back to the same record, text and digest.
  auto reread = from_json_text<PluginCompatibilityProjection>(json::write(*built));
  ASSERT_TRUE(reread) << reread.error().text();
  // Compares the records member by member before their digests, so a failure shows whether the
  // reading or the hashing went wrong.
  EXPECT_EQ(*reread, *read);
  EXPECT_EQ(plugin_compatibility_projection_digest(*reread),
            plugin_compatibility_projection_digest(*read));
  // The "sha256:" prefix has 7 characters and the hex form of a 32-byte hash has 64, which gives
  // 71.
  EXPECT_EQ(plugin_compatibility_projection_digest(*read).size(), 71u);
  // Only this copy changes, while the reread record keeps the original name. It has to come after
  // the equality checks above, which need the two records to be the same.
  read->package.display_name = "Notes";
  // Shows that a change to a single nested text reaches the digest.
  EXPECT_NE(plugin_compatibility_projection_digest(*reread),
            plugin_compatibility_projection_digest(*read));
}

// Holds the connector records to the same rules as the projection, and adds a nested optional
// record, free JSON members and an unsigned number.
TEST(LocalConnectorRecordsTest, CapabilityAndAction) {
  // What an action with only its four needed members writes: null for both schemas and the
  // timeout, and false for idempotencyRequired.
  const std::string bare_action =
      R"({"id":"a","method":"GET","path":"/status","effectType":"read",)"
      R"("inputSchema":null,"outputSchema":null,"timeoutMs":null,)"
      R"("idempotencyRequired":false})";
  // Left without its closing brace on purpose, so a case can append more members or close it. The
  // nested capability case adds two braces, one for the action and one for the capability around
  // it.
  const std::string action_of = R"({"id":"a","method":"GET","path":"/status","effectType":"read")";
  // A timeout of 0 is kept and not turned into null, while -1 and 1.5 are refused because the
  // member is an unsigned integer. An empty schema object is likewise kept apart from null. In
  // array form four elements are enough for either record, since what follows may be absent; three
  // are refused. With seven elements the timeout is read as 5000 and idempotencyRequired falls
  // back to false.
  run({
      {"capability",
       R"({"id":"c","capabilityId":"notes.status","displayName":"Status","executionMode":"sync"})",
       R"({"id":"c","capabilityId":"notes.status","displayName":"Status","executionMode":"sync",)"
       R"("action":null})"},
      {"capability", R"({"id":"c","capabilityId":"notes.status","displayName":"Status"})",
       "missing field `executionMode`"},
      {"capability",
       R"({"id":"c","capabilityId":"x","displayName":"S","executionMode":"async","action":)" +
           action_of + "}}",
       R"({"id":"c","capabilityId":"x","displayName":"S","executionMode":"async","action":)" +
           bare_action + "}"},
      {"capability",
       R"({"id":"c","capabilityId":"x","displayName":"S","executionMode":"sync","action":"a"})",
       "invalid type: string \"a\", expected struct PluginLocalJsonActionDeclaration"},
      {"capability", R"({"id":"c","capabilityId":7,"displayName":"S","executionMode":"sync"})",
       "invalid type: integer `7`, expected a string"},
      {"capability", R"(["c","x","S","sync"])",
       R"({"id":"c","capabilityId":"x","displayName":"S","executionMode":"sync","action":null})"},
      {"capability", R"(["c","x","S"])",
       "invalid length 3, expected struct PluginLocalConnectorCapability with 5 elements"},
      {"capability", R"(true)",
       "invalid type: boolean `true`, expected struct PluginLocalConnectorCapability"},
      {"action", action_of + "}", bare_action},
      {"action", action_of + R"(,"extra":1,"inputSchema":{},"outputSchema":{"type":"object"}})",
       action_of + R"(,"inputSchema":{},"outputSchema":{"type":"object"},"timeoutMs":null,)"
                   R"("idempotencyRequired":false})"},
      {"action", action_of + R"(,"timeoutMs":0,"idempotencyRequired":true})",
       action_of + R"(,"inputSchema":null,"outputSchema":null,"timeoutMs":0,)"
                   R"("idempotencyRequired":true})"},
      {"action", action_of + R"(,"timeoutMs":-1})", "invalid value: integer `-1`, expected u64"},
      {"action", action_of + R"(,"timeoutMs":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"action", action_of + R"(,"idempotencyRequired":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"action", R"({"id":"a","method":"GET","path":"/status"})", "missing field `effectType`"},
      {"action", R"(["a","GET","/status","read"])", bare_action},
      {"action", R"(["a","GET","/status","read",null,null,5000])",
       action_of + R"(,"inputSchema":null,"outputSchema":null,"timeoutMs":5000,)"
                   R"("idempotencyRequired":false})"},
      {"action", R"(["a","GET","/status"])",
       "invalid length 3, expected struct PluginLocalJsonActionDeclaration with 8 elements"},
  });
  EXPECT_NE(round_trip<PluginLocalJsonActionDeclaration>(
                R"(["a","GET","/status","read",null,null,5000,false,1])"),
            bare_action);
}

}  // namespace
}  // namespace nuvra::domain::plugins
