// Imported plugin records: slugs, identity from the plugin key, one capability per projected
// item with its kind's activation and risk, and the digests over the projection.
#include "domain/plugins/imported_plugin_record.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "utils/json_reader.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// Fixes the expected slugs and import records by example. Slug tables feed texts to the slug
// functions, and the record tests run project_imported_plugin_record on small JSON projections and
// compare the resulting fields, in one case over the whole list of capabilities. The codex origin
// below is shared by the record tests, so its texts reappear in the expected ids, digest prefixes
// and provenance notes. The expected literals are written out by hand, so a change to a slug or
// digest prefix has to be made here too.
const PluginImportOrigin kCodex{"codex",
                                "Codex",
                                "codex-cache-projection",
                                "codex-projection",
                                "codex-bundle",
                                "Imported from Codex bundle as Nuvra-owned capability records."};

// ASSERT_TRUE can't be used in a function that returns a value, so a parse failure is reported
// through EXPECT_TRUE. The text passed in must be valid JSON, since the parsed value is
// dereferenced right after.
bj::value projection(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << parsed.error().text();
  return *parsed;
}

TEST(CapabilitySlug, Cases) {
  struct Case {
    std::string_view in, out;
  };
  // A colon and the bytes of a non-ASCII letter are dropped without leaving a separator, so
  // "SessionStart:0" gives "sessionstart0" and "Café@Mkt" gives "caf-mkt". The slash in "-x/y-" is
  // dropped as well, which is where this slug differs from the skill one below.
  for (const Case& c : std::vector<Case>{{"My Plugin_v2", "my-plugin-v2"},
                                         {"...", "unknown"},
                                         {"", "unknown"},
                                         {"a--b", "a-b"},
                                         {"SessionStart:0", "sessionstart0"},
                                         {"Café@Mkt", "caf-mkt"},
                                         {"-x/y-", "xy"}}) {
    EXPECT_EQ(capability_slug(c.in), c.out) << c.in;
  }
}

TEST(SkillSlug, PartsAndDefaultIds) {
  struct Part {
    std::string_view in, out;
  };
  // Here "/" separates, so "x/y" becomes "x-y". A mixed run of separators collapses to one:
  // "-a_-__-b-" loses its ends and keeps a single "-" between a and b. Text with nothing usable
  // stays empty instead of turning into "unknown".
  for (const Part& c : std::vector<Part>{{"-a_-__-b-", "a-b"},
                                         {"Ünï/Dé", "n-d"},
                                         {"x/y", "x-y"},
                                         {"...", ""},
                                         {"", ""}}) {
    EXPECT_EQ(slugify_skill_part(c.in), c.out) << c.in;
  }
  struct Id {
    std::string_view plugin, skill, out;
  };
  // "!!!" slugs to nothing, so the plugin part and its "-" are both left out. An "unknown" there
  // would end up inside the id, which is why the empty result of the skill slug matters.
  for (const Id& c : std::vector<Id>{{"My Tools", "Deep.Research", "codex-my-tools-deep-research"},
                                     {"!!!", "Deep.Research", "codex-deep-research"},
                                     {"My Tools", "", "codex-my-tools"},
                                     {"", "?", "codex-skill"}}) {
    EXPECT_EQ(plugin_skill_slug("codex", c.plugin, c.skill), c.out) << c.plugin << c.skill;
  }
}

TEST(ImportedPluginRecord, IdentityFromThePluginKey) {
  struct Case {
    const char *key, *plugin_id, *publisher_id, *publisher_name;
  };
  // The last key shows that the first "@" splits: "tool@a@b" is the name "tool" and the
  // marketplace "a@b". Ids carry the slugged marketplace "a-b", while the publisher's display name
  // keeps the text as it was written.
  for (const Case& c : std::vector<Case>{
           {"tool@My Market", "nuvra.codex.my-market.tool", "codex.my-market", "Codex My Market"},
           {"tool", "nuvra.codex.local.tool", "codex.local", "Codex local"},
           {"tool@a@b", "nuvra.codex.a-b.tool", "codex.a-b", "Codex a@b"},
       }) {
    auto r = project_imported_plugin_record(
        kCodex, c.key, "codex-plugin://x",
        projection(R"({"sourceDialect":"codex_plugin","package":{"name":"tool"}})"), "t");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->at("pluginId"), c.plugin_id) << c.key;
    EXPECT_EQ(r->at("publisherId"), c.publisher_id) << c.key;
    EXPECT_EQ(r->at("publisherDisplayName"), c.publisher_name) << c.key;
  }
  // A package name of blanks counts as absent, so the display name comes from the key's name part,
  // with its outer spaces kept. The projection has no version and no item lists either, which
  // brings out the default version and an empty capability array.
  auto blank = project_imported_plugin_record(
      kCodex, " Raw Name @m", "s",
      projection(R"({"sourceDialect":"codex_plugin","package":{"name":"  "}})"), "t");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->at("displayName"), " Raw Name ");
  EXPECT_EQ(blank->at("version"), "0.0.0-codex");
  EXPECT_TRUE(blank->at("runtimeCapabilities").as_array().empty());
  EXPECT_EQ(blank->at("lifecycleState"), "needs-review");
  EXPECT_EQ(blank->at("trustLevel"), "community-unreviewed");
  EXPECT_EQ(blank->at("signatureStatus"), "codex-cache-projection");
  EXPECT_EQ(blank->at("review"),
            (bj::object{{"status", "pending"}, {"notes", kCodex.provenance_note}}));
  EXPECT_EQ(blank->at("lifecycleGate").at("status"), "installed_disabled");
  EXPECT_FALSE(blank->contains("previousRecord"));
  const std::string manifest(blank->at("manifestDigest").as_string());
  const std::string package(blank->at("packageDigest").as_string());
  // This has to be an ASSERT: the substr below throws when the text is shorter than the prefix it
  // skips.
  ASSERT_TRUE(manifest.starts_with("codex-projection:sha256:"));
  // Past their own prefixes, 17 and 13 characters long, both digests must hold the same "sha256:"
  // text, so one hash over the projection serves as manifest and package digest.
  EXPECT_EQ(manifest.substr(std::string("codex-projection:").size()),
            package.substr(std::string("codex-bundle:").size()));
  // SHA-256 gives 32 bytes, hence 64 hex digits after the 20 characters of prefix.
  EXPECT_EQ(package.size(), std::string("codex-bundle:sha256:").size() + 64);
}

TEST(ImportedPluginRecord, OneCapabilityPerItemInListOrder) {
  // Ten items in all; the empty agents list must add none. The three hooks share one event name so
  // that the test can see whether their ids stay distinct.
  auto r = project_imported_plugin_record(kCodex, "tool@mk", "s", projection(R"({
    "sourceDialect":"codex_plugin",
    "package":{"name":"tool","version":"1.2.0","displayName":"Tool"},
    "documentation":[{"id":"readme","relativePath":"README.md","digest":"d","projectedTarget":"doc","state":"projected"}],
    "assets":[{"relativePath":"assets/icon.svg","assetKind":"icon","mediaType":"image/svg+xml","digest":"d","projectedTarget":"asset","state":"projected"}],
    "skills":[{"id":"s1","name":"Skill","relativePath":"skills/s1/SKILL.md","digest":"sd","projectedTarget":"skill","state":"projected"}],
    "commands":[{"id":"go","relativePath":"commands/go.md","sourceFormat":"markdown","hasPrompt":true,"hasDescription":true,"hasTemplateIncludes":false,"projectedTarget":"cmd","state":"preview_only"}],
    "agents":[],
    "mcpServers":[{"serverId":"srv","transportKind":"stdio","hasCommand":true,"hasUrl":false,"command":"node","args":["a"],"cwd":".","envKeys":["TOKEN"],"relativePath":".mcp.json","projectedTarget":"nuvra_mcp_server_candidate","state":"needs_review"}],
    "appDependencies":[{"appKey":"gh","connectorId":"github","required":true,"relativePath":".app.json","projectedTarget":"app","state":"needs_review"},
                       {"appKey":"sl","required":false,"relativePath":".app.json","projectedTarget":"app","state":"needs_review"}],
    "hooks":[{"event":"SessionStart","scriptSummary":"a","risk":"low","state":"quarantined"},
             {"event":"SessionStart","matcher":"x","scriptSummary":"b","risk":"low","state":"quarantined"},
             {"event":"SessionStart","scriptSummary":"c","risk":"low","state":"quarantined"}]})"),
                                          "2026-01-01T00:00:00+00:00");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->at("version"), "1.2.0");
  EXPECT_EQ(r->at("displayName"), "Tool");
  struct Expect {
    const char *id, *display, *activation, *risk;
    bool grant;
  };
  // The asset has no id, so its path is slugged: "assets/icon.svg" loses the slash and gives
  // "assetsicon-svg", while the asset kind is displayed. Grants follow the "required" flag of the
  // app dependency, true for gh and false for sl. Hooks are numbered by position, which keeps
  // three SessionStart ids apart.
  const std::vector<Expect> expected{
      {"codex.documentation.readme", "readme", "ready", "low", false},
      {"codex.asset.assetsicon-svg", "icon", "ready", "low", false},
      {"codex.skill.s1", "Skill", "ready", "low", false},
      {"codex.command.go", "go", "needs_runtime_activation", "medium", false},
      {"codex.mcp_server.srv", "srv", "needs_runtime_activation", "high", false},
      {"codex.app_dependency.gh", "gh", "needs_connection_activation", "medium", true},
      {"codex.app_dependency.sl", "sl", "needs_connection_activation", "medium", false},
      {"codex.lifecycle_hook.sessionstart0", "SessionStart", "needs_runtime_activation", "high",
       false},
      {"codex.lifecycle_hook.sessionstart1", "SessionStart", "needs_runtime_activation", "high",
       false},
      {"codex.lifecycle_hook.sessionstart2", "SessionStart", "needs_runtime_activation", "high",
       false},
  };
  const bj::array& caps = r->at("runtimeCapabilities").as_array();
  // The loop indexes the expected list by position in the result, so a size mismatch has to stop
  // the test first.
  ASSERT_EQ(caps.size(), expected.size());
  for (std::size_t i = 0; i < caps.size(); ++i) {
    EXPECT_EQ(caps[i].at("capabilityId"), expected[i].id) << i;
    EXPECT_EQ(caps[i].at("displayName"), expected[i].display) << i;
    EXPECT_EQ(caps[i].at("activationState"), expected[i].activation) << i;
    EXPECT_EQ(caps[i].at("riskLevel"), expected[i].risk) << i;
    EXPECT_EQ(caps[i].at("grantRequired"), expected[i].grant) << i;
  }
  std::vector<std::string> keys;
  // Boost.JSON objects keep insertion order but compare equal regardless of it, so the keys are
  // collected into a vector to pin their order as well.
  for (const auto& kv : caps[0].as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "capabilityId", "capabilityKind",
                                            "sourceId", "displayName", "description", "sourcePath",
                                            "projectedTarget", "runtimeTarget", "activationState",
                                            "grantRequired", "riskLevel", "metadataJson"}));
  // Metadata copies the named fields only: no digest of documentation, no hasDescription.
  EXPECT_EQ(caps[0].at("metadataJson"), (bj::object{{"state", "projected"}}));
  EXPECT_FALSE(caps[3].at("metadataJson").as_object().contains("hasDescription"));
  // The projected server item has no connectorId; the import is expected to supply this one.
  EXPECT_EQ(caps[4].at("metadataJson").at("connectorId"), "mcp");
  EXPECT_EQ(caps[4].at("metadataJson").at("cwd"), ".");
  EXPECT_EQ(caps[4].at("metadataJson").at("envKeys"), (bj::array{"TOKEN"}));
  // The source id joins event and index with a colon, which the slug in the capability id then
  // drops.
  EXPECT_EQ(caps[7].at("sourceId"), "SessionStart:0");
  EXPECT_TRUE(caps[7].at("sourcePath").is_null());
  EXPECT_EQ(caps[7].at("projectedTarget"), "nuvra_lifecycle_hook_candidate");
  // The second hook is the one with a matcher, and the matcher serves as its description.
  EXPECT_EQ(caps[8].at("description"), "x");
  // The hook's own "low" survives in the metadata, although the record's riskLevel for hooks is
  // "high".
  EXPECT_EQ(caps[8].at("metadataJson").at("risk"), "low");
}

}  // namespace
}  // namespace nuvra::domain::plugins
