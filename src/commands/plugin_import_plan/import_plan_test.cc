// A DeepSeek Harness profile taken over by plan: the preview, the refusals of a stale or wrong
// selection with nothing written, the apply of a subset with one outcome per item (conflicts,
// servers already there, a server asked twice), read-only mode, the profile's bytes left
// alone, and two applies at once storing every skill and server once.
#include "commands/plugin_import_plan/import_plan.h"

#include <thread>

#include <gtest/gtest.h>

#include "commands/skills/folder_install.h"
#include "commands/skills/skill_test_fixture.h"
#include "commands/skills/skills_registry.h"
#include "domain/mcp/mcp_registry.h"
#include "domain/plugins/dsh_profile_home.h"
#include "domain/plugins/managed_packages.h"
#include "domain/plugins/plugin_install.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "storage/read_only_guard.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/json_reader.h"

#include "testing/test_environment.h"
namespace nuvra::commands::plugin_import_plan {
namespace {

namespace fs = std::filesystem;
namespace mcp = domain::mcp;
using nuvra::testing::read_file;
using nuvra::testing::write_file;

// Sets up a DSH home, a search path and MCP registry contents below a temporary folder, so a plan
// depends on the files a test writes there. Tests write a profile, preview it, and feed the
// returned digest with chosen ids to an apply; they then read the skill folders and the registry
// back from disk. The preview must come first, because the apply refuses a digest that no longer
// matches the rebuilt plan. The fixtures for managed packages and for plan building derive from
// this one and reuse its home and search path.
class DshImportTest : public skills::testing::SkillStoreTest {
 protected:
  // The base fixture is set up first, since the overrides below use its temp_path() and env_. The
  // DSH home is only named here, not created: it comes into being when a test writes its first
  // profile or shared skill.
  void SetUp() override {
    SkillStoreTest::SetUp();
    env_.set("DSH_HOME", home().string());
    // The search path holds "node" and nothing else, whatever this computer has installed.
    const fs::path bin = temp_path() / "bin";
    write_file(bin / "node", "#!/bin/sh\n");
    // Gives the file its execute bit, so a lookup that asks for an executable finds "node" as well
    // as one that only asks whether the name exists.
    fs::permissions(bin / "node", fs::perms::owner_all);
    env_.set("PATH", bin.string());
  }
  fs::path home() const { return temp_path() / "dsh-home"; }
  fs::path profile(std::string_view key) const { return home() / "profiles" / std::string(key); }
  // Writes three skill folders and four servers. The servers stand in the order "ours", the given
  // name ("shared" by default), "taken", "web", and the tests index the plan by that order, so a
  // new entry in the middle shifts mcp_servers[1] and [2] in them.
  void write_profile(std::string_view key, std::string_view server = "shared") {
    const fs::path p = profile(key);
    // The description is a folded YAML block, so its two lines are joined by a space and the plan
    // must show "Writes reports". The capital in the folder name makes the source id ("Writer")
    // differ from the store id ("writer").
    write_file(p / "skills" / "Writer" / "SKILL.md",
               "---\nname: Writer\ndescription: >\n  Writes\n  reports\n---\nWrite well.\n");
    // A file in a subfolder of the skill: finding it again after the apply shows that the whole
    // folder is installed, not just SKILL.md.
    write_file(p / "skills" / "Writer" / "refs" / "style.md", "short sentences");
    // A skill named after the profile, such as "alpha-only", gives each profile one item that
    // collides with no other profile, whereas "Writer" has the same id in each of them.
    write_file(p / "skills" / (std::string(key) + "-only") / "SKILL.md",
               "---\nname: Own\ndescription: Only here\n---\n");
    // Without front matter the scan cannot project this folder, so it has to turn up in the
    // ignored list instead of the skills.
    write_file(p / "skills" / "broken" / "SKILL.md", "no front matter");
    // The pieces are joined into one YAML list. The commands "o" and "t" are not on the fixture's
    // search path and so show up as missing runtimes, while "node" is found. TOKEN has a value
    // here so that a test can check that only its name is taken over.
    write_file(
        p / "cordis.patch.yml",
        skill_dirs(key) + mcp_entry("ours", "stdio", "command: o") +
            mcp_entry(server, "stdio", "command: node\n    args: [s.js]\n    env: {TOKEN: x}") +
            mcp_entry("taken", "stdio", "command: t") +
            mcp_entry("web", "streamable-http", "url: https://mcp.example/mcp"));
  }
  // The profile's own skills folder as an extra skill root.
  std::string skill_dirs(std::string_view key) const {
    // The path goes unquoted into a YAML flow list, so it must hold no comma or closing bracket.
    // The text ends with a line break so that the server entries can follow it directly.
    return "- id: skills\n  name: skill-dirs\n  config:\n    customSkillDirs: [" +
           (profile(key) / "skills").string() + "]\n";
  }
  // The server name serves as both the entry id and serverName. Only the first line of `rest` is
  // indented here; further lines must bring their own four spaces, as in "command: node\n    args:
  // [s.js]", or they fall out of the config mapping.
  static std::string mcp_entry(std::string_view server, std::string_view transport,
                               std::string_view rest) {
    return "- id: " + std::string(server) +
           "\n  name: \"@deepseek-ai/dsh-mcp-client\"\n  config:\n" +
           "    serverName: " + std::string(server) + "\n    transport: " + std::string(transport) +
           "\n    " + std::string(rest) + "\n";
  }
  // Puts two of the profile's server names in the registry before the import: "taken" belongs to
  // someone else, "ours" carries the description that marks a DSH import. Both have the command
  // "x", unlike the profile's, so it is name and description that decide whether a server counts
  // as registered, not the launch line.
  void seed_registry() {
    mcp::McpRegistry registry;
    mcp::McpServer other;
    other.id = "a1";
    other.name = "taken";
    other.command = "x";
    other.description = "Someone else";
    mcp::McpServer ours = other;
    ours.id = "a2";
    ours.name = "ours";
    ours.description = "DeepSeek Harness";
    // "taken" sits at index 0 and "ours" at 1; servers added by an apply follow from index 2,
    // which the checks of the stored registry rely on.
    registry.servers = {other, ours};
    ASSERT_TRUE(mcp::save_mcp_registry(registry));
  }
  // The source is a DSH profile, and the command and agent lists start empty; tests of other
  // sources change source.kind and those lists afterwards. The values are matched to the struct's
  // fields by position, so the order here must stay that of PluginImportPlanApplyInput.
  PluginImportPlanApplyInput input(std::string key, std::string digest,
                                   std::vector<std::string> skills,
                                   std::vector<std::string> servers) {
    return {{PluginImportSourceKind::kDshProfile, std::move(key)},
            std::move(digest),
            std::move(skills),
            std::move(servers),
            {},
            {}};
  }
  // Hashes the path and the content of each regular file, so an added, removed, renamed or edited
  // file changes the result. Empty folders, permissions and times do not count. The walk order is
  // unspecified, so the value is good only for comparing one tree with itself before and after.
  std::string tree_digest(const fs::path& folder) {
    std::string all;
    for (auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.is_regular_file()) all += e.path().string() + "\n" + read_file(e.path()) + "\n";
    }
    return sha256_hex_of_bytes(all);
  }
};

// Runs one good preview, then a series of applies that must each fail before anything is stored.
// The registry's bytes and the absence of the skill folder are compared after the whole series,
// and again after the read-only case.
TEST_F(DshImportTest, PreviewThenRefusalsWriteNothing) {
  write_profile("work");
  seed_registry();
  auto plan = preview_plugin_import_plan({PluginImportSourceKind::kDshProfile, "work"});
  ASSERT_TRUE(plan) << plan.error().text();
  // Three skill folders are written but "broken" is set aside, which leaves "Writer" at index 0
  // and "work-only" at 1.
  ASSERT_EQ(plan->skills.size(), 2u);
  EXPECT_EQ(plan->skills[0].id, "Writer");
  EXPECT_EQ(plan->skills[0].target_skill_id, "writer");
  EXPECT_EQ(plan->skills[0].description, "Writes reports");
  ASSERT_EQ(plan->ignored.size(), 1u);
  EXPECT_EQ(plan->ignored[0].id, "broken");
  EXPECT_EQ(plan->ignored[0].reason_code, "skill_not_projectable");
  // The order is that of the patch file: "ours", "shared", "taken", "web". Of these only "ours" is
  // flagged as registered, because its registry entry has both the name and the DSH description.
  ASSERT_EQ(plan->mcp_servers.size(), 4u);
  // A name registered by someone else is not ours: the apply skips it as a conflict.
  EXPECT_EQ(plan->mcp_servers[2].id, "taken");
  EXPECT_FALSE(plan->mcp_servers[2].already_registered);
  EXPECT_EQ(plan->mcp_servers[0].id, "ours");
  EXPECT_TRUE(plan->mcp_servers[0].already_registered);
  EXPECT_FALSE(plan->mcp_servers[1].already_registered);
  EXPECT_TRUE(plan->plan_digest.starts_with("sha256:"));

  // Read after the preview, so the later comparison covers the refused applies alone.
  const std::string registry_before = read_file(mcp::mcp_servers_json_path());
  // The cases also pin the order of the checks. The stale digest comes with a valid skill, so only
  // the digest can refuse it; the empty and unknown selections carry the current digest to get
  // past that check. A key that does not resolve fails before either. "../work" would lead from
  // the profiles folder to home()/work, and is answered like a profile that does not exist.
  struct Case {
    const char* name;
    PluginImportPlanApplyInput in;
    std::string error;
  } cases[] = {
      {"stale digest", input("work", "sha256:0", {"Writer"}, {}), "plugin_import_plan_changed"},
      {"nothing", input("work", plan->plan_digest, {}, {}), "plugin_import_plan_nothing_selected"},
      {"unknown skill", input("work", plan->plan_digest, {"nope"}, {}),
       "plugin_import_plan_unknown_selection"},
      {"unknown server", input("work", plan->plan_digest, {}, {"nope"}),
       "plugin_import_plan_unknown_selection"},
      {"no profile", input("other", plan->plan_digest, {"Writer"}, {}),
       "plugin_import_plan_invalid_package"},
      {"unsafe key", input("../work", plan->plan_digest, {"Writer"}, {}),
       "plugin_import_plan_invalid_package"},
  };
  for (const Case& c : cases) {
    auto applied = apply_plugin_import_plan(c.in);
    ASSERT_FALSE(applied) << c.name;
    EXPECT_EQ(applied.error().text(), c.error) << c.name;
  }
  // A command id alone does not count as a selection for a DSH profile, since such a plan has no
  // commands: the answer is the same as for empty lists.
  auto with_commands = input("work", plan->plan_digest, {}, {});
  with_commands.command_ids = {"c"};
  EXPECT_EQ(apply_plugin_import_plan(with_commands).error().text(),
            "plugin_import_plan_nothing_selected");
  // Once a real skill is chosen, the selection is no longer empty and the command id is looked at.
  // The plan does not hold "c", so the whole apply is refused, the valid skill included.
  with_commands.skill_ids = {"Writer"};
  EXPECT_EQ(apply_plugin_import_plan(with_commands).error().text(),
            "plugin_import_plan_unknown_selection");
  // The same key and digest under another source kind: "work" is looked up in the managed store,
  // which holds no such package, so the apply ends there and the digest is not what decides.
  auto managed = input("work", plan->plan_digest, {"Writer"}, {});
  managed.source.kind = PluginImportSourceKind::kManagedPackage;
  EXPECT_EQ(apply_plugin_import_plan(managed).error().text(), "plugin_package_unavailable");
  auto codex = managed;
  codex.source.kind = PluginImportSourceKind::kCodexCache;
  // Without Codex's configuration there is no plugin to load.
  EXPECT_EQ(apply_plugin_import_plan(codex).error().text(),
            "read Codex plugin config failed: No such file or directory");
  EXPECT_EQ(read_file(mcp::mcp_servers_json_path()), registry_before);
  EXPECT_FALSE(fs::exists(skills_dir() / "writer"));

  // The digest is current and both ids are in the plan, so this apply would pass the selection
  // checks; the read-only mode is the only ground for refusing it. The message ends with the name
  // of the refused operation.
  write_file(storage::state_system_mode_path(), R"({"readOnly":true})");
  EXPECT_EQ(apply_plugin_import_plan(input("work", plan->plan_digest, {"Writer"}, {"shared"}))
                .error()
                .text(),
            std::string(storage::kReadOnlyRefusal) + "plugins.import_plan_apply");
  EXPECT_FALSE(fs::exists(skills_dir() / "writer"));
  EXPECT_EQ(read_file(mcp::mcp_servers_json_path()), registry_before);
}

// One apply that mixes new items, items already there and items held by others. A conflict or a
// failure of one item must not stop those after it, and the result has one entry per requested id,
// repeated ids included.
TEST_F(DshImportTest, ApplyASubsetWithItsOutcomes) {
  write_profile("work");
  seed_registry();
  // An installed skill of another origin holds the place of "work-only".
  write_file(temp_path() / "mine" / "work-only" / "SKILL.md",
             "---\nname: Mine\ndescription: mine\n---\n");
  // The id comes from the folder name, so this install takes the store id "work-only" with a
  // source other than the profile.
  ASSERT_TRUE(skills::install_skill_from_local_dir((temp_path() / "mine" / "work-only").string(),
                                                   std::nullopt));
  const std::string profile_before = tree_digest(profile("work"));
  auto plan = preview_plugin_import_plan({PluginImportSourceKind::kDshProfile, "work"});
  ASSERT_TRUE(plan) << plan.error().text();
  // "work-only" is asked for before "Writer", the reverse of the plan's order, so the expected
  // lists also show that outcomes follow the request. "shared" is named twice on purpose.
  auto applied = apply_plugin_import_plan(input("work", plan->plan_digest, {"work-only", "Writer"},
                                                {"shared", "ours", "taken", "shared", "web"}));
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(applied->plugin_id, "dsh-profile://work");
  const std::vector<PluginImportOutcome> skills_expected = {
      {"work-only", "skipped_conflict", std::nullopt}, {"Writer", "imported", std::nullopt}};
  EXPECT_EQ(applied->skills, skills_expected);
  // "shared" is new and gets registered. "ours" was there before the run under the DSH description
  // and is reported as registered without a second entry. "taken" belongs to someone else and is
  // left alone. The second "shared" finds the name the first one took within this same run and
  // fails. "web" is still registered after that failure.
  const std::vector<PluginImportOutcome> servers_expected = {
      {"shared", "registered", std::nullopt},
      {"ours", "registered", std::nullopt},
      {"taken", "skipped_conflict", std::nullopt},
      {"shared", "failed", "Name 'shared' already exists"},
      {"web", "registered", std::nullopt}};
  EXPECT_EQ(applied->mcp_servers, servers_expected);
  EXPECT_TRUE(applied->commands.empty());
  EXPECT_TRUE(applied->agents.empty());
  // An outcome without a detail still writes the key, as null, so a reader can rely on its being
  // there.
  EXPECT_EQ(to_json_text(applied->skills[0]),
            R"({"id":"work-only","status":"skipped_conflict","detail":null})");

  // A skipped conflict leaves the other skill's text as it was; nothing of the profile's
  // "work-only" is merged into it.
  EXPECT_EQ(read_file(skills_dir() / "work-only" / "SKILL.md"),
            "---\nname: Mine\ndescription: mine\n---\n");
  EXPECT_EQ(read_file(skills_dir() / "writer" / "refs" / "style.md"), "short sentences");
  auto entry = skills::load_registry_skill("writer");
  ASSERT_TRUE(entry) << entry.error().text();
  EXPECT_EQ(entry->entry.source, "dsh_projection");
  // The reference is the plan's source followed by the skill's id in the profile, with its
  // capital, not by the lowercase store id. Later previews compare it to tell an import of this
  // profile from a conflict.
  EXPECT_EQ(entry->entry.source_url, "dsh-profile://work/Writer");

  auto registry = mcp::load_mcp_registry();
  ASSERT_TRUE(registry);
  // Two seeded servers plus "shared" and "web" make four. "ours", "taken" and the repeated
  // "shared" add nothing.
  ASSERT_EQ(registry->servers.size(), 4u);
  const mcp::McpServer& shared = registry->servers[2];
  EXPECT_EQ(shared.name, "shared");
  // A new server is stored switched off, so importing a profile does not by itself put a server
  // into use.
  EXPECT_FALSE(shared.enabled);
  EXPECT_EQ(shared.description, "DeepSeek Harness");
  // The profile's value "x" is dropped and only the variable's name is kept, with an empty value
  // for the user to fill in.
  EXPECT_EQ(shared.env, (std::map<std::string, std::string>{{"TOKEN", ""}}));
  EXPECT_EQ(registry->servers[3].transport, mcp::McpTransport::kStreamableHttp);
  EXPECT_EQ(registry->servers[0].description, "Someone else");
  EXPECT_EQ(tree_digest(profile("work")), profile_before);

  // Only the import state moved on: the previewed digest still stands, with the flags changed.
  auto after = preview_plugin_import_plan({PluginImportSourceKind::kDshProfile, "work"});
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->plan_digest, plan->plan_digest);
  EXPECT_TRUE(after->skills[0].already_imported);
  EXPECT_TRUE(after->mcp_servers[1].already_registered) << after->mcp_servers[1].id;
  // A profile that brings another server is another plan.
  write_file(profile("work") / "cordis.patch.yml",
             skill_dirs("work") + mcp_entry("fresh", "stdio", "command: f"));
  // The skill folders are still there and "Writer" is still a valid id, so it is the changed
  // server list alone that makes the old digest stale.
  EXPECT_EQ(
      apply_plugin_import_plan(input("work", plan->plan_digest, {"Writer"}, {})).error().text(),
      "plugin_import_plan_changed");
}

// The home's shared skills come first; a single Markdown file is a skill of its own, digested
// as its text and installed as a SKILL.md, while what the scan sets aside is listed as ignored
// and what the computer must set up as gaps.
TEST_F(DshImportTest, SharedAndSingleFileSkillsWithWhatIsSetAside) {
  // Kept in a variable because the same text is compared twice: hashed as the expected digest, and
  // byte for byte with the installed SKILL.md.
  const std::string note = "---\nname: Note\ndescription: Takes notes\n---\nNote it.\n";
  write_file(home() / "skills" / "note.md", note);
  // Has the id of the profile's own "Writer" but another name. The plan must list that id once,
  // with the home's copy, which is why the ids below are paired with names.
  write_file(home() / "skills" / "Writer" / "SKILL.md",
             "---\nname: Shared\ndescription: Home copy\n---\n");
  write_profile("work");
  // Appends three servers to the profile's four: one with a key among its arguments, one with a
  // relative working folder, and one started by a path. The old text is read while the argument is
  // built, before the file is overwritten.
  write_file(profile("work") / "cordis.patch.yml",
             read_file(profile("work") / "cordis.patch.yml") +
                 mcp_entry("keyed", "stdio", "command: n\n    args: [--api_key, abc]") +
                 mcp_entry("far", "stdio", "command: n\n    cwd: relative") +
                 mcp_entry("script", "stdio", "command: ./run.sh"));
  auto plan = preview_plugin_import_plan({PluginImportSourceKind::kDshProfile, "work"});
  ASSERT_TRUE(plan) << plan.error().text();
  std::vector<std::string> ids;
  for (const PluginImportPlanSkill& skill : plan->skills)
    ids.push_back(skill.id + ":" + skill.name);
  EXPECT_EQ(ids, (std::vector<std::string>{"Writer:Shared", "note:Note", "work-only:Own"}));
  // For a single-file skill the digest is simply that of the Markdown text, with no file name or
  // folder mixed in.
  EXPECT_EQ(plan->skills[1].digest, "sha256:" + sha256_hex_of_bytes(note));
  // "keyed" is not among the servers at all, since its arguments carry what looks like a key. It
  // is named here and again as the first gap, but gets no runtime_missing entry although "n" is
  // not on the search path.
  EXPECT_EQ(plan->ignored,
            (std::vector<PluginImportIgnoredItem>{{"mcp", "keyed", "secret_in_launch"},
                                                  {"skill", "broken", "skill_not_projectable"}}));
  // A bare command the search path lacks is a missing runtime; "node" is found, and a command
  // that is a path ("./run.sh") is not looked up.
  ASSERT_FALSE(plan->mcp_servers.empty());
  EXPECT_EQ(plan->mcp_servers.back().id, "script");
  // The scan's host settings come first, then the missing runtimes in server order. "far" appears
  // in both groups, for its relative folder and for its command "n". "shared" runs "node", which
  // is found, "web" has no command, and "script" is given as a path, so these three add nothing.
  EXPECT_EQ(plan->gaps, (std::vector<PluginImportPlanGap>{{"secret_in_launch", "keyed", ""},
                                                          {"host_setting", "far", "cwd"},
                                                          {"runtime_missing", "ours", "o"},
                                                          {"runtime_missing", "taken", "t"},
                                                          {"runtime_missing", "far", "n"}}));
  EXPECT_EQ(plan->completeness, "partial");

  // The store gets a folder "note" with a SKILL.md in it although the source is a lone note.md, so
  // a single-file skill ends up in the same shape as a folder skill.
  auto applied = apply_plugin_import_plan(input("work", plan->plan_digest, {"note"}, {}));
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(applied->skills,
            (std::vector<PluginImportOutcome>{{"note", "imported", std::nullopt}}));
  EXPECT_EQ(read_file(skills_dir() / "note" / "SKILL.md"), note);
}

// Follows two profiles with the same server names through a partial and then a complete import of
// one of them. The flag must turn true only with the last item, and must not spread to the other
// profile because their servers happen to match.
TEST_F(DshImportTest, CandidatesInNameOrderImportedOnlyWhenEveryItemCameFromTheProfile) {
  write_profile("zeta");
  write_profile("alpha");
  // A folder below "profiles" counts as a profile whatever it holds, but with neither skills nor
  // servers it is no candidate: the harness lists three names, the candidate list two.
  write_file(profile("empty") / "notes.md", "nothing to import");
  write_file(home() / "profiles" / "readme.txt", "not a profile");
  // Loads both stores again on each call, so that it reports the state after the latest apply and
  // not a copy from the start of the test. The source_url of an installed skill is what ties it to
  // a profile.
  const auto candidates = [] {
    auto store = skills::load_skills_registry();
    EXPECT_TRUE(store);
    std::vector<InstalledSkillRef> installed;
    for (const skills::SkillEntry& e : store->skills) installed.push_back({e.id, e.source_url});
    auto registry = mcp::load_mcp_registry();
    EXPECT_TRUE(registry);
    return list_profile_import_candidates(installed, *registry);
  };
  // A file beside the profiles is not one.
  EXPECT_EQ(domain::plugins::list_harness_profiles(home()),
            (std::vector<std::string>{"alpha", "empty", "zeta"}));
  EXPECT_EQ(candidates(), (std::vector<DshProfileCandidate>{{"alpha", false}, {"zeta", false}}));

  auto plan = preview_plugin_import_plan({PluginImportSourceKind::kDshProfile, "alpha"});
  ASSERT_TRUE(plan) << plan.error().text();
  // One server left out: the profile is not imported yet.
  ASSERT_TRUE(apply_plugin_import_plan(
      input("alpha", plan->plan_digest, {"Writer", "alpha-only"}, {"shared", "web", "taken"})));
  // Both skills and three of the four servers are in place; "ours" alone keeps alpha from counting
  // as imported.
  EXPECT_EQ(candidates(), (std::vector<DshProfileCandidate>{{"alpha", false}, {"zeta", false}}));
  plan = preview_plugin_import_plan({PluginImportSourceKind::kDshProfile, "alpha"});
  ASSERT_TRUE(plan) << plan.error().text();
  // Selecting only a server is enough, as one non-empty list makes a selection. What the first
  // apply stored stays as it is.
  ASSERT_TRUE(apply_plugin_import_plan(input("alpha", plan->plan_digest, {}, {"ours"})));
  // zeta's servers are registered now, but its "Writer" is installed from alpha.
  EXPECT_EQ(candidates(), (std::vector<DshProfileCandidate>{{"alpha", true}, {"zeta", false}}));
  EXPECT_EQ(to_json_text(candidates()),
            R"([{"profile":"alpha","imported":true},{"profile":"zeta","imported":false}])");
}

// Listing and previewing answer an absent home differently: no candidates is an ordinary result
// for the list, while the preview of a named profile is an error.
TEST_F(DshImportTest, WithoutTheHomeFolderNoCandidatesAndThePreviewFails) {
  env_.set("DSH_HOME", (temp_path() / "absent").string());
  EXPECT_TRUE(domain::plugins::list_harness_profiles(temp_path() / "absent").empty());
  EXPECT_TRUE(list_profile_import_candidates({}, mcp::McpRegistry{}).empty());
  EXPECT_EQ(
      preview_plugin_import_plan({PluginImportSourceKind::kDshProfile, "work"}).error().text(),
      "plugin_import_plan_invalid_package");
}

// The URL wins over a command when both are set, as in case "c", and the folder is appended in
// either form. Without a command the arguments are joined with no leading space, and a launch with
// nothing set gives an empty line.
TEST(McpServerLaunchSummary, CommandLineOrAddressWithItsFolder) {
  struct Case {
    DshMcpLaunch launch;
    std::string line;
  } cases[] = {
      {{.name = "a",
        .command = "node",
        .args = {"s.js", "--port=1"},
        .working_directory = "/srv/a"},
       "node s.js --port=1 (cwd: /srv/a)"},
      {{.name = "b", .command = "node", .args = {"s.js"}}, "node s.js"},
      {{.name = "c",
        .command = "node",
        .args = {"x"},
        .url = "https://mcp.example/mcp",
        .working_directory = "/w"},
       "https://mcp.example/mcp (cwd: /w)"},
      {{.name = "d", .args = {"only", "args"}}, "only args"},
      {{.name = "e"}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mcp_server_launch_summary(c.launch), c.line) << c.launch.name;
}

// Both profiles want the servers "shared" and "web", so the two applies compete for the same
// registry entries, while each brings a skill of its own. Neither may lose the other's changes,
// and neither may store a name twice.
TEST_F(DshImportTest, TwoAppliesAtOnceStoreEverythingOnce) {
  write_profile("alpha");
  write_profile("beta");
  auto a = preview_plugin_import_plan({PluginImportSourceKind::kDshProfile, "alpha"});
  auto b = preview_plugin_import_plan({PluginImportSourceKind::kDshProfile, "beta"});
  ASSERT_TRUE(a && b);
  // A Result needs a value before the threads start. The error "unset" would show in the assertion
  // if a thread never assigned its answer.
  Result<PluginImportApplyResult> ra = fail("unset"), rb = fail("unset");
  std::thread ta([&] {
    ra =
        apply_plugin_import_plan(input("alpha", a->plan_digest, {"alpha-only"}, {"shared", "web"}));
  });
  std::thread tb([&] {
    rb = apply_plugin_import_plan(input("beta", b->plan_digest, {"beta-only"}, {"shared", "web"}));
  });
  // Both threads are joined before either result is read, since they write to these local
  // variables without a lock.
  ta.join();
  tb.join();
  ASSERT_TRUE(ra) << ra.error().text();
  ASSERT_TRUE(rb) << rb.error().text();
  EXPECT_EQ(ra->skills[0].status, "imported");
  EXPECT_EQ(rb->skills[0].status, "imported");
  // Whichever apply comes second finds the names already registered with the DSH description, and
  // must report that as "registered", not as a conflict or a failure. Four outcomes therefore
  // stand against two stored servers.
  for (const auto* r : {&*ra, &*rb}) {
    for (const PluginImportOutcome& o : r->mcp_servers) EXPECT_EQ(o.status, "registered") << o.id;
  }
  auto registry = mcp::load_mcp_registry();
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->servers.size(), 2u);
  auto skills = skills::read_skills_registry();
  ASSERT_TRUE(skills);
  // Looking up an absent id in the map yields 0, so a skill that was lost fails the check for 1
  // just as a duplicate does.
  std::map<std::string, int> counts;
  for (const auto& e : skills->skills) ++counts[e.id];
  EXPECT_EQ(counts["alpha-only"], 1);
  EXPECT_EQ(counts["beta-only"], 1);
}

// Takes one plugin of each cache from its files on disk to the stores: the Codex one with a skill,
// a command and a stdio server, the Claude Code one with agents and a network server. The second
// plugin is imported in two steps, the server first and the agent later, with the digest still
// valid in between.
TEST_F(DshImportTest, CodexAndClaudeCachedPluginsBringSkillsAndServers) {
  const fs::path codex = temp_path() / "codex";
  const fs::path claude = temp_path() / "claude-plugins";
  env_.set("CODEX_HOME", codex.string());
  env_.set("CLAUDE_PLUGINS_HOME", claude.string());
  // The plugin has to be named in config.toml as well as lie in the cache. The key "notes@market"
  // leads to the folder market/notes below plugins/cache, with the version beneath.
  write_file(codex / "config.toml", "[plugins.\"notes@market\"]\nenabled = true\n");
  const fs::path cached = codex / "plugins" / "cache" / "market" / "notes" / "1.0.0";
  write_file(cached / ".codex-plugin" / "plugin.json", R"({"name":"notes","version":"1.0.0"})");
  write_file(cached / "skills" / "jot" / "SKILL.md",
             "---\nname: jot\ndescription: Jot\n---\nJot it.\n");
  write_file(cached / "skills" / "jot" / "extra.md", "more");
  write_file(cached / "commands" / "tidy.md", "---\ndescription: Tidy\n---\nTidy up.\n");
  write_file(cached / ".mcp.json",
             R"({"mcpServers":{"notes-db":{"command":"node","args":["db.js"],"env":{"DB":"x"}}}})");
  // Here the place of the package is read from installPath, so the folder needs neither the
  // marketplace nor the version in its path.
  const fs::path install = claude / "cache" / "helper";
  write_file(claude / "installed_plugins.json",
             R"({"version":2,"plugins":{"helper@mk":[{"scope":"user","installPath":")" +
                 install.string() + R"(","version":"0.2.0"}]}})");
  write_file(install / ".claude-plugin" / "plugin.json", R"({"name":"helper","version":"0.2.0"})");
  write_file(install / "agents" / "reviewer.md",
             "---\nname: reviewer\ndescription: Reviews\n---\n");
  write_file(install / "agents" / "critic.md",
             "---\nname: critic\ndescription: Finds the weak points of a draft. Then more. "
             "Examples: x\n---\nCritique.\n");
  // This file lists its servers at the top level, without the "mcpServers" wrapper used for the
  // Codex plugin; both shapes have to be read.
  write_file(install / ".mcp.json", R"({"search":{"url":"https://mcp.example/search"}})");
  const std::string codex_before = tree_digest(codex);

  auto plan = preview_plugin_import_plan({PluginImportSourceKind::kCodexCache, "notes@market"});
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_EQ(plan->skills.size(), 1u);
  // Named like the command: the source, the package and the skill.
  EXPECT_EQ(plan->skills[0].target_skill_id, "codex-notes-jot");
  ASSERT_EQ(plan->mcp_servers.size(), 1u);
  EXPECT_TRUE(plan->ignored.empty());
  ASSERT_EQ(plan->commands.size(), 1u);
  EXPECT_EQ(plan->commands[0].id, "tidy");
  EXPECT_EQ(plan->commands[0].description, "Tidy");
  EXPECT_EQ(plan->commands[0].target_skill_id, "codex-notes-tidy");
  // input() builds a DSH source, so the kind and the command list are set afterwards. For this
  // source the command counts as part of the selection.
  auto selection = input("notes@market", plan->plan_digest, {"jot"}, {"notes-db"});
  selection.source.kind = PluginImportSourceKind::kCodexCache;
  selection.command_ids = {"tidy"};
  auto applied = apply_plugin_import_plan(selection);
  ASSERT_TRUE(applied) << applied.error().text();
  // The bundle is recorded as a plugin, approved for this plan and enabled before its items.
  EXPECT_EQ(applied->plugin_id, "nuvra.codex.market.notes");
  {
    auto records = domain::plugins::load_plugin_lockfile_records();
    ASSERT_TRUE(records) << records.error().text();
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(domain::plugins::text_member(records->front(), "source"),
              "codex-plugin://notes@market");
    EXPECT_EQ(domain::plugins::text_member(records->front(), "lifecycleState"),
              "registered-enabled");
  }
  EXPECT_EQ(applied->skills, (std::vector<PluginImportOutcome>{{"jot", "imported", std::nullopt}}));
  EXPECT_EQ(applied->mcp_servers,
            (std::vector<PluginImportOutcome>{{"notes-db", "registered", std::nullopt}}));
  EXPECT_EQ(applied->commands,
            (std::vector<PluginImportOutcome>{{"tidy", "imported", std::nullopt}}));
  // The generated skill is compared at its start and its end only, which leaves the wording
  // between them free to change. The start names the command it came from, and the end is the
  // command's own body without its front matter.
  const std::string skill_md = read_file(skills_dir() / "codex-notes-tidy" / "SKILL.md");
  EXPECT_TRUE(skill_md.starts_with(
      "---\nname: tidy\ndescription: \"Tidy (the /tidy command from notes)\"\n---\n\n"
      "<!-- Nuvra brought this in from the plugin command commands/tidy.md. -->\n\n"
      "> This Skill is the `/tidy` command of the notes plugin."))
      << skill_md;
  EXPECT_TRUE(skill_md.ends_with("\n\nTidy up.\n")) << skill_md;
  EXPECT_EQ(read_file(skills_dir() / "codex-notes-jot" / "extra.md"), "more");
  auto entry = skills::load_registry_skill("codex-notes-jot");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->entry.source, "codex_projection");
  EXPECT_EQ(entry->entry.source_url, "codex-plugin://notes@market/jot");
  // The import copies out of the cache and writes nothing back, so the host's own folder has the
  // same digest after the apply.
  EXPECT_EQ(tree_digest(codex), codex_before);

  auto claude_plan =
      preview_plugin_import_plan({PluginImportSourceKind::kClaudeCache, "helper@mk"});
  ASSERT_TRUE(claude_plan) << claude_plan.error().text();
  EXPECT_TRUE(claude_plan->skills.empty());
  // The reviewer's body is empty after its front matter: nothing to take over.
  ASSERT_EQ(claude_plan->ignored.size(), 1u);
  EXPECT_EQ(claude_plan->ignored[0].id, "reviewer");
  EXPECT_EQ(claude_plan->ignored[0].reason_code, "agent_not_imported");
  ASSERT_EQ(claude_plan->agents.size(), 1u);
  // The description stops after its first sentence: "Then more. Examples: x" is cut off, so text
  // meant for the other host's agent selection does not reach the role.
  EXPECT_EQ(claude_plan->agents[0].description, "Finds the weak points of a draft.");
  // The role's slug joins the package name and the agent name, which keeps agents of the same name
  // from two plugins apart.
  EXPECT_EQ(claude_plan->agents[0].role_slug, "helper-critic");
  auto claude_selection = input("helper@mk", claude_plan->plan_digest, {}, {"search"});
  claude_selection.source.kind = PluginImportSourceKind::kClaudeCache;
  auto claude_applied = apply_plugin_import_plan(claude_selection);
  ASSERT_TRUE(claude_applied) << claude_applied.error().text();
  EXPECT_EQ(claude_applied->mcp_servers[0].status, "registered");
  // A server counts as registered once the plugin's record holds its capability active; the
  // import state is not part of the digest.
  auto active = preview_plugin_import_plan({PluginImportSourceKind::kClaudeCache, "helper@mk"});
  ASSERT_TRUE(active) << active.error().text();
  EXPECT_TRUE(active->mcp_servers[0].already_registered);
  EXPECT_EQ(active->plan_digest, claude_plan->plan_digest);
  // The reviewer is ignored, not an agent of the plan.
  claude_selection.agent_ids = {"reviewer"};
  // The digest still holds and "search" is a valid server, so the unknown agent alone turns the
  // whole apply down.
  EXPECT_EQ(apply_plugin_import_plan(claude_selection).error().text(),
            "plugin_import_plan_unknown_selection");
  // The server is active by now and the agent is imported with a new preview and a selection of
  // its own, which shows that a plugin can be taken over in several steps.
  auto with_agent = preview_plugin_import_plan({PluginImportSourceKind::kClaudeCache, "helper@mk"});
  ASSERT_TRUE(with_agent);
  auto agent_selection = input("helper@mk", with_agent->plan_digest, {}, {});
  agent_selection.source.kind = PluginImportSourceKind::kClaudeCache;
  agent_selection.agent_ids = {"critic"};
  auto agent_applied = apply_plugin_import_plan(agent_selection);
  ASSERT_TRUE(agent_applied) << agent_applied.error().text();
  EXPECT_EQ(agent_applied->agents,
            (std::vector<PluginImportOutcome>{{"critic", "imported", std::nullopt}}));
  auto after_agent =
      preview_plugin_import_plan({PluginImportSourceKind::kClaudeCache, "helper@mk"});
  ASSERT_TRUE(after_agent);
  // The role already there came from this same plugin, so it is marked as imported and not as a
  // conflict with something else.
  EXPECT_TRUE(after_agent->agents[0].already_imported);
  EXPECT_FALSE(after_agent->agents[0].conflict);
  // Each plugin's server is its capability, activated: registered, disabled, for the supervisor
  // under the capability's id, as the capability's own activation registers it.
  auto registry = mcp::load_mcp_registry();
  ASSERT_TRUE(registry);
  // Each plugin has one server, and they are stored in the order of the two applies. The id is
  // "plugin:", the recorded plugin's id and the capability's id, so servers of the same name from
  // two plugins do not collide.
  ASSERT_EQ(registry->servers.size(), 2u);
  EXPECT_EQ(registry->servers[0].id, "plugin:nuvra.codex.market.notes:codex.mcp_server.notes-db");
  EXPECT_EQ(registry->servers[1].transport, mcp::McpTransport::kStreamableHttp);
  EXPECT_EQ(registry->servers[1].url, "https://mcp.example/search");
  EXPECT_FALSE(registry->servers[1].enabled);
  // config.toml exists here but has no such plugin, which gives another error than the absent file
  // in the DSH test; the loader's text is passed on unchanged in both.
  EXPECT_EQ(preview_plugin_import_plan({PluginImportSourceKind::kCodexCache, "missing@market"})
                .error()
                .text(),
            "Codex plugin is not registered in config.toml");
}

// A package fetched from a link and waiting in staging, as the fetch leaves it.
class ManagedImportTest : public DshImportTest {
 protected:
  fs::path staged(std::string_view id) const {
    return domain::plugins::managed_package_root() / "staging" / std::string(id);
  }
  // Clears the folder first, so staging the same id again leaves exactly these files; a leftover
  // would change the tree digest. source.json lies beside "package", not in it, and so stays out
  // of the digest of the package's files.
  void stage(std::string_view id, std::string_view skill_text) {
    const fs::path package = staged(id) / "package";
    fs::remove_all(staged(id));
    write_file(package / ".codex-plugin" / "plugin.json", R"({"name":"notes","version":"1.0.0"})");
    write_file(package / "skills" / "jot" / "SKILL.md", skill_text);
    write_file(package / "skills" / "jot" / "extra.md", "more");
    domain::plugins::FetchedPackage fetched;
    // The install id must equal the name of the staging folder, as the package is looked up by
    // that id.
    fetched.install_id = std::string(id);
    fetched.ecosystem = "codex";
    fetched.name = "notes";
    fetched.origin.url = "https://example.test/notes.zip";
    write_file(staged(id) / "source.json", to_json_text(fetched));
  }
  PluginImportPlanApplyInput managed(std::string key, std::string digest,
                                     std::vector<std::string> skills) {
    return {{PluginImportSourceKind::kManagedPackage, std::move(key)},
            std::move(digest),
            std::move(skills),
            {},
            {},
            {}};
  }
};

TEST_F(ManagedImportTest, AStagedPackageIsPromotedRecordedEnabledAndItsSkillsImported) {
  namespace dp = domain::plugins;
  // Follows one package through a preview, a change in staging, a renewed staging and the apply,
  // and at last a preview once it is installed. The preview before and the one after the promotion
  // must agree on the content.
  stage("notes-1", "---\nname: jot\ndescription: Jot\n---\nJot it.\n");
  auto plan = preview_plugin_import_plan({PluginImportSourceKind::kManagedPackage, " notes-1 "});
  ASSERT_TRUE(plan) << plan.error().text();
  // The key was given with blanks around it; the plan carries the trimmed form, and that is the
  // form the apply below uses.
  EXPECT_EQ(plan->source.plugin_key, "notes-1");
  EXPECT_EQ(plan->content_digest,
            dp::digest_managed_package_tree(staged("notes-1") / "package").value_or(""));
  ASSERT_EQ(plan->skills.size(), 1u);

  // A package whose files changed since the preview is not imported.
  const std::string previewed = plan->plan_digest;
  // Only a side file changes, while the skill's text and id stay the same. The change still has to
  // make the plan stale, because an apply must import the very files that were previewed.
  write_file(staged("notes-1") / "package" / "skills" / "jot" / "extra.md", "changed");
  EXPECT_EQ(apply_plugin_import_plan(managed("notes-1", previewed, {"jot"})).error().text(),
            "plugin_import_plan_changed");
  EXPECT_TRUE(fs::exists(staged("notes-1") / "package")) << "nothing promoted";
  // Staging the same content again brings back the same digest, so the digest depends on what the
  // files hold and not on when they were written.
  stage("notes-1", "---\nname: jot\ndescription: Jot\n---\nJot it.\n");
  ASSERT_EQ(
      preview_plugin_import_plan({PluginImportSourceKind::kManagedPackage, "notes-1"})->plan_digest,
      previewed);

  auto applied = apply_plugin_import_plan(managed("notes-1", previewed, {"jot"}));
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(applied->skills, (std::vector<PluginImportOutcome>{{"jot", "imported", std::nullopt}}));
  // The promotion moves the package out of staging, so a second apply of this id works from the
  // installed version.
  EXPECT_FALSE(fs::exists(staged("notes-1")));
  auto installed = dp::find_installed_managed_package("notes-1");
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->record.digest, *plan->content_digest);

  auto records = dp::load_plugin_lockfile_records();
  ASSERT_TRUE(records) << records.error().text();
  ASSERT_EQ(records->size(), 1u);
  const boost::json::object& record = records->front();
  EXPECT_EQ(dp::text_member(record, "pluginId"), applied->plugin_id);
  EXPECT_EQ(dp::text_member(record, "source"), "nuvra-package://codex/notes-1");
  EXPECT_EQ(dp::text_member(record, "lifecycleState"), "registered-enabled");
  // The note holds the digest of the previewed plan, which ties the approval in the plugin record
  // to exactly what the user confirmed.
  EXPECT_EQ(dp::text_member(record.at("review").as_object(), "notes"),
            "Confirmed in Hub import plan " + previewed);
  // The skill came from the installed version, which it names as its source.
  EXPECT_EQ(read_file(skills_dir() / "codex-notes-jot" / "extra.md"), "more");
  auto entry = skills::load_registry_skill("codex-notes-jot");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->entry.source_url, "nuvra-package://codex/notes-1/jot");

  // Installed and not staged any more: the plan reads the installed version.
  auto again = preview_plugin_import_plan({PluginImportSourceKind::kManagedPackage, "notes-1"});
  // The skill is installed by now, but from this package's own reference, so its target id is not
  // a conflict. The content digest equals the staged one, since the files were promoted unchanged.
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->content_digest, plan->content_digest);
  EXPECT_FALSE(again->skills[0].conflict);
}

TEST_F(ManagedImportTest, AFailedRecordRollsThePromotionBack) {
  namespace dp = domain::plugins;
  // A first install whose plugin cannot be recorded leaves no package behind.
  stage("notes-1", "---\nname: jot\ndescription: Jot\n---\nJot it.\n");
  auto plan = preview_plugin_import_plan({PluginImportSourceKind::kManagedPackage, "notes-1"});
  ASSERT_TRUE(plan) << plan.error().text();
  const fs::path lockfile = data_dir() / "state" / "plugins" / "lockfile.json";
  // A lockfile that does not parse makes the recording fail. That step comes after the promotion,
  // so the package is already in place when the error arises and has to be taken out again.
  write_file(lockfile, "{");
  auto refused = apply_plugin_import_plan(managed("notes-1", plan->plan_digest, {"jot"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("parse plugin lockfile failed"))
      << refused.error().text();
  EXPECT_FALSE(dp::find_installed_managed_package("notes-1"));
  // The lookup and the folder are checked separately, as a version left on disk could go unseen by
  // the lookup alone.
  EXPECT_FALSE(fs::exists(dp::managed_package_root() / "codex" / "notes-1"));
  // The unreadable lockfile is kept byte for byte and not replaced by an empty one, which would
  // lose the records it may still hold.
  EXPECT_EQ(read_file(lockfile), "{");
  EXPECT_FALSE(skills::load_registry_skill("codex-notes-jot")) << "no item is imported";

  // An update that fails goes back to the version installed before.
  fs::remove(lockfile);
  stage("notes-1", "---\nname: jot\ndescription: Jot\n---\nJot it.\n");
  plan = preview_plugin_import_plan({PluginImportSourceKind::kManagedPackage, "notes-1"});
  ASSERT_TRUE(plan);
  ASSERT_TRUE(apply_plugin_import_plan(managed("notes-1", plan->plan_digest, {"jot"})));
  const std::string first = dp::find_installed_managed_package("notes-1")->record.digest;
  stage("notes-1", "---\nname: jot\ndescription: Jot v2\n---\nJot it again.\n");
  plan = preview_plugin_import_plan({PluginImportSourceKind::kManagedPackage, "notes-1"});
  ASSERT_TRUE(plan);
  // Guards the test itself: with equal digests the update would be no new version, and the checks
  // below would prove nothing.
  ASSERT_NE(plan->content_digest, first);
  write_file(lockfile, "{");
  ASSERT_FALSE(apply_plugin_import_plan(managed("notes-1", plan->plan_digest, {"jot"})));
  auto kept = dp::find_installed_managed_package("notes-1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->record.digest, first);
  // Versions lie side by side in folders named by their digest. After the rollback the first
  // folder must still exist and the new one must be gone.
  EXPECT_TRUE(fs::exists(kept->folder / first));
  EXPECT_FALSE(fs::exists(kept->folder / *plan->content_digest));
  // An id of the wrong form gets the same answer as one the store does not hold, so a caller has a
  // single error to handle.
  EXPECT_EQ(preview_plugin_import_plan({PluginImportSourceKind::kManagedPackage, "Bad_Id"})
                .error()
                .text(),
            "plugin_package_unavailable");
}

// "host_only" needs host-bound entries and neither items nor servers. "complete" needs at least
// one item or server, and no host-bound entry, ignored entry or gap. The rest is "partial", an
// empty plan included: with everything at zero there is nothing left over, but nothing to import
// either.
TEST(PlanCompleteness, FromWhatThePlanLists) {
  struct Case {
    const char* name;
    bool items;
    std::size_t servers, host_bound, ignored, gaps;
    const char* word;
  } cases[] = {
      {"one skill and nothing else", true, 0, 0, 0, 0, "complete"},
      {"a skill and a server", true, 1, 0, 0, 0, "complete"},
      {"a skill beside a hook", true, 0, 1, 0, 0, "partial"},
      {"a skill beside an ignored entry", true, 0, 0, 1, 0, "partial"},
      {"a skill with a gap", true, 0, 0, 0, 1, "partial"},
      {"only host-bound entries", false, 0, 2, 0, 0, "host_only"},
      {"host-bound entries and a server", false, 1, 2, 0, 0, "partial"},
      {"nothing at all", false, 0, 0, 0, 0, "partial"},
      {"one server", false, 1, 0, 0, 0, "complete"},
      {"one server with a gap", false, 1, 0, 0, 1, "partial"},
      {"one server beside an ignored entry", false, 1, 0, 1, 0, "partial"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_completeness(c.items, c.servers, c.host_bound, c.ignored, c.gaps), c.word)
        << c.name;
  }
}

// An id counts only next to "mcp", so "the web server, notes and a db" requires none. The answer
// has the spelling and order of the given ids: "needs db_mcp then NOTES mcp" yields "Notes" before
// "db", although the text names them the other way round.
TEST(SkillRequiredMcpServers, NamedInAnyCaseAndInTheOrderGiven) {
  const std::vector<std::string> ids = {"Notes", "db", "web"};
  struct Case {
    const char* text;
    std::vector<std::string> required;
  } cases[] = {
      {"Call mcp__notes__list first.", {"Notes"}},
      {"Use the DB MCP and the web-mcp.", {"db", "web"}},
      {"needs db_mcp then NOTES mcp", {"Notes", "db"}},
      {"the web server, notes and a db", {}},
      {"", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(skill_required_mcp_servers(c.text, ids), c.required) << c.text;
  // A server without an id is never required, however many MCP tools the text names.
  EXPECT_EQ(skill_required_mcp_servers("Call mcp__notes__list via the web-mcp.", {"", "web"}),
            std::vector<std::string>{"web"});
}

class PlanBuilderTest : public DshImportTest {
 protected:
  // A PATH of one folder holding only the given programs.
  void programs(std::initializer_list<const char*> names) {
    // The folder is the one SetUp fills, so "node" is there whatever is passed, and programs of an
    // earlier call stay. A later call can add a runtime but not take one away.
    const fs::path bin = temp_path() / "bin";
    fs::create_directories(bin);
    for (const char* name : names) {
      write_file(bin / name, "#!/bin/sh\n");
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    env_.set("PATH", bin.string());
  }
  // Serves as the search-path answer for the gap collector. It looks only in the test's own
  // folder, so the cases do not depend on how PATH is searched.
  bool found(std::string_view name) const {
    return fs::exists(temp_path() / "bin" / std::string(name));
  }
};

// Each case hands over a single server, so the expected list shows where its checks stop. "deno"
// is not found, and its missing gone.ts is then not reported. Of the keys "API", "CODEX_HOME" and
// "CLAUDE_TOKEN" only the second is named, being the first that belongs to a host.
TEST_F(PlanBuilderTest, McpDependencyGapsPerServer) {
  const fs::path root = temp_path() / "pkg";
  // With this file present, the case that starts bin/run.sh passes its command and reports only
  // the absent lib/main.js from its arguments.
  write_file(root / "bin" / "run.sh", "");
  programs({"node", "python3"});
  struct Case {
    const char* name;
    const char* server;
    std::vector<std::string> files;
    std::vector<PluginImportPlanGap> gaps;
  } cases[] = {
      {"plugin root keys never count",
       R"({"serverId":"s","transportKind":"stdio","command":"node","envKeys":["CLAUDE_PLUGIN_ROOT","CLAUDE_PLUGIN_DATA"]})",
       {},
       {}},
      {"the first host key only",
       R"({"serverId":"s","transportKind":"sse","envKeys":["API","CODEX_HOME","CLAUDE_TOKEN"]})",
       {},
       {{"host_setting", "s", "CODEX_HOME"}}},
      {"a bare command not on the path ends the server",
       R"({"serverId":"s","transportKind":"stdio","command":"deno","args":["${PLUGIN_ROOT}/gone.ts"]})",
       {},
       {{"runtime_missing", "s", "deno"}}},
      {"a missing package file after the root prefix",
       R"({"serverId":"s","transportKind":"stdio","command":"${CLAUDE_PLUGIN_ROOT}/bin/run.sh","args":["${PLUGIN_ROOT}/lib/main.js"]})",
       {},
       {{"package_file_missing", "s", "lib/main.js"}}},
      {"node without node_modules",
       R"({"serverId":"s","transportKind":"stdio","command":"node","args":["a.js"]})",
       {"package.json"},
       {{"dependencies_not_installed", "s", "package.json"}}},
      {"node with node_modules",
       R"({"serverId":"s","transportKind":"stdio","command":"node"})",
       {"package.json", "node_modules/x"},
       {}},
      {"python without its .venv",
       R"({"serverId":"s","transportKind":"stdio","command":"python3","args":["m.py"]})",
       {"requirements.txt"},
       {{"dependencies_not_installed", "s", "requirements.txt"}}},
      {"an http server is only checked for host keys",
       R"({"serverId":"s","transportKind":"http","url":"https://x.test","envKeys":["CLAUDE_KEY"]})",
       {"package.json"},
       {{"host_setting", "s", "CLAUDE_KEY"}}},
  };
  for (const Case& c : cases) {
    // The cases share one package folder, so the dependency files of the case before are removed
    // first. Otherwise a leftover node_modules would hide the gap expected for "node", or a
    // leftover package.json would add one. bin/run.sh stays throughout.
    fs::remove_all(root / "node_modules");
    for (const char* f : {"package.json", "requirements.txt"}) fs::remove(root / f);
    // The content does not matter for these checks, only that the file is there; writing
    // "node_modules/x" is a way of creating the folder.
    for (const std::string& f : c.files) write_file(root / f, "{}");
    const boost::json::value projection = {
        {"mcpServers", boost::json::array{*json::parse(c.server)}}};
    EXPECT_EQ(
        collect_mcp_dependency_gaps(projection, root, [&](std::string_view n) { return found(n); }),
        c.gaps)
        << c.name;
  }
}

TEST_F(PlanBuilderTest, ScriptScanDepthCountAndCase) {
  const fs::path deep = temp_path() / "deep";
  // tool.py lies five folders down and is out of reach, while tool.sh in the next tree lies four
  // down and still counts. The two pin the depth limit from both sides.
  write_file(deep / "a" / "b" / "c" / "d" / "e" / "tool.py", "");
  write_file(deep / "SKILL.md", "");
  const fs::path shallow = temp_path() / "shallow";
  write_file(shallow / "a" / "b" / "c" / "d" / "tool.sh", "");
  const fs::path upper = temp_path() / "upper";
  // The extension is compared as written, so ".PY" is not taken for a script.
  write_file(upper / "Tool.PY", "");
  write_file(upper / "notes.md", "");
  const fs::path many = temp_path() / "many";
  // None of these 501 files is a script, but they are one more than the 500 entries the scan looks
  // through, and a folder too large to check counts as having scripts.
  for (int i = 0; i < 501; ++i) write_file(many / ("n" + std::to_string(i) + ".md"), "");
  const fs::path linked = temp_path() / "linked";
  fs::create_directories(linked);
  // The link leads to a folder that does hold a script. The scan does not follow it, so the answer
  // is no.
  fs::create_directory_symlink(shallow / "a", linked / "a");
  struct Case {
    fs::path folder;
    bool scripts;
  } cases[] = {{deep, false}, {shallow, true}, {upper, false},
               {many, true},  {linked, false}, {temp_path() / "absent", false}};
  for (const Case& c : cases) {
    // The counter is passed by reference and grows through the whole scan, so each folder needs a
    // fresh one. Carried over from the folder with 501 files, it would already be past the limit
    // for the next.
    int counter = 0;
    EXPECT_EQ(skill_dir_has_scripts(c.folder, 0, counter), c.scripts) << c.folder;
  }
}

TEST_F(PlanBuilderTest, ACodexPlanWithItsGapsFlagsAndStableDigest) {
  programs({"node"});
  const fs::path codex = temp_path() / "codex";
  env_.set("CODEX_HOME", codex.string());
  write_file(codex / "config.toml", "[plugins.\"tools@market\"]\nenabled = true\n");
  const fs::path cached = codex / "plugins" / "cache" / "market" / "tools" / "2.0.0";
  write_file(cached / ".codex-plugin" / "plugin.json",
             R"({"name":"tools","version":"2.0.0","description":"Tools"})");
  // The body is written to be picked up twice: "python" leads to a runtime check for the skill,
  // and "mcp__sums" ties it to the server of that id. The server "far" is not named and so is not
  // required.
  write_file(cached / "skills" / "calc" / "SKILL.md",
             "---\nname: calc\ndescription: Adds\n---\nRun the python helper; use mcp__sums.\n");
  write_file(cached / "skills" / "calc" / "scripts" / "add.py", "print(1)");
  // The file calls for installed packages and no node_modules lies beside it, which gives the node
  // server its dependency gap.
  write_file(cached / "package.json", "{}");
  write_file(
      cached / ".mcp.json",
      R"({"mcpServers":{"sums":{"command":"node","args":["s.js","--x"],"env":{"CODEX_TOKEN":"t"}},)"
      R"("far":{"url":"https://sums.test/mcp"}}})");
  const PluginImportSource source{PluginImportSourceKind::kCodexCache, "  tools@market "};
  auto plan = preview_plugin_import_plan(source);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->source.plugin_key, "tools@market");
  EXPECT_EQ(plan->dialect, "codex_plugin");
  EXPECT_EQ(plan->name, "tools");
  EXPECT_EQ(plan->version, "2.0.0");
  ASSERT_EQ(plan->skills.size(), 1u);
  EXPECT_TRUE(plan->skills[0].has_scripts);
  EXPECT_FALSE(plan->skills[0].already_imported);
  EXPECT_EQ(plan->skills[0].requires_mcp, std::vector<std::string>{"sums"});
  ASSERT_EQ(plan->mcp_servers.size(), 2u);
  // The servers are searched for in the JSON text and not compared by index, so their order stays
  // open. The value "t" of CODEX_TOKEN does not appear, only the key.
  const std::string servers = to_json_text(plan->mcp_servers);
  EXPECT_NE(servers.find(R"({"id":"sums","transport":"stdio","launch":"node s.js --x",)"
                         R"("requiredEnvKeys":["CODEX_TOKEN"],"alreadyRegistered":false})"),
            std::string::npos)
      << servers;
  EXPECT_NE(servers.find(R"({"id":"far","transport":"http","launch":"https://sums.test/mcp",)"
                         R"("requiredEnvKeys":[],"alreadyRegistered":false})"),
            std::string::npos)
      << servers;
  // MCP gaps first, then the skill's missing python3.
  EXPECT_EQ(plan->gaps, (std::vector<PluginImportPlanGap>{
                            {"host_setting", "sums", "CODEX_TOKEN"},
                            {"dependencies_not_installed", "sums", "package.json"},
                            {"runtime_missing", "calc", "python3"}}));
  EXPECT_EQ(plan->completeness, "partial");

  // The same plan once python3 is there: the gaps change, the digest does not.
  programs({"node", "python3"});
  auto with_python = preview_plugin_import_plan(source);
  ASSERT_TRUE(with_python);
  // Of the three gaps only the skill's python3 is closed; the host setting and the uninstalled
  // packages remain. What a computer lacks is not part of what the plan is, so the digest stays.
  EXPECT_EQ(with_python->gaps.size(), 2u);
  EXPECT_EQ(with_python->plan_digest, plan->plan_digest);
  // A changed launch line is another plan.
  write_file(cached / ".mcp.json", R"({"mcpServers":{"sums":{"command":"node","args":["s.js"]}}})");
  // The new file drops the argument "--x" and the server "far" as well, so the launch line and the
  // server list both differ from the first plan.
  auto relaunched = preview_plugin_import_plan(source);
  ASSERT_TRUE(relaunched);
  EXPECT_NE(relaunched->plan_digest, plan->plan_digest);
}

TEST_F(PlanBuilderTest, OnlyADshPreviewReadsTheMcpRegistry) {
  write_profile("work");
  const fs::path install = temp_path() / "claude-plugins" / "cache" / "helper";
  env_.set("CLAUDE_PLUGINS_HOME", (temp_path() / "claude-plugins").string());
  write_file(temp_path() / "claude-plugins" / "installed_plugins.json",
             R"({"version":2,"plugins":{"helper@mk":[{"scope":"user","installPath":")" +
                 install.string() + R"(","version":"0.2.0"}]}})");
  write_file(install / ".claude-plugin" / "plugin.json", R"({"name":"helper","version":"0.2.0"})");
  write_file(install / "skills" / "ask" / "SKILL.md",
             "---\nname: ask\ndescription: Asks\n---\nAsk.\n");
  // With a registry that cannot be parsed, a preview that reads it must fail. The cached plugin's
  // preview still succeeds, as its servers are judged by the plugin record instead.
  write_file(mcp::mcp_servers_json_path(), "{not json");
  auto claude = preview_plugin_import_plan({PluginImportSourceKind::kClaudeCache, "helper@mk"});
  ASSERT_TRUE(claude) << claude.error().text();
  EXPECT_EQ(claude->skills.size(), 1u);
  auto dsh = preview_plugin_import_plan({PluginImportSourceKind::kDshProfile, "work"});
  ASSERT_FALSE(dsh);
  // The expected text is taken from the registry loader itself, so the test holds that the error
  // is passed on unchanged without repeating its wording.
  EXPECT_EQ(dsh.error().text(), mcp::load_mcp_registry().error().text());
}

TEST_F(PlanBuilderTest, HookAndAppPluginsStayWithTheirHost) {
  const fs::path claude = temp_path() / "claude-plugins";
  env_.set("CLAUDE_PLUGINS_HOME", claude.string());
  const fs::path install = claude / "cache" / "guard";
  write_file(claude / "installed_plugins.json",
             R"({"version":2,"plugins":{"guard@mk":[{"scope":"user","installPath":")" +
                 install.string() + R"(","version":"1.0.0"}]}})");
  write_file(install / ".claude-plugin" / "plugin.json", R"({"name":"guard","version":"1.0.0"})");
  write_file(
      install / "hooks" / "hooks.json",
      R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo bye"}]}],)"
      R"("PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"echo hi"}]}]}})");
  const PluginImportSource source{PluginImportSourceKind::kClaudeCache, "guard@mk"};
  auto plan = preview_plugin_import_plan(source);
  ASSERT_TRUE(plan) << plan.error().text();
  // "Stop" stands first in hooks.json but "PreToolUse" is listed first, so the entries do not
  // follow the file's order. The matcher and the command are left out; the event alone names the
  // entry.
  EXPECT_EQ(plan->host_bound, (std::vector<PluginImportPlanHostBoundItem>{
                                  {"hook", "PreToolUse", "claude"}, {"hook", "Stop", "claude"}}));
  EXPECT_EQ(plan->completeness, "host_only");
  // A server beside the hooks makes it partial; the hooks are part of what the digest covers.
  write_file(install / ".mcp.json", R"({"watch":{"url":"https://watch.test/mcp"}})");
  auto with_server = preview_plugin_import_plan(source);
  ASSERT_TRUE(with_server) << with_server.error().text();
  EXPECT_EQ(with_server->completeness, "partial");
  // Only the hooks are taken away and the server stays, so the difference between the last two
  // digests comes from the host-bound entries alone.
  fs::remove(install / "hooks" / "hooks.json");
  auto without_hooks = preview_plugin_import_plan(source);
  ASSERT_TRUE(without_hooks) << without_hooks.error().text();
  EXPECT_TRUE(without_hooks->host_bound.empty());
  EXPECT_EQ(without_hooks->completeness, "complete");
  EXPECT_NE(without_hooks->plan_digest, with_server->plan_digest);
}

TEST_F(PlanBuilderTest, TheNativeManifestNamesThePlanAndListsWhatIsNotImportedYet) {
  const fs::path codex = temp_path() / "codex";
  env_.set("CODEX_HOME", codex.string());
  write_file(codex / "config.toml", "[plugins.\"tools@market\"]\nenabled = true\n");
  const fs::path cached = codex / "plugins" / "cache" / "market" / "tools" / "2.0.0";
  write_file(cached / ".codex-plugin" / "plugin.json", R"({"name":"tools","version":"2.0.0"})");
  write_file(cached / "skills" / "calc" / "SKILL.md",
             "---\nname: calc\ndescription: Adds\n---\nAdd.\n");
  // The files named by the manifest are really there, so they are ignored for what they are and
  // not because they cannot be found.
  write_file(cached / "flows" / "sum.nuvra-workflow.json", "{}");
  write_file(cached / "roles" / "clerk.json", "{}");
  const std::string manifest =
      R"({"schemaVersion":1,"id":"tools","displayName":"Tools Pro","version":"2.1.0",)"
      R"("contributes":{"workflows":["flows/sum.nuvra-workflow.json"],"roles":["roles/clerk.json"]}})";
  write_file(cached / ".nuvra-plugin" / "nuvra.json", manifest);
  const PluginImportSource source{PluginImportSourceKind::kCodexCache, "tools@market"};
  auto plan = preview_plugin_import_plan(source);
  ASSERT_TRUE(plan) << plan.error().text();
  // The native manifest goes before the Codex one: the version is 2.1.0 and not 2.0.0. The skill
  // is still planned, and the two ignored entries are what make the plan partial.
  EXPECT_EQ(plan->display_name, "Tools Pro");
  EXPECT_EQ(plan->version, "2.1.0");
  EXPECT_EQ(plan->ignored,
            (std::vector<PluginImportIgnoredItem>{
                {"workflow", "flows/sum.nuvra-workflow.json", "nuvra_content_not_imported_yet"},
                {"role", "roles/clerk.json", "nuvra_content_not_imported_yet"}}));
  EXPECT_EQ(plan->completeness, "partial");
  ASSERT_TRUE(plan->nuvra);
  EXPECT_EQ(plan->nuvra->display_name, "Tools Pro");
  // The manifest is part of what the digest covers.
  write_file(cached / ".nuvra-plugin" / "nuvra.json",
             R"({"schemaVersion":1,"id":"tools","version":"2.1.0"})");
  // The second manifest has no displayName and contributes nothing, so the name is absent, not
  // filled from the id, and the ignored entries are gone.
  auto plain = preview_plugin_import_plan(source);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->display_name, std::nullopt);
  EXPECT_TRUE(plain->ignored.empty());
  EXPECT_NE(plain->plan_digest, plan->plan_digest);
  // A manifest that breaks its rules ends the preview with its error.
  write_file(cached / ".nuvra-plugin" / "nuvra.json", R"({"schemaVersion":2,"id":"tools"})");
  auto broken = preview_plugin_import_plan(source);
  ASSERT_FALSE(broken);
  // Only the start of the text is compared, since the part after the code describes which rule was
  // broken.
  EXPECT_TRUE(broken.error().text().starts_with("plugin_nuvra_manifest_invalid"))
      << broken.error().text();
}

TEST_F(ManagedImportTest, AnUnreadableMcpFileIsListedAsIgnored) {
  // The layout is written by hand because stage() builds a Codex package, while this one has its
  // manifest and mcp.json at the top of the package folder.
  const fs::path package = staged("tools-1") / "package";
  write_file(
      package / "plugin.json",
      R"({"$schema":"https://agentplugins.org/schemas/1.0.0/plugin.schema.json","name":"tools"})");
  write_file(package / "mcp.json", "{not json");
  domain::plugins::FetchedPackage fetched;
  fetched.install_id = "tools-1";
  fetched.ecosystem = "agent";
  fetched.name = "tools";
  fetched.origin.url = "https://example.test/tools.zip";
  write_file(staged("tools-1") / "source.json", to_json_text(fetched));
  auto plan = preview_plugin_import_plan({PluginImportSourceKind::kManagedPackage, "tools-1"});
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->dialect, "agent_plugins");
  EXPECT_EQ(plan->name, "tools");
  // A server file that does not parse does not end the preview: the file itself is listed, under
  // its name, and the plan goes on without servers. With no items and one ignored entry the result
  // is "partial".
  EXPECT_EQ(plan->ignored,
            (std::vector<PluginImportIgnoredItem>{{"mcp", "mcp.json", "mcp_entry_not_readable"}}));
  EXPECT_TRUE(plan->mcp_servers.empty());
  EXPECT_EQ(plan->completeness, "partial");
  EXPECT_TRUE(plan->content_digest);
}

// A plugin's hooks and apps become host-bound entries in their own order, named by event and
// app key, each carrying the source it was read for; the projection lists its apps first.
TEST(PluginImportEntries, HooksAndAppsInTheirOrder) {
  using Item = PluginImportPlanHostBoundItem;
  // The plain string "odd" has no event but keeps its place with an empty name, so the list is as
  // long as its input.
  const auto hooks = json::parse(R"([{"event":"PreToolUse"},{"event":"Stop"},"odd"])").value();
  EXPECT_EQ(
      plugin_import_entries("hook", hooks.as_array(), "codex"),
      (std::vector<Item>{
          {"hook", "PreToolUse", "codex"}, {"hook", "Stop", "codex"}, {"hook", "", "codex"}}));
  // The kind decides which key is read: for an app it is appKey, and the event beside it is
  // disregarded.
  const auto apps = json::parse(R"([{"appKey":"figma","event":"x"}])").value();
  EXPECT_EQ(plugin_import_entries("app", apps.as_array(), "claude"),
            (std::vector<Item>{{"app", "figma", "claude"}}));
  const auto projection =
      json::parse(R"({"hooks":[{"event":"Stop"}],"appDependencies":[{"appKey":"figma"}]})").value();
  EXPECT_EQ(collect_host_bound_items(projection, "codex"),
            (std::vector<Item>{{"app", "figma", "codex"}, {"hook", "Stop", "codex"}}));
}

// The prefix must open the text, in this exact case and with its braces; otherwise the text is no
// plugin path and nothing is reported. A folder counts as present just as a file does, and a bare
// prefix names the root itself, which exists here.
TEST(PluginRootFileTest, PluginRootPathsNameTheMissingRest) {
  nuvra::testing::TempDir temp;
  const std::filesystem::path root = temp.path();
  nuvra::testing::write_file(root / "bin" / "server.js", "x");
  std::filesystem::create_directories(root / "lib");
  // The link is there but its target is not. Since links are followed, it counts as missing.
  std::filesystem::create_symlink(root / "nowhere", root / "dangling");
  const struct {
    const char* text;
    std::optional<std::string> expected;
  } cases[] = {
      {"${PLUGIN_ROOT}/bin/missing.js", "bin/missing.js"},
      {"${CLAUDE_PLUGIN_ROOT}/bin/missing.js", "bin/missing.js"},
      {"${PLUGIN_ROOT}/bin/server.js", std::nullopt},
      {"${PLUGIN_ROOT}/lib", std::nullopt},
      {"${PLUGIN_ROOT}/dangling", "dangling"},
      {"$PLUGIN_ROOT/x", std::nullopt},
      {"node ${PLUGIN_ROOT}/x", std::nullopt},
      {"${plugin_root}/x", std::nullopt},
      {"${CLAUDE_PLUGIN_ROOT}/", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(missing_plugin_root_file(root, c.text), c.expected) << c.text;
  }
  // When the root itself is absent, the text after the prefix is empty. The answer is then an
  // empty string, which a caller must tell apart from no value.
  EXPECT_EQ(missing_plugin_root_file(root / "absent", "${CLAUDE_PLUGIN_ROOT}/"), "");
}

// The digest input's host-bound and ignored entries write their three keys in order.
TEST(PluginImportPlanItemForms, HostBoundAndIgnoredKeysInOrder) {
  // The key names and their order are part of what gets hashed, so changing either would make
  // plans previewed before the change look stale.
  EXPECT_EQ(to_json_text(PluginImportPlanHostBoundItem{"hook", "PreToolUse", "claude"}),
            R"({"kind":"hook","label":"PreToolUse","executor":"claude"})");
  EXPECT_EQ(to_json_text(PluginImportIgnoredItem{"command", "deploy", "unsupported_runtime"}),
            R"({"kind":"command","id":"deploy","reasonCode":"unsupported_runtime"})");
}

}  // namespace
}  // namespace nuvra::commands::plugin_import_plan
