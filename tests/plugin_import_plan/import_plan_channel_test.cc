// plugin_import_plan_preview, plugin_import_plan_apply and plugin_dsh_profile_candidates on
// head-less nuvra_desktop for a DSH profile under DSH_HOME: the profiles offered, preview, a
// stale digest refused, a subset applied with its outcomes (the skill in the store, the server
// in the registry disabled), read-only mode refused with nothing written; the installed Codex
// and Claude Code plugins listed with their compatibility projections while their files stay
// byte for byte the same; and a staged managed package imported by plan, installed with its
// plugin and gone with its uninstall.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "storage/read_only_guard.h"
#include "storage_plane/roots.h"
#include "storage_plane/state_layout.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Fixture for the import plan tests. It builds three plugin hosts under the test's temporary
// folder, a DSH home, a Codex home and a Claude Code plugin folder, and points the environment at
// them. No desktop is started here: a test first adds or replaces files, then calls
// start_desktop() itself, and from then on talks to the program only through commands, with ok()
// for an expected answer and refused() for an expected error text.
class ImportPlanChannelTest : public testing::DesktopChannelTest {
 protected:
  ImportPlanChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    // The three variables must be in place before a test calls start_desktop(), so that the
    // program under test looks into the temporary folders and not into the homes of whoever runs
    // the tests.
    env_.set("DSH_HOME", (temp_path() / "dsh").string());
    env_.set("CODEX_HOME", (temp_path() / "codex").string());
    env_.set("CLAUDE_PLUGINS_HOME", (temp_path() / "claude-plugins").string());
    // The profile's folder name is its plugin key, so this one is addressed as "work". The skill
    // folders are capitalised on purpose: the tests check that Writer keeps its id in the plan but
    // lands in the store as writer.
    const fs::path p = temp_path() / "dsh" / "profiles" / "work";
    testing::write_file(p / "skills" / "Writer" / "SKILL.md",
                        "---\nname: Writer\ndescription: Writes reports\n---\nWrite well.\n");
    testing::write_file(p / "skills" / "Reader" / "SKILL.md",
                        "---\nname: Reader\ndescription: Reads\n---\n");
    // The patch file is a YAML list put together from text: one entry that names the profile's
    // skill folder, then two servers. The "notes" server has an environment value so that a test
    // can see that only the key KEY, not the value v, appears in the plan.
    testing::write_file(
        p / "cordis.patch.yml",
        "- name: skill-dirs\n  config:\n    customSkillDirs: [" + (p / "skills").string() + "]\n" +
            mcp_entry("notes", "stdio", "command: node\n    args: [n.js]\n    env: {KEY: v}") +
            mcp_entry("web", "streamable-http", "url: https://mcp.example/mcp"));
    // A Codex plugin with a skill and a command, a Claude Code plugin with an agent.
    const fs::path codex = temp_path() / "codex";
    // The plugin key has to be quoted in the table header, because @ is not allowed in a bare TOML
    // key. Registration here and the cached files below are separate facts, and a plugin needs
    // both to get a plan.
    testing::write_file(codex / "config.toml", "[plugins.\"notes@market\"]\nenabled = true\n");
    // The key notes@market is turned round on disk: the marketplace folder comes first, then the
    // plugin, then the version.
    const fs::path cached = codex / "plugins" / "cache" / "market" / "notes" / "1.0.0";
    testing::write_file(cached / ".codex-plugin" / "plugin.json",
                        R"({"name":"notes","version":"1.0.0","description":"Notes"})");
    testing::write_file(cached / "skills" / "jot" / "SKILL.md",
                        "---\nname: jot\ndescription: Jot\n---\n");
    testing::write_file(cached / "commands" / "tidy.md", "---\ndescription: Tidy\n---\nTidy up.\n");
    const fs::path claude = temp_path() / "claude-plugins";
    // The Claude Code plugin is found through the installPath recorded in installed_plugins.json,
    // so this folder's name does not have to match the key helper@mk.
    const fs::path install = claude / "cache" / "helper";
    testing::write_file(claude / "installed_plugins.json",
                        R"({"version":2,"plugins":{"helper@mk":[{"scope":"user","installPath":")" +
                            install.string() + R"(","version":"0.2.0"}]}})");
    testing::write_file(install / ".claude-plugin" / "plugin.json",
                        R"({"name":"helper","version":"0.2.0"})");
    testing::write_file(install / "agents" / "reviewer.md",
                        "---\nname: reviewer\ndescription: Reviews\n---\nReview.\n");
    // This file goes to the Codex plugin, not to the Claude Code one being written just above. It
    // gives "notes" a server, notes-db, beside its skill and command.
    testing::write_file(cached / ".mcp.json",
                        R"({"mcpServers":{"notes-db":{"command":"node","args":["db.js"]}}})");
  }
  // Fingerprints a folder by hashing the path and content of each regular file below it. An edit,
  // a new file, a removal or a rename changes the result, but an added empty folder does not. Full
  // paths go into the hash, so a value is only good for comparison with another call on the same
  // folder within the same test.
  std::string tree(const fs::path& folder) {
    std::string all;
    for (auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.is_regular_file())
        all += e.path().string() + "\n" + testing::read_file(e.path()) + "\n";
    }
    return sha256_hex_of_bytes(all);
  }
  // Writes one server entry of a patch file. `rest` is placed after four spaces, which indent its
  // first line only, so any further line in it must bring its own four spaces to stay inside
  // `config`. The entry ends with a newline, so entries can be joined directly.
  static std::string mcp_entry(std::string_view server, std::string_view transport,
                               std::string_view rest) {
    return "- name: \"@deepseek-ai/dsh-mcp-client\"\n  config:\n    serverName: " +
           std::string(server) + "\n    transport: " + std::string(transport) + "\n    " +
           std::string(rest) + "\n";
  }
  // The source most tests ask for, the profile "work" in the object form. The same value can also
  // be sent as an array of kind and key, as the candidates test does.
  static bj::object source() { return bj::object{{"kind", "dsh_profile"}, {"pluginKey", "work"}}; }
  // The plan of `source` previewed, then applied with `selection` (its id lists) and its digest.
  bj::value apply_previewed(const bj::object& source, bj::object selection) {
    const bj::value plan =
        ok("plugin_import_plan_preview", bj::object{{"input", bj::object{{"source", source}}}});
    // An ASSERT macro cannot be used in a function that returns a value, so the failure is
    // recorded and the function leaves by hand. Without the return, the lookup of planDigest below
    // would throw on a value that is not an object.
    EXPECT_TRUE(plan.is_object()) << bj::serialize(plan);
    if (!plan.is_object()) return plan;
    selection["source"] = source;
    selection["planDigest"] = plan.at("planDigest");
    return ok("plugin_import_plan_apply", bj::object{{"input", std::move(selection)}});
  }
};

TEST_F(ImportPlanChannelTest, PreviewApplyAndReadOnly) {
  // Taken before the program starts, so that anything it writes into the DSH home, at start or
  // during the import, would show in the comparison further down.
  const std::string dsh_before = tree(temp_path() / "dsh");
  start_desktop();
  const bj::value plan =
      ok("plugin_import_plan_preview", bj::object{{"input", bj::object{{"source", source()}}}});
  ASSERT_TRUE(plan.is_object()) << bj::serialize(plan);
  const bj::value digest = plan.at("planDigest");
  // The length is 7 characters for "sha256:" plus 64 hex digits, 71 in all.
  ASSERT_TRUE(digest.is_string() && digest.as_string().size() == 71 &&
              digest.as_string().starts_with("sha256:"))
      << digest;
  // Every key written, absent ones as null; each server shows the one line it is started with.
  const auto skill_digest = [&](std::string_view id) {
    // The skill's one file: its path, a zero byte, its content and a zero byte.
    return "sha256:" +
           sha256_hex_of_bytes("SKILL.md" + std::string(1, '\0') +
                               testing::read_file(temp_path() / "dsh" / "profiles" / "work" /
                                                  "skills" / std::string(id) / "SKILL.md") +
                               std::string(1, '\0'));
  };
  // The digest is blanked in a copy, so that everything else can be compared as one string while
  // `digest` keeps the real value for the apply.
  bj::object shown = plan.as_object();
  shown["planDigest"] = "";
  // As the text is compared whole, key order counts too. Reader comes before Writer although it
  // was written second. The launch line joins the command and its arguments, "node" and [n.js]
  // giving "node n.js", and a streamable-http server is shown with transport "http" and its
  // address as the launch line.
  EXPECT_EQ(
      bj::serialize(shown),
      R"({"planDigest":"","source":{"kind":"dsh_profile","pluginKey":"work"},"dialect":"dsh_profile","name":"work",)"
      R"("displayName":null,"version":null,"skills":[{"id":"Reader","name":"Reader","description":"Reads",)"
      R"("digest":")" +
          skill_digest("Reader") +
          R"(","hasScripts":false,"targetSkillId":"reader",)"
          R"("conflict":false,"alreadyImported":false,"requiresMcp":[]},{"id":"Writer","name":"Writer",)"
          R"("description":"Writes reports","digest":")" +
          skill_digest("Writer") +
          R"(","hasScripts":false,)"
          R"("targetSkillId":"writer","conflict":false,"alreadyImported":false,"requiresMcp":[]}],)"
          R"("mcpServers":[{"id":"notes","transport":"stdio","launch":"node n.js","requiredEnvKeys":["KEY"],)"
          R"("alreadyRegistered":false},{"id":"web","transport":"http",)"
          R"x("launch":"https://mcp.example/mcp","requiredEnvKeys":[],"alreadyRegistered":false}],)x"
          R"("hostBound":[],"ignored":[],"completeness":"complete","gaps":[],"contentDigest":null,)"
          R"("nuvra":null,"commands":[],"agents":[]})");

  // The digest sent has the right prefix but is not the plan's, so this exercises the comparison
  // with the current plan and not the handling of an absent field. The answer is the bare error
  // code.
  EXPECT_EQ(refused("plugin_import_plan_apply",
                    bj::object{{"input", bj::object{{"source", source()},
                                                    {"planDigest", "sha256:1"},
                                                    {"skillIds", bj::array{"Writer"}}}}}),
            "plugin_import_plan_changed");
  // Leaving the digest out is a different refusal from sending a stale one. The check asks only
  // that the text names the field, so the wording around it may change.
  EXPECT_EQ(
      refused("plugin_import_plan_apply", bj::object{{"input", bj::object{{"source", source()}}}})
              .find("planDigest") != std::string::npos,
      true);
  // The input may also be sent as an array, read by position: source, digest, skill ids, server
  // ids. The trailing lists are left out here and count as empty, which is why commands and agents
  // come back as empty arrays.
  const bj::value applied = ok(
      "plugin_import_plan_apply",
      bj::object{{"input", bj::array{source(), digest, bj::array{"Writer"}, bj::array{"notes"}}}});
  ASSERT_TRUE(applied.is_object()) << bj::serialize(applied);
  EXPECT_EQ(
      bj::serialize(applied),
      R"({"pluginId":"dsh-profile://work","skills":[{"id":"Writer","status":"imported","detail":null}],)"
      R"("mcpServers":[{"id":"notes","status":"registered","detail":null}],"commands":[],"agents":[]})");
  // The stored skill is looked up by its target id, "writer", not by the id "Writer" used in the
  // selection.
  const bj::value skill = ok("get_skill_detail", bj::object{{"skillId", "writer"}});
  ASSERT_TRUE(skill.is_object()) << bj::serialize(skill);
  // The text is kept, not just parsed, because the read-only part below compares the file with it
  // byte for byte.
  const std::string servers = testing::read_file(storage_plane::state_path("mcp") / "servers.json");
  auto registry = json::parse(servers);
  ASSERT_TRUE(registry) << servers;
  // Only the selected server may be there, so "web", which was offered but not asked for, must be
  // absent. The size check also guards the index on the next line.
  ASSERT_EQ(registry->at("servers").as_array().size(), 1u);
  EXPECT_EQ(registry->at("servers").as_array()[0].at("enabled"), false);
  EXPECT_EQ(tree(temp_path() / "dsh"), dsh_before);

  // What was imported shows in the flags; the digest stays, so the same preview still applies.
  const bj::value after =
      ok("plugin_import_plan_preview", bj::object{{"input", bj::object{{"source", source()}}}});
  // The digest must not cover the imported and registered flags. If it did, importing one item
  // would make the plan stale for the items still to be taken from it.
  EXPECT_EQ(after.at("planDigest"), digest);
  // Index 1 is Writer, since the skills come as Reader, Writer. Index 0 of the servers is "notes".
  EXPECT_EQ(after.at("skills").as_array()[1].at("alreadyImported"), true);
  EXPECT_EQ(after.at("mcpServers").as_array()[0].at("alreadyRegistered"), true);

  // Read-only: refused, and neither the skill store nor the registry changes.
  testing::write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  // A preview is still answered in read-only mode. Its digest is used below, so that the refusal
  // cannot be put down to a stale plan.
  const bj::value again =
      ok("plugin_import_plan_preview", bj::object{{"input", bj::object{{"source", source()}}}});
  // The items asked for, Reader and "web", are the ones not imported yet. A write that slipped
  // through would therefore leave a new skill folder or a changed registry for the checks below.
  // The refusal ends in an operation name, which is not spelled like the command.
  EXPECT_EQ(refused("plugin_import_plan_apply",
                    bj::object{{"input", bj::object{{"source", source()},
                                                    {"planDigest", again.at("planDigest")},
                                                    {"skillIds", bj::array{"Reader"}},
                                                    {"mcpServerIds", bj::array{"web"}}}}}),
            std::string(storage::kReadOnlyRefusal) + "plugins.import_plan_apply");
  EXPECT_FALSE(fs::exists(storage_plane::components_dir() / "skills" / "reader"));
  EXPECT_EQ(testing::read_file(storage_plane::state_path("mcp") / "servers.json"), servers);
}

TEST_F(ImportPlanChannelTest, ProfileCandidatesInNameOrderUntilTheRegistryBreaks) {
  // The profile "alpha" has a patch file and no skills of its own, which is enough to be offered.
  // "bare" holds only an unrelated note and must not be in the list.
  testing::write_file(temp_path() / "dsh" / "profiles" / "alpha" / "cordis.patch.yml",
                      mcp_entry("notes", "stdio", "command: node"));
  testing::write_file(temp_path() / "dsh" / "profiles" / "bare" / "notes.md", "nothing here");
  start_desktop();
  EXPECT_EQ(bj::serialize(ok("plugin_dsh_profile_candidates", bj::object{})),
            R"([{"profile":"alpha","imported":false},{"profile":"work","imported":false}])");
  // Both levels use the array form here: the outer array is the input, with the source as its
  // first field, and the inner one is the source's kind and key.
  const bj::value plan = ok("plugin_import_plan_preview",
                            bj::object{{"input", bj::array{bj::array{"dsh_profile", "alpha"}}}});
  ASSERT_TRUE(plan.is_object()) << bj::serialize(plan);
  // The kind is matched with its case. The refusal comes from reading the arguments, before any
  // profile is looked at, so it names the argument and the command. Only that start is compared,
  // because the detail after it is left open.
  EXPECT_TRUE(refused("plugin_import_plan_preview",
                      bj::object{{"input", bj::array{bj::array{"DSH_PROFILE", "alpha"}}}})
                  .starts_with("invalid args `input` for command `plugin_import_plan_preview`: "));
  // A single server is taken over and no skill. The list below must then show "alpha" as imported,
  // so one registered server is enough for the flag, while "work", which has a server also called
  // "notes", stays unimported.
  ok("plugin_import_plan_apply",
     bj::object{{"input",
                 bj::object{{"source", bj::object{{"kind", "dsh_profile"}, {"pluginKey", "alpha"}}},
                            {"planDigest", plan.at("planDigest")},
                            {"mcpServerIds", bj::array{"notes"}}}}});
  EXPECT_EQ(bj::serialize(ok("plugin_dsh_profile_candidates", bj::object{})),
            R"([{"profile":"alpha","imported":true},{"profile":"work","imported":false}])");
  // The registry is read even when no profile would need it.
  testing::write_file(storage_plane::state_path("mcp") / "servers.json", "{not json");
  // Any refusal will do. What must not happen is a list with every profile shown as not imported
  // because the registry could not be read.
  EXPECT_FALSE(refused("plugin_dsh_profile_candidates", bj::object{}).empty());
}

// What the profile scan sets aside reaches the plan as ignored items, and what the computer
// must set up as gaps (python3 for a folder skill that needs it); a single Markdown file in the
// home's skills is a skill of its own.
TEST_F(ImportPlanChannelTest, ThePlanListsWhatTheScanSetAside) {
  const fs::path p = temp_path() / "dsh" / "profiles" / "guarded";
  const std::string note = "---\nname: Note\ndescription: Notes\n---\n";
  // This goes into the DSH home's own skills folder, not into the profile's, and the plan for
  // "guarded" must still include it.
  testing::write_file(temp_path() / "dsh" / "skills" / "note.md", note);
  // A folder skill that runs Python, on a computer whose search path has no python3.
  testing::write_file(temp_path() / "dsh" / "skills" / "tool" / "SKILL.md",
                      "---\nname: Tool\ndescription: Tools\n---\nRun it with Python 3.\n");
  // The search path is replaced by one empty folder, not extended, so that python3 is missing even
  // where the machine running the test has it. This has to be done before start_desktop().
  fs::create_directories(temp_path() / "empty-bin");
  env_.set("PATH", (temp_path() / "empty-bin").string());
  // Each entry meets a different rule. "keyed" passes a key on its command line, "far" has a
  // command that is not found and a relative working folder, "sse" uses a transport that is not
  // taken, and the last entry is of no known kind.
  testing::write_file(
      p / "cordis.patch.yml",
      mcp_entry("keyed", "stdio", "command: n\n    args: [--api_key, abc]") +
          mcp_entry("far", "stdio", "command: no-such-runtime-7f3a\n    cwd: relative") +
          mcp_entry("sse", "sse", "url: u") + "- name: cordis:theme\n");
  start_desktop();
  const bj::value plan =
      ok("plugin_import_plan_preview",
         bj::object{{"input", bj::object{{"source", bj::object{{"kind", "dsh_profile"},
                                                               {"pluginKey", "guarded"}}}}}});
  ASSERT_TRUE(plan.is_object()) << bj::serialize(plan);
  // A skill that is a single file is hashed over its content alone. A folder skill is hashed with
  // file names and zero bytes in between, as skill_digest in the first test does, so the two forms
  // are not interchangeable. Index 0 is Note, ahead of Tool.
  EXPECT_EQ(bj::serialize(plan.at("skills").at(0).at("digest")),
            "\"sha256:" + sha256_hex_of_bytes(note) + "\"");
  // Only "far" stays on offer. A missing runtime or a relative working folder is something the
  // user can settle, so it is reported as a gap and does not remove the server from the plan.
  EXPECT_EQ(
      bj::serialize(plan.at("mcpServers")),
      R"([{"id":"far","transport":"stdio","launch":"no-such-runtime-7f3a","requiredEnvKeys":[],)"
      R"("alreadyRegistered":false}])");
  EXPECT_EQ(bj::serialize(plan.at("ignored")),
            R"([{"kind":"mcp","id":"keyed","reasonCode":"secret_in_launch"},)"
            R"({"kind":"mcp","id":"sse","reasonCode":"transport_not_supported"},)"
            R"({"kind":"config","id":"cordis:theme","reasonCode":"unknown_entry"}])");
  // "keyed" is listed twice, as ignored above and as a gap here, while "sse" and the theme entry
  // are ignored only. The command "n" is not on the search path either, but gives no runtime gap
  // because its server was set aside. "far" has two gaps, one for each problem.
  EXPECT_EQ(bj::serialize(plan.at("gaps")),
            R"([{"kind":"runtime_missing","item":"Tool","detail":"python3"},)"
            R"({"kind":"secret_in_launch","item":"keyed","detail":""},)"
            R"({"kind":"host_setting","item":"far","detail":"cwd"},)"
            R"({"kind":"runtime_missing","item":"far","detail":"no-such-runtime-7f3a"}])");
  // With gaps the plan is "partial". The profile "work" has none and is "complete" in the first
  // test.
  EXPECT_EQ(plan.at("completeness"), "partial");
}

TEST_F(ImportPlanChannelTest, AClaudePreviewIsNotStoppedByADamagedRegistry) {
  start_desktop();
  // The registry is damaged only after the start, so the outcome below depends on what each
  // command reads when it is called.
  testing::write_file(storage_plane::state_path("mcp") / "servers.json", "{not json");
  const bj::object claude_source{{"kind", "claude_cache"}, {"pluginKey", "helper@mk"}};
  const bj::value plan = ok("plugin_import_plan_preview",
                            bj::object{{"input", bj::object{{"source", claude_source}}}});
  ASSERT_TRUE(plan.is_object()) << bj::serialize(plan);
  bj::object shown = plan.as_object();
  // The two digests are checked for their prefix and then blanked, which leaves a plan that can be
  // compared as one string. `agent` refers into `shown`, so the change made through it shows in
  // the text serialized below. The role slug joins plugin and agent, "helper" and "reviewer"
  // giving "helper-reviewer".
  EXPECT_TRUE(shown.at("planDigest").as_string().starts_with("sha256:"));
  shown["planDigest"] = "";
  bj::object& agent = shown.at("agents").as_array().at(0).as_object();
  EXPECT_TRUE(agent.at("digest").as_string().starts_with("sha256:"));
  agent["digest"] = "";
  EXPECT_EQ(
      bj::serialize(shown),
      R"({"planDigest":"","source":{"kind":"claude_cache","pluginKey":"helper@mk"},)"
      R"("dialect":"claude_code_plugin","name":"helper","displayName":null,"version":"0.2.0",)"
      R"("skills":[],"mcpServers":[],"hostBound":[],"ignored":[],"completeness":"complete","gaps":[],)"
      R"("contentDigest":null,"nuvra":null,"commands":[],"agents":[{"id":"reviewer","name":"reviewer",)"
      R"("description":"Reviews","digest":"","roleSlug":"helper-reviewer","conflict":false,)"
      R"("alreadyImported":false}]})");
  // A DSH profile's plan needs the registry and fails with its error.
  const std::string dsh = refused("plugin_import_plan_preview",
                                  bj::object{{"input", bj::object{{"source", source()}}}});
  // Both commands must give the same text, because both fail on the same registry read. Comparing
  // them with each other keeps the exact wording out of the test.
  EXPECT_EQ(dsh, refused("plugin_dsh_profile_candidates", bj::object{}));
  EXPECT_FALSE(dsh.empty());
}

TEST_F(ImportPlanChannelTest, InstalledCodexAndClaudePluginsWithTheirProjections) {
  // Both fingerprints are compared twice, once after the lists are read and once after the
  // applies, so a failure tells which of the two steps touched the host's files.
  const std::string codex_before = tree(temp_path() / "codex");
  const std::string claude_before = tree(temp_path() / "claude-plugins");
  start_desktop();
  const bj::value codex_report = ok("plugin_codex_installed_projection_list", bj::object{});
  // This refers into codex_report, as `notes` and `projection` do further down, so the report has
  // to stay alive as long as they are used.
  const bj::value& codex = codex_report.at("plugins");
  ASSERT_TRUE(codex.is_array() && codex.as_array().size() == 1) << bj::serialize(codex_report);
  const bj::object& notes = codex.as_array()[0].as_object();
  EXPECT_EQ(notes.at("pluginKey"), "notes@market");
  EXPECT_EQ(notes.at("missingCache"), false);
  const bj::value& projection = notes.at("compatibilityProjection");
  ASSERT_TRUE(projection.is_object()) << bj::serialize(notes);
  // The names are searched in the serialized projection, so the test holds that the skill and the
  // command are in it without fixing where.
  EXPECT_NE(bj::serialize(projection).find("jot"), std::string::npos) << bj::serialize(projection);
  EXPECT_NE(bj::serialize(projection).find("tidy"), std::string::npos) << bj::serialize(projection);
  const bj::value claude_report = ok("plugin_claude_installed_projection_list", bj::object{});
  const bj::value& claude = claude_report.at("plugins");
  ASSERT_TRUE(claude.is_array() && claude.as_array().size() == 1) << bj::serialize(claude_report);
  EXPECT_EQ(claude_report.at("notes").as_array().size(), 3u);
  EXPECT_NE(bj::serialize(claude).find("reviewer"), std::string::npos) << bj::serialize(claude);
  EXPECT_EQ(tree(temp_path() / "codex"), codex_before);
  EXPECT_EQ(tree(temp_path() / "claude-plugins"), claude_before);

  // The Codex plugin's skill, command and server taken over, the Claude Code agent as a role.
  const bj::object codex_source{{"kind", "codex_cache"}, {"pluginKey", "notes@market"}};
  // The server id is sent twice on purpose. Repeated ids are not folded into one: each request
  // gets its own outcome line, and the second must succeed like the first and leave no second
  // activation behind.
  const bj::value applied =
      apply_previewed(codex_source, bj::object{{"skillIds", bj::array{"jot"}},
                                               {"mcpServerIds", bj::array{"notes-db", "notes-db"}},
                                               {"commandIds", bj::array{"tidy"}}});
  // The plugin id is built from the key with the marketplace first, so notes@market becomes
  // nuvra.codex.market.notes.
  EXPECT_EQ(
      bj::serialize(applied),
      R"({"pluginId":"nuvra.codex.market.notes","skills":[{"id":"jot","status":"imported","detail":null}],)"
      R"("mcpServers":[{"id":"notes-db","status":"registered","detail":null},)"
      R"({"id":"notes-db","status":"registered","detail":null}],)"
      R"("commands":[{"id":"tidy","status":"imported","detail":null}],"agents":[]})");
  // A command has no store of its own. It is imported as a skill, so commands/tidy.md ends up as
  // the SKILL.md of codex-notes-tidy.
  EXPECT_TRUE(
      fs::exists(storage_plane::components_dir() / "skills" / "codex-notes-tidy" / "SKILL.md"));
  // The skill is named as the plugin's projected skill imports name it, and comes from its own
  // place under the plugin's source; the next plan finds it imported there.
  {
    const fs::path skills_dir = storage_plane::components_dir() / "skills";
    EXPECT_TRUE(fs::exists(skills_dir / "codex-notes-jot" / "SKILL.md"));
    // The bare name must stay free, so that a skill called "jot" from elsewhere does not collide
    // with this one.
    EXPECT_FALSE(fs::exists(skills_dir / "jot"));
    auto registry = json::parse(testing::read_file(skills_dir / "registry.json"));
    ASSERT_TRUE(registry);
    // The sources of all matching entries are collected, so a second registry entry for the same
    // skill fails the comparison just as a missing one does.
    std::vector<std::string> sources;
    for (const bj::value& entry : registry->at("skills").as_array()) {
      if (entry.at("id") == "codex-notes-jot")
        sources.emplace_back(entry.at("sourceUrl").as_string());
    }
    EXPECT_EQ(sources, std::vector<std::string>{"codex-plugin://notes@market/jot"});
    const bj::value again = ok("plugin_import_plan_preview",
                               bj::object{{"input", bj::object{{"source", codex_source}}}});
    ASSERT_EQ(again.at("skills").as_array().size(), 1u);
    EXPECT_EQ(again.at("skills").at(0).at("targetSkillId"), "codex-notes-jot");
    EXPECT_EQ(again.at("skills").at(0).at("alreadyImported"), true);
    // The target id is now taken, but by this very import. That counts as already imported and not
    // as a conflict.
    EXPECT_EQ(again.at("skills").at(0).at("conflict"), false);
  }
  // The bundle became an enabled plugin of ours before its items came in.
  const bj::value plugins = ok("plugin_installed_list", bj::object{});
  ASSERT_TRUE(plugins.is_array() && plugins.as_array().size() == 1) << bj::serialize(plugins);
  // The plugin's source is its key behind the scheme. The skill's source above is the same text
  // with "/jot" added.
  EXPECT_EQ(plugins.as_array()[0].at("source"), "codex-plugin://notes@market");
  EXPECT_EQ(plugins.as_array()[0].at("lifecycleState"), "registered-enabled");
  // The plugin's server is its own capability, now active with one activation record (asked
  // twice, the second time it is active already), and registered for the supervisor under the
  // capability; no plain registry entry is made.
  const auto server_capability = [&] {
    const bj::value listed = ok("plugin_installed_list", bj::object{});
    for (const bj::value& c : listed.at(0).at("runtimeCapabilities").as_array()) {
      if (c.at("capabilityKind") == "mcp_server" && c.at("sourceId") == "notes-db") return c;
    }
    return bj::value();
  };
  ASSERT_TRUE(server_capability().is_object()) << bj::serialize(plugins);
  EXPECT_EQ(server_capability().at("activationState"), "active");
  // The lookup gives a null pointer when the key is absent, so a missing record list fails the
  // assertion with the whole plugin printed instead of throwing.
  const bj::value* activations = plugins.at(0).as_object().if_contains("runtimeActivationRecords");
  ASSERT_TRUE(activations != nullptr && activations->is_array()) << bj::serialize(plugins);
  ASSERT_EQ(activations->as_array().size(), 1u);
  EXPECT_EQ(activations->at(0).at("capabilityId"), server_capability().at("capabilityId"));
  const bj::value servers = ok("mcp_list_servers", bj::object{});
  ASSERT_TRUE(servers.is_array()) << bj::serialize(servers);
  std::vector<std::string> server_ids;
  for (const bj::value& server : servers.as_array())
    server_ids.emplace_back(server.at("id").as_string());
  // The id is "plugin:", the plugin id, a colon and the capability id. The whole list is compared,
  // so a plain entry named notes-db beside it would fail the test.
  EXPECT_EQ(
      server_ids,
      (std::vector<std::string>{"plugin:nuvra.codex.market.notes:" +
                                std::string(server_capability().at("capabilityId").as_string())}))
      << bj::serialize(servers);
  const bj::object claude_source{{"kind", "claude_cache"}, {"pluginKey", "helper@mk"}};
  // The agent comes from the other host, so it needs a plan of its own: one plan covers exactly
  // one source.
  const bj::value role =
      apply_previewed(claude_source, bj::object{{"agentIds", bj::array{"reviewer"}}});
  EXPECT_EQ(bj::serialize(role.at("agents")),
            R"([{"id":"reviewer","status":"imported","detail":null}])");
  EXPECT_EQ(tree(temp_path() / "codex"), codex_before);
  EXPECT_EQ(tree(temp_path() / "claude-plugins"), claude_before);
}

// A Codex or Claude Code source that does not load answers with the loader's own words, and the
// apply, which loads it the same way, answers alike: the registry is read before the cache, so a
// cached plugin the host does not register has no plan either.
TEST_F(ImportPlanChannelTest, ASourceThatDoesNotLoadAnswersWithTheLoadersText) {
  const fs::path codex = temp_path() / "codex";
  // This replaces the fixture's config. "notes@market" stays registered, and "bare@market" is
  // registered but has nothing in the cache.
  testing::write_file(codex / "config.toml",
                      "[plugins.\"notes@market\"]\nenabled = true\n[plugins.\"bare@market\"]\n");
  // The opposite case: a complete plugin in the cache, with metadata, that config.toml does not
  // mention.
  testing::write_file(
      codex / "plugins" / "cache" / "mk" / "ghost" / "1.0.0" / ".codex-plugin" / "plugin.json",
      R"({"name":"ghost","version":"1.0.0"})");
  const fs::path claude = temp_path() / "claude-plugins";
  // "empty@mk" is registered with an install path that does not exist. "helper@mk" stays, so that
  // the key differing from it only by a capital can be shown not to match.
  testing::write_file(claude / "installed_plugins.json",
                      R"({"version":2,"plugins":{"helper@mk":[{"installPath":")" +
                          (claude / "cache" / "helper").string() +
                          R"("}],"empty@mk":[{"installPath":")" + (claude / "nothing").string() +
                          R"("}]}})");
  start_desktop();
  const std::string no_cache =
      " plugin cache directory was not found or did not contain plugin metadata.";
  // Each row gives a kind, a key and the full text expected. A key of blanks counts as no key at
  // all, and keys are compared with their case, so Notes@market is not notes@market. "ghost@mk"
  // fails on registration although its cache is fine, while "bare@market" passes registration and
  // fails on the cache.
  const struct {
    const char* kind;
    const char* key;
    std::string error;
  } cases[] = {
      {"codex_cache", "   ", "Codex plugin key is required"},
      {"codex_cache", "Notes@market", "Codex plugin is not registered in config.toml"},
      {"codex_cache", "ghost@mk", "Codex plugin is not registered in config.toml"},
      {"codex_cache", "bare@market", "Codex" + no_cache},
      {"claude_cache", "", "Claude plugin key is required"},
      {"claude_cache", "Helper@mk", "Claude plugin is not registered in installed_plugins.json"},
      {"claude_cache", "empty@mk", "Claude" + no_cache},
  };
  for (const auto& c : cases) {
    const bj::object src{{"kind", c.kind}, {"pluginKey", c.key}};
    EXPECT_EQ(
        refused("plugin_import_plan_preview", bj::object{{"input", bj::object{{"source", src}}}}),
        c.error)
        << c.kind << " " << c.key;
    // A digest has to be sent, or its absence would be what is refused. The loader's text coming
    // back, and not plugin_import_plan_changed, shows that the source is loaded before the digest
    // is compared.
    EXPECT_EQ(
        refused("plugin_import_plan_apply",
                bj::object{{"input", bj::object{{"source", src},
                                                {"planDigest", "sha256:" + std::string(64, '0')},
                                                {"skillIds", bj::array{"jot"}}}}}),
        c.error)
        << c.kind << " " << c.key;
  }
  // An apply registers the bundle as a plugin before its items, so this makes sure that none of
  // the refused ones got that far.
  EXPECT_EQ(ok("plugin_installed_list", bj::object{}), bj::array());
}

// A command and a skill that link to files elsewhere in their package bring those files along,
// their links pointing at the copies; the package's own files stay as they were, and the
// plugin's skill reads back from the cache through its runtime capability.
TEST_F(ImportPlanChannelTest, LinkedPackageFilesComeWithTheImportedSkills) {
  // These files are added to the fixture's plugin before the fingerprint is taken and the program
  // starts, so they count as part of the original package.
  const fs::path cached =
      temp_path() / "codex" / "plugins" / "cache" / "market" / "notes" / "1.0.0";
  testing::write_file(cached / "docs" / "guide.md", "# Guide\n");
  testing::write_file(cached / "docs" / "rules.md", "# Rules\n");
  // The command refers to files in two ways, by a Markdown link with an anchor and by a bare path
  // in the text. Both are relative to the commands folder and are rewritten differently.
  testing::write_file(cached / "commands" / "setup.md",
                      "---\ndescription: Set up\n---\nFollow [the guide](../docs/guide.md#steps), "
                      "then read ../docs/rules.md.\n");
  // The skill lies one folder deeper than a command, so it needs two steps up to reach docs. The
  // text is kept in a variable because the original, with this link, is expected back at the end.
  const std::string lint =
      "---\nname: lint\ndescription: Lints\n---\nApply [rules](../../docs/rules.md).\n";
  testing::write_file(cached / "skills" / "lint" / "SKILL.md", lint);
  const std::string codex_before = tree(temp_path() / "codex");
  start_desktop();
  const bj::value applied = apply_previewed(
      bj::object{{"kind", "codex_cache"}, {"pluginKey", "notes@market"}},
      bj::object{{"skillIds", bj::array{"lint"}}, {"commandIds", bj::array{"setup"}}});
  EXPECT_EQ(bj::serialize(applied.at("skills")),
            R"([{"id":"lint","status":"imported","detail":null}])");
  EXPECT_EQ(bj::serialize(applied.at("commands")),
            R"([{"id":"setup","status":"imported","detail":null}])");

  const fs::path command = storage_plane::components_dir() / "skills" / "codex-notes-setup";
  const std::string command_md = testing::read_file(command / "SKILL.md");
  // The link now leads to the copy under "package" and keeps its anchor, so ../docs/guide.md#steps
  // becomes package/docs/guide.md#steps. The bare path is not a link and is given from
  // ${PLUGIN_ROOT} instead.
  EXPECT_NE(command_md.find("[the guide](package/docs/guide.md#steps)"), std::string::npos)
      << command_md;
  EXPECT_NE(command_md.find("then read ${PLUGIN_ROOT}/docs/rules.md."), std::string::npos)
      << command_md;
  // A copied file keeps its place relative to the package root, so docs/guide.md is found at
  // package/docs/guide.md inside the skill's folder.
  EXPECT_EQ(testing::read_file(command / "package" / "docs" / "guide.md"), "# Guide\n");
  const fs::path skill = storage_plane::components_dir() / "skills" / "codex-notes-lint";
  // The whole file is compared, to show that nothing but the link target changes on import.
  EXPECT_EQ(testing::read_file(skill / "SKILL.md"),
            "---\nname: lint\ndescription: Lints\n---\nApply [rules](package/docs/rules.md).\n");
  EXPECT_EQ(testing::read_file(skill / "package" / "docs" / "rules.md"), "# Rules\n");
  EXPECT_EQ(tree(temp_path() / "codex"), codex_before);

  // The plugin's skill is read from the Codex cache the plugin came from.
  const bj::value content =
      ok("plugin_runtime_capability_content_read_disabled",
         bj::object{{"input", bj::object{{"pluginId", applied.at("pluginId")},
                                         {"capabilityId", "codex.skill.lint"}}}});
  ASSERT_TRUE(content.is_object()) << bj::serialize(content);
  // The answer is the package's own text with the link ../../docs/rules.md, not the rewritten copy
  // in the skill store.
  EXPECT_EQ(content.at("contentMarkdown"), bj::value(lint));
}

TEST_F(ImportPlanChannelTest, AManagedPackageImportedByPlanThenUninstalledWithItsPlugin) {
  // A package as a fetch leaves it in staging.
  const fs::path root = storage_plane::components_dir() / "plugin-packages";
  // The staging folder is named after the install id. It holds the package itself in "package"
  // and, next to it and not inside, the source.json that describes where it came from.
  const fs::path staged = root / "staging" / "notes-1";
  testing::write_file(staged / "package" / ".codex-plugin" / "plugin.json",
                      R"({"name":"notes","version":"1.0.0"})");
  testing::write_file(staged / "package" / "skills" / "jot" / "SKILL.md",
                      "---\nname: jot\ndescription: Jot\n---\nJot it.\n");
  testing::write_file(
      staged / "source.json",
      R"({"installId":"notes-1","ecosystem":"codex","name":"notes","displayName":null,)"
      R"("version":"1.0.0","origin":{"url":"https://example.test/notes.zip","commit":null},)"
      R"("iconSrc":null})");
  start_desktop();
  // The key of a managed package is its install id, "notes-1", and not the plugin name "notes".
  const bj::object managed{{"kind", "managed_package"}, {"pluginKey", "notes-1"}};
  const bj::value plan =
      ok("plugin_import_plan_preview", bj::object{{"input", bj::object{{"source", managed}}}});
  ASSERT_TRUE(plan.is_object()) << bj::serialize(plan);
  // The content digest is null in the plans of a DSH profile and of the Claude Code cache. Here it
  // must be a string, because it becomes the name of the installed version's folder.
  ASSERT_TRUE(plan.at("contentDigest").is_string()) << bj::serialize(plan);
  const std::string digest(plan.at("contentDigest").as_string());
  const bj::value applied =
      ok("plugin_import_plan_apply",
         bj::object{{"input", bj::object{{"source", managed},
                                         {"planDigest", plan.at("planDigest")},
                                         {"skillIds", bj::array{"jot"}}}}});
  ASSERT_TRUE(applied.is_object()) << bj::serialize(applied);
  EXPECT_EQ(bj::serialize(applied.at("skills")),
            R"([{"id":"jot","status":"imported","detail":null}])");
  // The apply takes the package out of staging and puts it under ecosystem, install id and content
  // digest, here codex/notes-1 and the digest from the plan. Both ends are checked, so a copy that
  // leaves the staged folder behind fails.
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::is_directory(root / "codex" / "notes-1" / digest));

  const bj::value listed = ok("plugin_managed_package_list", bj::object{});
  ASSERT_TRUE(listed.is_array() && listed.as_array().size() == 1) << bj::serialize(listed);
  EXPECT_EQ(listed.as_array()[0].at("installId"), "notes-1");
  const bj::value installed = ok("plugin_installed_list", bj::object{});
  ASSERT_TRUE(installed.is_array() && installed.as_array().size() == 1) << bj::serialize(installed);
  const bj::object& record = installed.as_array()[0].as_object();
  EXPECT_EQ(record.at("pluginId"), applied.at("pluginId"));
  // The source gives ecosystem and install id but no digest, so it does not name a particular
  // version of the package.
  EXPECT_EQ(record.at("source"), "nuvra-package://codex/notes-1");
  EXPECT_EQ(record.at("lifecycleState"), "registered-enabled");
  // Its skill reads back from the installed package version.
  const bj::value content =
      ok("plugin_runtime_capability_content_read_disabled",
         bj::object{{"input", bj::object{{"pluginId", record.at("pluginId")},
                                         {"capabilityId", "codex.skill.jot"}}}});
  ASSERT_TRUE(content.is_object()) << bj::serialize(content);
  // The staged folder is gone by now, so this text can no longer come from there.
  EXPECT_EQ(content.at("contentMarkdown"), "---\nname: jot\ndescription: Jot\n---\nJot it.\n");

  // The package goes with its plugin.
  const bj::object id{{"pluginId", record.at("pluginId")}};
  // The plugin is disabled first and then uninstalled. The version sent is the one the installed
  // list answered, together with an explicit confirmation.
  ok("plugin_disable", bj::object{{"input", id}});
  ok("plugin_uninstall", bj::object{{"input", bj::object{{"pluginId", record.at("pluginId")},
                                                         {"expectedVersion", record.at("version")},
                                                         {"confirmed", true}}}});
  // The folder of the install id must go, not only the version folder below it, and the package
  // list has to agree with the disk.
  EXPECT_FALSE(fs::exists(root / "codex" / "notes-1"));
  EXPECT_EQ(ok("plugin_managed_package_list", bj::object{}), bj::array());
}

// A package's own extension manifest is held to its rules before any plan is shown: the first
// rule broken is the answer, and a manifest that keeps them is carried in the plan.
TEST_F(ImportPlanChannelTest, APackagesExtensionManifestIsCheckedBeforeItsPlan) {
  const fs::path staged =
      storage_plane::components_dir() / "plugin-packages" / "staging" / "notes-2";
  testing::write_file(staged / "package" / ".codex-plugin" / "plugin.json",
                      R"({"name":"notes","version":"1.0.0"})");
  // This declares the one server of the package, "db". The tool names in the cases are split at
  // the slash, so db/query belongs to a known server and web/search does not.
  testing::write_file(staged / "package" / ".mcp.json",
                      R"({"mcpServers":{"db":{"command":"node","args":["db.js"]}}})");
  testing::write_file(
      staged / "source.json",
      R"({"installId":"notes-2","ecosystem":"codex","name":"notes","displayName":null,)"
      R"("version":"1.0.0","origin":{"url":"https://example.test/notes.zip","commit":null},)"
      R"("iconSrc":null})");
  start_desktop();
  const bj::object preview{{"input", bj::object{{"source", bj::object{{"kind", "managed_package"},
                                                                      {"pluginKey", "notes-2"}}}}}};
  // An error is this prefix, the path of the field in the manifest, a colon and the rule, for
  // example "tools.web/search: this package has no MCP server named web".
  const std::string invalid = "plugin_nuvra_manifest_invalid: ";
  // An empty `error` marks a manifest that must be accepted, and `nuvra` is then the exact text
  // expected in the plan. `nuvra` has a default so that the refused cases can leave it out. `what`
  // is printed with a failure, since the cases share one loop.
  struct Case {
    const char* what;
    const char* manifest;
    std::string error;
    std::string nuvra = {};  // as the plan answers it, every record in its own key order
  } cases[] = {
      {"another schema", R"({"schemaVersion":2,"id":"acme.notes"})",
       invalid + "schemaVersion: only 1 is supported"},
      {"capital letters in the id", R"({"schemaVersion":1,"id":"Acme.Notes"})",
       invalid + "id: use lowercase letters, digits and . _ -"},
      {"a two-line name", R"({"schemaVersion":1,"id":"acme.notes","displayName":"No\nTes"})",
       invalid + "displayName: one line, up to 80 characters"},
      {"a tool of a server the package lacks",
       R"({"schemaVersion":1,"id":"acme.notes","tools":{"web/search":{"effect":"read"}}})",
       invalid + "tools.web/search: this package has no MCP server named web"},
      {"a read tool asking for approval",
       R"({"schemaVersion":1,"id":"acme.notes","tools":{"db/query":{"effect":"read","approval":true}}})",
       invalid + "tools.db/query: approval and idempotency are only for tools that change data"},
      {"a read tool asking for idempotency",
       R"({"schemaVersion":1,"id":"acme.notes","tools":{"db/query":{"effect":"read","idempotency":true}}})",
       invalid + "tools.db/query: approval and idempotency are only for tools that change data"},
      {"a write tool with both as booleans",
       R"({"schemaVersion":1,"id":"acme.notes","displayName":"Acme Notes",)"
       R"("tools":{"db/put":{"effect":"write","approval":true,"idempotency":false},)"
       R"("db/query":{"effect":"read","approval":false}}})",
       "",
       R"({"schemaVersion":1,"id":"acme.notes","displayName":"Acme Notes",)"
       R"("tools":{"db/put":{"effect":"write","approval":"required"},"db/query":{"effect":"read"}},)"
       R"("connections":[],"contributes":{"workflows":[],"roles":[]}})"},
      {"connections and a publisher, keys in another order",
       R"({"contributes":{"roles":[]},"connections":[{"capabilities":["repo.read"],)"
       R"("deliverAs":"env:GITHUB_TOKEN","connectorId":"github"},)"
       R"({"capabilities":["chat.write"],"connectorId":"slack"}],)"
       R"("publisher":{"displayName":"Acme","id":"acme"},"version":"1.2.0",)"
       R"("displayName":"Acme Notes","id":"acme.notes","schemaVersion":1})",
       "",
       R"({"schemaVersion":1,"id":"acme.notes","displayName":"Acme Notes","version":"1.2.0",)"
       R"("publisher":{"id":"acme","displayName":"Acme"},"tools":{},"connections":[)"
       R"({"connectorId":"github","capabilities":["repo.read"],"deliverAs":"env:GITHUB_TOKEN"},)"
       R"({"connectorId":"slack","capabilities":["chat.write"]}],)"
       R"("contributes":{"workflows":[],"roles":[]}})"},
      {"a credential in lower case",
       R"({"schemaVersion":1,"id":"acme.notes","connections":[{"connectorId":"github",)"
       R"("capabilities":["repo.read"],"deliverAs":"env:api_key"}]})",
       invalid + "connections.github.deliverAs: use env:NAME in capitals"},
      {"a workflow outside the package",
       R"({"schemaVersion":1,"id":"acme.notes","contributes":{"workflows":["../x.nuvra-workflow.json"]}})",
       invalid + "contributes.workflows: ../x.nuvra-workflow.json must be a .nuvra-workflow.json "
                 "file inside the package, listed once"},
      {"a manifest that keeps the rules",
       R"({"schemaVersion":1,"id":"acme.notes","displayName":"Acme Notes","version":"1.2.0"})", "",
       R"({"schemaVersion":1,"id":"acme.notes","displayName":"Acme Notes","version":"1.2.0",)"
       R"("tools":{},"connections":[],"contributes":{"workflows":[],"roles":[]}})"},
  };
  for (const Case& c : cases) {
    // Each case overwrites the same file while the program keeps running, so a preview must read
    // the manifest afresh. An answer held over from the case before would fail here.
    testing::write_file(staged / "package" / ".nuvra-plugin" / "nuvra.json", c.manifest);
    if (c.error.empty()) {
      const bj::value plan = ok("plugin_import_plan_preview", preview);
      // An ASSERT leaves the whole test and not just this round, so the cases after a failed one
      // are not run.
      ASSERT_TRUE(plan.is_object()) << c.what << ": " << bj::serialize(plan);
      // The id and display name are fixed for the accepted cases, so a new one has to use
      // acme.notes and Acme Notes or these lines must change.
      EXPECT_EQ(plan.at("nuvra").at("id"), "acme.notes") << c.what;
      // The package's plugin.json has no display name and source.json has null, so this name can
      // only come from the extension manifest.
      EXPECT_EQ(plan.at("displayName"), "Acme Notes") << c.what;
      // The plan shows a normalised manifest. Approval true becomes "required", while a false
      // approval or idempotency is dropped. Absent tools, connections and contributions are filled
      // in empty, so {"roles":[]} gains an empty workflows list. Keys follow a fixed order
      // whatever the order in the file.
      EXPECT_EQ(bj::serialize(plan.at("nuvra")), c.nuvra) << c.what;
    } else {
      EXPECT_EQ(refused("plugin_import_plan_preview", preview), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace nuvra
