// The Agent Plugins reader: what it recognises (and leaves to the other readers), the manifest
// rules, skills that must name their folder, and each MCP server rule, with one folder package
// through the whole pipeline.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "domain/plugins/foreign_package_readers.h"
#include "domain/plugins/package_validation.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Written out in full because the reader's constants sit in an unnamed namespace and cannot be
// seen here. It also means that a change to the reader's addresses fails these tests.
const std::string kPluginSchema = "https://agentplugins.org/schemas/1.0.0/plugin.schema.json";
const std::string kMcpSchema = "https://agentplugins.org/schemas/1.0.0/mcp.schema.json";

// The extra text is pasted in raw after the name, so it must begin with a comma, as in
// ,"version":1. Without it the result is the smallest manifest the reader accepts.
std::string manifest(std::string_view extra = "") {
  return R"({"$schema":")" + kPluginSchema + R"(","name":"my-plugin")" + std::string(extra) + "}";
}

// Takes the members of mcpServers without their outer braces, for example "s":{...}, so one call
// can hold several servers.
std::string mcp(std::string_view servers) {
  return R"({"$schema":")" + kMcpSchema + R"(","mcpServers":{)" + std::string(servers) + "}}";
}

// Keeps the order in which findings were added and gives an empty list for a code that never
// occurred. Tests can then compare the whole list, which also catches extra findings.
std::vector<std::string> messages(const PluginValidationReport& r, std::string_view code) {
  std::vector<std::string> out;
  for (const PackageFinding& f : r.checks) {
    if (f.code == code) out.push_back(f.message);
  }
  return out;
}

// Covers the line between returning nothing and claiming the package: the schema prefix, readable
// JSON, and the wrapping folder, which counts only when it is visible and holds every file.
TEST(AgentPluginsPackage, RecognitionLeavesOtherBundlesAlone) {
  struct Case {
    std::string name;
    std::vector<BundleFile> files;
    bool recognised;
  };
  const std::vector<Case> cases = {
      {"no schema", {{"plugin.json", R"({"name":"x"})"}}, false},
      {"schema elsewhere",
       {{"plugin.json", R"({"$schema":"https://example.com/schemas/1.0.0/plugin.schema.json"})"}},
       false},
      {"not an object", {{"plugin.json", "[]"}}, false},
      {"not json", {{"plugin.json", "{"}}, false},
      {"root", {{"plugin.json", manifest()}}, true},
      {"one folder", {{"x/README.md", "# X"}, {"x/plugin.json", manifest()}}, true},
      {"a file outside the folder", {{"README.md", "# X"}, {"x/plugin.json", manifest()}}, false},
      {"hidden folder", {{".x/plugin.json", manifest()}}, false},
  };
  for (const Case& c : cases) {
    // A fresh report for each case, so that findings from one cannot hide or satisfy the check on
    // another.
    PluginValidationReport report;
    auto projection = project_agent_plugins_package(c.files, report);
    EXPECT_EQ(projection.has_value(), c.recognised) << c.name;
    if (!c.recognised) {
      // A package that is not recognised must leave the report untouched, or the user would see
      // findings from a reader that did not handle it.
      EXPECT_TRUE(report.checks.empty()) << c.name;
    }
  }
}

// Runs each manifest through the public entry point and checks both outcomes: an accepted one gets
// the detected finding and has its files read, a refused one gets exactly one error and an empty
// shell.
TEST(AgentPluginsPackage, ManifestRules) {
  struct Case {
    std::string manifest;
    std::string error;  // empty: accepted
  };
  // Needed beside manifest() because that helper fixes the name, and a second "name" member would
  // make the JSON ambiguous.
  const auto named = [](std::string_view name) {
    return R"({"$schema":")" + kPluginSchema + R"(","name":")" + std::string(name) + R"("})";
  };
  // The names of 64 and 65 letters sit on either side of the length limit. The 2.0.0 schema shares
  // the prefix, so it must be claimed and refused, not left to other readers. The null license
  // shows that a present null is not the same as an absent field.
  const std::vector<Case> cases = {
      {named("my-plugin"), ""},
      {named("a.b"), ""},
      {named("My-plugin"), "plugin.json name is missing or invalid"},
      {named("-plugin"), "plugin.json name is missing or invalid"},
      {named("plugin-"), "plugin.json name is missing or invalid"},
      {named("my--plugin"), "plugin.json name is missing or invalid"},
      {named("my..plugin"), "plugin.json name is missing or invalid"},
      {named(std::string(65, 'a')), "plugin.json name is missing or invalid"},
      {named(std::string(64, 'a')), ""},
      {manifest(R"(,"version":1)"), "plugin.json version must be a string"},
      {manifest(R"(,"license":null)"), "plugin.json license must be a string"},
      {manifest(R"(,"author":"Ann")"), "plugin.json author is invalid"},
      {manifest(R"(,"author":{"name":"Ann","team":"x"})"), "plugin.json author is invalid"},
      {manifest(R"(,"author":{"name":"Ann","email":"a@b.c"})"), ""},
      {manifest(R"(,"keywords":["a",1])"), "plugin.json keywords must be an array of strings"},
      {R"({"$schema":"https://agentplugins.org/schemas/2.0.0/plugin.schema.json","name":"x"})",
       "Unsupported Agent Plugins version: "
       "https://agentplugins.org/schemas/2.0.0/plugin.schema.json"},
  };
  for (const Case& c : cases) {
    PluginValidationReport report;
    // README.md is there as a probe: it shows up under documentation only when the reader goes on
    // to the rest of the bundle.
    auto projection =
        project_agent_plugins_package({{"plugin.json", c.manifest}, {"README.md", "# Doc"}}, report);
    // Stops the test here because the lines below read through the optional.
    ASSERT_TRUE(projection) << c.manifest;
    const std::vector<std::string> failed = messages(report, "compat.agent_plugins.manifest");
    if (c.error.empty()) {
      EXPECT_TRUE(failed.empty()) << c.manifest;
      EXPECT_EQ(messages(report, "compat.agent_plugins.detected").size(), 1u) << c.manifest;
      EXPECT_EQ(projection->at("documentation").as_array().size(), 1u);
    } else {
      // Comparing with a list of one shows that checking ends at the first broken rule.
      EXPECT_EQ(failed, std::vector<std::string>{c.error}) << c.manifest;
      EXPECT_EQ(report.status, "invalid");
      // Nothing else of the bundle is read.
      EXPECT_TRUE(projection->at("documentation").as_array().empty());
      // The manifest's own name must not show through either; the refused package keeps only the
      // shell's defaults.
      EXPECT_EQ(projection->at("package").at("name"), "");
      EXPECT_EQ(projection->at("blockedRuntimeRights").as_array().size(), 5u);
    }
  }
}

// One bundle inside a "pkg" folder exercises several steps together: cutting the folder, sorting
// the warnings, taking the interface from the extension, filling gaps from author and homepage,
// and choosing the skills.
TEST(AgentPluginsPackage, ValidBundleProjectsPackageSkillsAndWarnsOnUnknownKeys) {
  PluginValidationReport report;
  // The unknown keys are written as zeta, then alpha, to prove that the sorting is the reader's
  // work. The padded homepage and author name show the trimming. Of the three skills one is right,
  // one has a name that differs from its folder, and one lies too deep.
  auto projection = project_agent_plugins_package(
      {{"pkg/plugin.json",
        manifest(R"(,"zeta":1,"alpha":2,"homepage":"  https://acme.test  ",)"
                 R"("author":{"name":" Acme "},)"
                 R"("extensions":{"com.openai":{"interface":{"displayName":"My Plugin"}}})")},
       {"pkg/skills/good/SKILL.md", "---\nname: good\ndescription: Does good\n---\nBody"},
       {"pkg/skills/bad/SKILL.md", "---\nname: other\ndescription: Wrong name\n---\n"},
       {"pkg/skills/deep/er/SKILL.md", "---\nname: er\ndescription: Too deep\n---\n"}},
      report);
  ASSERT_TRUE(projection);
  EXPECT_EQ(projection->at("sourceDialect"), "agent_plugins");
  // Alphabetical order, the reverse of how the manifest lists them.
  EXPECT_EQ(messages(report, "compat.agent_plugins.manifest.unknown_field"),
            (std::vector<std::string>{"Ignored unknown plugin.json field 'alpha'.",
                                      "Ignored unknown plugin.json field 'zeta'."}));
  const bj::value& package = projection->at("package");
  EXPECT_EQ(package.at("name"), "my-plugin");
  // Comes from the com.openai extension. That interface gives no developer or website, so the next
  // two values have to come from the author and the homepage.
  EXPECT_EQ(package.at("displayName"), "My Plugin");
  EXPECT_EQ(package.at("developerName"), "Acme");
  EXPECT_EQ(package.at("websiteUrl"), "https://acme.test");
  const bj::array& skills = projection->at("skills").as_array();
  // Must stop the test on failure, since the lines below index the first element.
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].at("id"), "good");
  // The path no longer has "pkg/", which shows that the folder was cut before the skills were
  // read.
  EXPECT_EQ(skills[0].at("relativePath"), "skills/good/SKILL.md");
  EXPECT_EQ(skills[0].at("projectedTarget"), "nuvra_skill_install");
  EXPECT_TRUE(std::string_view(skills[0].at("digest").as_string()).starts_with("sha256:"));
  // Only the misnamed skill is reported. The one under deep/er is left out without a word, so a
  // second message here would be a failure.
  EXPECT_EQ(messages(report, "compat.agent_plugins.skills.skipped"),
            std::vector<std::string>{
                "Skipped skills/bad: SKILL.md must declare a matching name and a description."});
  // The unknown fields and the skipped skill are warnings, and none of them makes the package
  // invalid.
  EXPECT_EQ(report.status, "warning");

  // A SKILL.md directly under skills/ names no folder: not a skill file, no finding.
  PluginValidationReport bare;
  // At 15 characters the path passes both the prefix and the suffix test, because they share its
  // one slash. The length test is what keeps it out.
  auto unnamed = project_agent_plugins_package(
      {{"plugin.json", manifest()}, {"skills/SKILL.md", "no front matter"}}, bare);
  ASSERT_TRUE(unnamed);
  EXPECT_EQ(unnamed->at("skills"), bj::array());
  EXPECT_TRUE(messages(bare, "compat.agent_plugins.skills.skipped").empty());
}

// Each case puts a single entry into an otherwise valid mcp.json, so the outcome depends on that
// entry alone: either one server and no skip message, or no server and exactly the expected
// reason.
TEST(AgentPluginsPackage, McpServerRules) {
  struct Case {
    std::string entry;
    std::string skipped;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {R"({"type":"stdio","command":"node"})", ""},
      {R"({"type":"stdio","command":"./bin/run"})", ""},
      {R"({"type":"stdio","command":"./run.sh","args":["-v"],"env":{"B":"1","A":"2"}})", ""},
      {R"({"type":"stdio","command":"bin/run"})",
       "command must be one executable name or a ./ path"},
      {R"({"type":"stdio","command":"a\\b"})", "command must be one executable name or a ./ path"},
      {R"({"type":"stdio","command":"./"})", "command must be one executable name or a ./ path"},
      {R"({"type":"stdio","command":"./../x"})", "command must be one executable name or a ./ path"},
      {R"({"type":"stdio","command":"node x"})", "command must be one executable name or a ./ path"},
      {R"({"type":"stdio","command":"node","args":[1]})", "args must be an array of strings"},
      {R"({"type":"stdio","command":"node","env":{"PLUGIN_DATA":"/"}})",
       "env must not set PLUGIN_ROOT or PLUGIN_DATA"},
      {R"({"type":"stdio","command":"node","env":{"A":1}})", "env must be an object of strings"},
      {R"({"type":"stdio","command":"node","cwd":"sub"})",
       "cwd must be a ./ path or under ${PLUGIN_ROOT}"},
      {R"({"type":"stdio","command":"node","cwd":"./a/../.."})", "cwd must stay inside the plugin"},
      {R"({"type":"stdio","command":"node","cwd":3})", "cwd must be a string"},
      {R"({"type":"stdio","command":"node","url":"https://x.test"})", "unknown field 'url'"},
      {R"({"type":"http","url":"https://x.test"})", "type must be stdio, streamable-http or sse"},
      {R"("text")", "entry must be an object"},
      {R"({"type":"streamable-http","url":"https://any.example/mcp"})", ""},
      {R"({"type":"sse","url":"http://127.3.4.5:9/sse"})", ""},
      {R"({"type":"sse","url":"http://LocalHost:9/sse"})", ""},
      {R"({"type":"sse","url":"http://[::1]:9/sse"})", ""},
      {R"({"type":"sse","url":"http://example.com/sse"})",
       "url must be absolute, with HTTPS unless it is loopback"},
      {R"({"type":"sse","url":"/relative"})",
       "url must be absolute, with HTTPS unless it is loopback"},
      {R"({"type":"sse","url":"https://x.test","headers":{"A":"1","a":"2"}})",
       "headers repeat a name with different casing"},
      {R"({"type":"sse","url":"https://x.test","headers":{"A":1}})",
       "headers must be an object of strings"},
  };
  for (const Case& c : cases) {
    PluginValidationReport report;
    // Every entry is stored under the name "s", which is why the expected messages below all name
    // that server.
    auto projection = project_agent_plugins_package(
        {{"plugin.json", manifest()}, {"mcp.json", mcp(R"("s":)" + c.entry)}}, report);
    // A refused server must not cost the package its projection, so this holds for the failing
    // cases too.
    ASSERT_TRUE(projection) << c.entry;
    const bj::array& servers = projection->at("mcpServers").as_array();
    const std::vector<std::string> skipped =
        messages(report, "compat.agent_plugins.mcp.server_skipped");
    if (c.skipped.empty()) {
      EXPECT_TRUE(skipped.empty()) << c.entry << ": " << (skipped.empty() ? "" : skipped[0]);
      EXPECT_EQ(servers.size(), 1u) << c.entry;
    } else {
      // The exact list also proves that an entry is reported once, with the first reason found.
      EXPECT_EQ(skipped, std::vector<std::string>{"Skipped MCP server 's': " + c.skipped})
          << c.entry;
      EXPECT_TRUE(servers.empty()) << c.entry;
    }
  }
}

// Checks the finished records as text. The header value and the env values contain "hidden", and
// an exact comparison would fail if either got into the output.
TEST(AgentPluginsPackage, McpEntriesAreWrittenWithoutSecretsAndSorted) {
  PluginValidationReport report;
  // The servers are listed as web, local, bad and the env names as TOKEN, A, so the expected order
  // can only come from sorting. The bad entry sits beside two good ones to show that skipping it
  // leaves them alone.
  auto projection = project_agent_plugins_package(
      {{"plugin.json", manifest()},
       {"mcp.json",
        mcp(R"("web":{"type":"streamable-http","url":"https://x.test/mcp",)"
            R"("headers":{"Authorization":"Bearer hidden"}},)"
            R"("local":{"type":"stdio","command":"node","cwd":"${PLUGIN_ROOT}/sub",)"
            R"("env":{"TOKEN":"hidden-too","A":"x"}},)"
            R"("bad":{"type":"stdio","command":"node","env":{"PLUGIN_DATA":"/"}})")}},
      report);
  ASSERT_TRUE(projection);
  // Serialising pins the order of the fields as well as their values. The cwd "${PLUGIN_ROOT}/sub"
  // comes out as "sub", and streamable-http as "http". Each record fills its own transport's
  // fields and has null or an empty list in the others.
  EXPECT_EQ(bj::serialize(projection->at("mcpServers")),
            R"([{"serverId":"local","transportKind":"stdio","hasCommand":true,"hasUrl":false,)"
            R"("command":"node","args":[],"cwd":"sub","url":null,"envKeys":["A","TOKEN"],)"
            R"("relativePath":"mcp.json","projectedTarget":"nuvra_mcp_server_candidate",)"
            R"("state":"needs_review"},)"
            R"({"serverId":"web","transportKind":"http","hasCommand":false,"hasUrl":true,)"
            R"("command":null,"args":[],"cwd":null,"url":"https://x.test/mcp","envKeys":[],)"
            R"("relativePath":"mcp.json","projectedTarget":"nuvra_mcp_server_candidate",)"
            R"("state":"needs_review"}])");
  // The server is still projected even though its headers are dropped, so this warning is how the
  // user learns of the loss.
  EXPECT_EQ(messages(report, "compat.agent_plugins.mcp.headers_not_projected"),
            std::vector<std::string>{"MCP server 'web' declares headers, which Nuvra does not send."});
  // Counting is enough here, since the wording for this refusal is checked in McpServerRules.
  EXPECT_EQ(messages(report, "compat.agent_plugins.mcp.server_skipped").size(), 1u);
}

// Faults of the file as a whole must remove all servers, in contrast to the rules above, where a
// bad entry removes only itself.
TEST(AgentPluginsPackage, AFileLevelMcpFaultDisablesEveryServer) {
  struct Case {
    std::string text;
    std::string why;
  };
  // A valid entry, used in the cases with an extra field or the wrong schema. It would be accepted
  // on its own, so an empty result there can only come from the file around it.
  const std::string server = R"({"type":"stdio","command":"node"})";
  const std::vector<Case> cases = {
      {"{", "mcp.json is not valid JSON"},
      {"[]", "mcp.json must be an object"},
      {R"({"$schema":")" + kMcpSchema + R"(","mcpServers":{"a":)" + server + R"(},"x":1})",
       "mcp.json has an unknown top-level field"},
      {R"({"$schema":")" + kPluginSchema + R"(","mcpServers":{"a":)" + server + "}}",
       "mcp.json must declare the matching $schema"},
      {R"({"$schema":")" + kMcpSchema + R"(","mcpServers":[]})", "mcp.json must declare mcpServers"},
  };
  for (const Case& c : cases) {
    PluginValidationReport report;
    auto projection =
        project_agent_plugins_package({{"plugin.json", manifest()}, {"mcp.json", c.text}}, report);
    // The plugin itself stays recognised and projected; only its servers are lost.
    ASSERT_TRUE(projection) << c.text;
    EXPECT_TRUE(projection->at("mcpServers").as_array().empty()) << c.text;
    EXPECT_EQ(messages(report, "compat.agent_plugins.mcp.invalid"),
              std::vector<std::string>{"MCP is disabled for this plugin: " + c.why});
    // A broken mcp.json is a warning and must not turn the plugin invalid.
    EXPECT_EQ(report.status, "warning") << c.text;
  }
}

// Supplies the temporary folder that the pipeline test writes its package into.
class AgentPluginsPipelineTest : public testing::TestEnvironment {};

// Goes through validate_plugin_package with real files instead of calling the reader directly, so
// it also covers which reader is given the package when two manifests are present.
TEST_F(AgentPluginsPipelineTest, AFolderBundleIsReadBeforeTheCodexReader) {
  const fs::path pkg = temp_path() / "bundle";
  // Creates the parent folders first, because the paths given below reach into folders that do not
  // exist yet.
  const auto put = [&](const std::string& rel, std::string_view text) {
    fs::create_directories((pkg / rel).parent_path());
    testing::write_file(pkg / rel, text);
  };
  put("plugin.json", manifest());
  // The differing name and display name reveal which manifest each projected value came from. The
  // main manifest has no interface extension, so the reader turns to this one for it.
  put(".codex-plugin/plugin.json", R"({"name":"codex-side","interface":{"displayName":"Codex"}})");
  put("mcp.json", mcp(R"("a":{"type":"stdio","command":"node"})"));
  put("skills/a/SKILL.md", "---\nname: a\ndescription: A\n---\n");
  auto report = validate_plugin_package(pkg.string(), "local_directory");
  // Both asserts guard the dereference after them: first that validation gave a report at all,
  // then that the report carries a projection.
  ASSERT_TRUE(report) << report.error().text();
  ASSERT_TRUE(report->compatibility_projection);
  const bj::value& p = *report->compatibility_projection;
  EXPECT_EQ(p.at("sourceDialect"), "agent_plugins");
  // The Codex manifest lends only its interface.
  EXPECT_EQ(p.at("package").at("name"), "my-plugin");
  // Taken from the Codex manifest, while the name checked above is still the main manifest's.
  EXPECT_EQ(p.at("package").at("displayName"), "Codex");
  EXPECT_EQ(p.at("mcpServers").as_array().size(), 1u);
  EXPECT_EQ(p.at("skills").as_array().size(), 1u);
  // A single finding with this prefix would mean that the Codex reader had also worked on the
  // package.
  for (const PackageFinding& f : report->checks) {
    EXPECT_FALSE(f.code.starts_with("compat.codex.")) << f.code;
  }
  // Being recognised and projected does not give the package a lock record.
  EXPECT_EQ(report->candidate_lock_record, std::nullopt);
}

}  // namespace
}  // namespace nuvra::domain::plugins
