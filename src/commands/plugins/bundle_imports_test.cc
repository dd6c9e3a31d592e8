// Codex and Claude Code plugins taken over through the commands: a whole bundle becomes a
// plugin record of ours, one projected skill an installed skill under its plugin's source; the
// refusals name the tool and touch nothing.
#include "commands/plugins/bundle_imports.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/skills/skills_registry.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "storage_plane/data_dir.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"

namespace nuvra::commands::plugins {
namespace {

namespace bj = boost::json;
namespace dp = domain::plugins;
namespace fs = std::filesystem;

// Calls the four import commands by name against plugin folders written to a temporary directory,
// to which the environment variables of both tools point. A test first writes the files, since the
// commands read them from disk, then sends JSON arguments and compares the answer. What was stored
// is read back separately from the plugin lockfile or the skills registry, so that an answer alone
// does not count as proof.
class BundleImportsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // State cached by an earlier test must not show up here, or the checks for an empty store
    // would see its plugins.
    storage_plane::reset_caches_for_testing();
    // These redirects keep the lookups inside the temporary folder instead of the developer's own
    // plugin folders.
    env_.set("CODEX_HOME", codex().string());
    env_.set("CLAUDE_PLUGINS_HOME", claude().string());
    env_.set("HOME", (temp_path() / "home").string());
  }
  fs::path codex() const { return temp_path() / "codex"; }
  fs::path claude() const { return temp_path() / "claude"; }
  // A cached Codex bundle "notes@mk" with one skill and, beside it, a file that is no skill.
  fs::path codex_bundle() {
    // The cache folder alone is not enough: a key that is missing from this file is refused as not
    // registered.
    testing::write_file(codex() / "config.toml", "[plugins.\"notes@mk\"]\nenabled = true\n");
    // The key's halves trade places in the path: "notes@mk" lies under mk/notes, followed by the
    // version.
    const fs::path folder = codex() / "plugins/cache/mk/notes/1.2.0";
    testing::write_file(folder / ".codex-plugin/plugin.json",
                        R"({"name":"notes","version":"1.2.0","description":"Notes"})");
    testing::write_file(folder / "skills/summarize/SKILL.md",
                        "---\nname: summarize\ndescription: Sums up notes\n---\n\nSum up.\n");
    // Lets a test prove that the skill's whole folder is copied and not just SKILL.md.
    testing::write_file(folder / "skills/summarize/reference.md", "ref");
    return folder;
  }
  // Wraps the fields in "input", the argument name under which the commands are registered.
  static std::string input(const bj::object& o) { return bj::serialize(bj::object{{"input", o}}); }
  bool nothing_stored() {
    // A lockfile that cannot be loaded makes this false; it does not pass for an empty one.
    auto lockfile = dp::load_strict_plugin_lockfile();
    return lockfile && lockfile->plugins.empty();
  }
  testing::ScopedEnv env_;
};

// The key is sent with blanks around it, and both the answer and the stored record must carry the
// trimmed form.
TEST_F(BundleImportsTest, ACodexBundleBecomesAPluginRecordOfOurs) {
  codex_bundle();
  auto imported = call("plugin_import_codex_bundle", input({{"pluginKey", " notes@mk "}}));
  ASSERT_TRUE(imported.ok) << imported.error();
  auto parsed = json::parse(imported.json);
  ASSERT_TRUE(parsed);
  const bj::object& record = parsed->at("record").as_object();
  EXPECT_EQ(record.at("source"), "codex-plugin://notes@mk");
  EXPECT_TRUE(parsed->as_object().contains("validationReport"));
  auto lockfile = dp::load_strict_plugin_lockfile();
  ASSERT_TRUE(lockfile);
  ASSERT_EQ(lockfile->plugins.size(), 1u);
  EXPECT_EQ(dp::text_member(lockfile->plugins.begin()->second, "source"),
            "codex-plugin://notes@mk");
}

// Installs the same skill three times under different ids: one generated, one given as a title,
// one given while the skill is named by its path.
TEST_F(BundleImportsTest, AProjectedSkillInstallsUnderItsPluginsSource) {
  codex_bundle();
  auto installed =
      call("plugin_import_codex_projected_skill",
           input({{"pluginKey", "notes@mk"}, {"skillId", "summarize"}, {"targetSkillId", "   "}}));
  ASSERT_TRUE(installed.ok) << installed.error();
  auto entry = json::parse(installed.json);
  ASSERT_TRUE(entry);
  // Without a target the id is made of the tool, the plugin's name and the skill's id.
  EXPECT_EQ(entry->at("id"), "codex-notes-summarize");
  EXPECT_EQ(entry->at("source"), "codex_projection");
  EXPECT_EQ(entry->at("sourceUrl"), "codex-plugin://notes@mk/summarize");
  const fs::path copied = fs::path(std::string(entry->at("path").as_string()));
  EXPECT_TRUE(fs::exists(copied / "reference.md"));

  // The given target is made into a slug as well: " Note Sums " becomes "note-sums".
  auto renamed = call(
      "plugin_import_codex_projected_skill",
      input(
          {{"pluginKey", "notes@mk"}, {"skillId", "summarize"}, {"targetSkillId", " Note Sums "}}));
  ASSERT_TRUE(renamed.ok) << renamed.error();
  EXPECT_EQ(json::parse(renamed.json)->at("id"), "note-sums");

  // The skill may also be named by its relative path; the source keeps the name as given.
  auto by_path = call("plugin_import_codex_projected_skill",
                      input({{"pluginKey", "notes@mk"},
                             {"skillId", " skills/summarize/SKILL.md "},
                             {"targetSkillId", "by-path"}}));
  ASSERT_TRUE(by_path.ok) << by_path.error();
  EXPECT_EQ(json::parse(by_path.json)->at("sourceUrl"),
            "codex-plugin://notes@mk/skills/summarize/SKILL.md");
}

// Runs the refusals one after another on one store and checks at the end that it is still empty.
TEST_F(BundleImportsTest, RefusalsNameTheToolAndTouchNothing) {
  codex_bundle();
  // A cached plugin no reader projects, and an Agent Plugins one whose skills are installed
  // by their own path, not imported as projected skills.
  testing::write_file(codex() / "config.toml",
                      "[plugins.\"notes@mk\"]\nenabled = true\n[plugins.\"bare@mk\"]\nenabled = "
                      "true\n[plugins.\"agent@mk\"]\nenabled = true\n");
  // The manifest lies at the root and has no schema member, unlike the other two plugins, and
  // validation yields no projection for it.
  testing::write_file(codex() / "plugins/cache/mk/bare/1.0.0/plugin.json", R"({"name":"bare"})");
  // The list exists but is empty, so the Claude case below is about an unregistered key and not
  // about an absent file.
  testing::write_file(claude() / "installed_plugins.json", R"({"plugins":{}})");
  const fs::path agent = codex() / "plugins/cache/mk/agent/1.0.0";
  testing::write_file(agent / "plugin.json",
                      R"({"$schema":"https://agentplugins.org/schemas/1.0.0/plugin.schema.json",)"
                      R"("name":"agent"})");
  // This skill is found by its id and refused afterwards, hence "not importable" and not "was not
  // found".
  testing::write_file(agent / "skills/a/SKILL.md", "---\nname: a\ndescription: A\n---\n");
  struct Case {
    const char* command;
    bj::object input;
    std::string error;
  };
  // Blank fields pass the argument reader and are refused by the command body in the tool's own
  // words. Missing fields are refused by the reader, whose text names the command and the field.
  const Case cases[] = {
      {"plugin_import_codex_bundle", {{"pluginKey", "   "}}, "Codex plugin key is required"},
      {"plugin_import_claude_bundle", {{"pluginKey", " "}}, "Claude plugin key is required"},
      {"plugin_import_codex_bundle",
       {{"pluginKey", "other"}},
       "Codex plugin is not registered in config.toml"},
      {"plugin_import_claude_bundle",
       {{"pluginKey", "other"}},
       "Claude plugin is not registered in installed_plugins.json"},
      {"plugin_import_codex_projected_skill",
       {{"pluginKey", "notes@mk"}, {"skillId", " "}},
       "Codex plugin key and skill id are required"},
      {"plugin_import_claude_projected_skill",
       {{"pluginKey", ""}, {"skillId", "x"}},
       "Claude plugin key and skill id are required"},
      {"plugin_import_codex_projected_skill",
       {{"pluginKey", "notes@mk"}, {"skillId", "nope"}},
       "Codex projected skill was not found"},
      {"plugin_import_codex_projected_skill",
       {{"pluginKey", "bare@mk"}, {"skillId", "x"}},
       "Codex plugin projection was not available"},
      {"plugin_import_codex_projected_skill",
       {{"pluginKey", "agent@mk"}, {"skillId", "a"}},
       "Codex projected skill is not importable as a Nuvra skill"},
      {"plugin_import_codex_bundle",
       {},
       "invalid args `input` for command `plugin_import_codex_bundle`: missing field "
       "`pluginKey`"},
      {"plugin_import_claude_projected_skill",
       {{"pluginKey", "k"}},
       "invalid args `input` for command `plugin_import_claude_projected_skill`: missing field "
       "`skillId`"},
  };
  // A failed expectation does not stop the loop, so the command name is printed to tell the cases
  // apart.
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.command, input(c.input)).error(), c.error) << c.command;
  }
  EXPECT_TRUE(nothing_stored());
  // Skill imports are stored in this registry and not in the lockfile, so both have to be checked.
  auto skills = skills::load_skills_registry();
  ASSERT_TRUE(skills);
  EXPECT_TRUE(skills->skills.empty());
}

}  // namespace
}  // namespace nuvra::commands::plugins
