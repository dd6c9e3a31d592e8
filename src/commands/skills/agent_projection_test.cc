// Agent session projections: path segments, the mode a source selects, the argument errors,
// runtime mode (manifests, tools, environment, instruction, a second call that rewrites
// nothing, a changed registry that moves to a new folder), copy mode (rebuilt folder, copies,
// four environment keys), skipped entries, and eight projections of one key at once.
#include "commands/skills/agent_projection.h"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/skills/computer_use_tools.h"
#include "commands/skills/skill_test_fixture.h"
#include "commands/skills/skill_visibility.h"
#include "utils/json_reader.h"

namespace nuvra::commands::skills {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using testing::read_text;

// Each row runs one text and fallback through projection_path_segment. The rows cover replacing
// characters, stripping '-' at the ends, and falling back when nothing or only dots remain.
TEST(ProjectionSegmentTest, FolderNamesFromTexts) {
  struct Case {
    std::string_view text;
    std::string_view fallback;
    std::string_view segment;
  };
  // Replacement comes before stripping, so "会话-1" turns into dashes followed by 1 and ends as "1".
  // "-.-" strips to ".", which is only dots and gives the fallback. "a.-" loses just its dash and
  // stays "a.", because dots at the ends are not stripped.
  const Case cases[] = {
      {" nuvra_runtime ", "agent", "nuvra_runtime"},
      {"a/b c", "session", "a-b-c"},
      {"Sess.ion_1", "session", "Sess.ion_1"},
      {"会话-1", "session", "1"},
      {"--x--", "session", "x"},
      {".", "session", "session"},
      {"..", "session", "session"},
      {"///", "session", "session"},
      {"-.-", "session", "session"},
      {"a.-", "session", "a."},
      {"", "agent", "agent"},
      {"\u3000key\u3000", "session", "key"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(projection_path_segment(c.text, c.fallback), c.segment) << c.text;
  }
}

// Surrounding blanks are tolerated but case is not, so "NUVRA_RUNTIME" counts as another agent's
// source and would select copy mode.
TEST(ProjectionSegmentTest, RuntimeSourcesAreExact) {
  EXPECT_TRUE(is_nuvra_runtime_source(" nuvra_runtime "));
  EXPECT_TRUE(is_nuvra_runtime_source("nuvra_native"));
  EXPECT_FALSE(is_nuvra_runtime_source("NUVRA_RUNTIME"));
  EXPECT_FALSE(is_nuvra_runtime_source("codex"));
}

TEST(ComputerUseToolsTest, CatalogueShapes) {
  const std::vector<AgentToolProjection>& tools = computer_use_tool_projections();
  ASSERT_EQ(tools.size(), 11u);
  EXPECT_EQ(tools.front().id, "computer.app.state");
  EXPECT_EQ(tools.back().id, "computer.coordinate.drag");
  for (const AgentToolProjection& t : tools) {
    // Comparing two booleans checks both directions at once: computer.command.run must have
    // policies and every other tool must have none. The "required" check below works the same way,
    // with computer.apps.list as the one exception.
    EXPECT_EQ(t.policies.empty(), t.id != "computer.command.run") << t.id;
    EXPECT_EQ(t.input_schema.at("type"), "object");
    EXPECT_EQ(t.input_schema.as_object().contains("required"), t.id != "computer.apps.list")
        << t.id;
  }
  // The loop above allows policies on computer.command.run alone, so finding eight of them here
  // also pins that tool to index 8. Reordering the catalogue breaks this line.
  EXPECT_EQ(tools[8].policies.size(), 8u);
  EXPECT_EQ(tools[8].input_schema.at("properties").at("timeoutMs").at("maximum"), 30000);
  // Written directly, a tool keeps its declared key order and leaves out empty policies.
  const std::string text = to_json_text(tools[0]);
  EXPECT_TRUE(text.starts_with(R"({"id":"computer.app.state","title":)")) << text;
  EXPECT_EQ(text.find("policies"), std::string::npos);
  // In the manifest every object's keys are sorted.
  const std::string manifest = json::write(computer_use_tool_manifest(), json::Style::kPretty);
  EXPECT_TRUE(manifest.starts_with("{\n  \"owner\": \"nuvra\",\n  \"rules\": {")) << manifest;
  EXPECT_NE(manifest.find("{\n      \"approval\": "), std::string::npos);
  EXPECT_EQ(manifest.back(), '}');
  // A second build must give the same bytes. The runtime mode test below relies on this too, since
  // it expects the tool manifest file to stay untouched when the content has not changed.
  EXPECT_EQ(json::write(computer_use_tool_manifest(), json::Style::kPretty), manifest);
}

TEST(ComputerUseToolsTest, InstructionLines) {
  // One newline in the whole text, which is also its last character, means a single terminated
  // line. The projection instructions below differ: they have no newline at the end, so one
  // newline means two lines and three mean four.
  EXPECT_EQ(std::count(computer_use_instruction_text().begin(),
                       computer_use_instruction_text().end(), '\n'),
            1);
  EXPECT_EQ(computer_use_instruction_text().back(), '\n');
  const std::string two = runtime_mode_projection_instruction("/m.json", std::nullopt);
  const std::string four = runtime_mode_projection_instruction("/m.json", "/t.json");
  EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 1);
  EXPECT_EQ(std::count(four.begin(), four.end(), '\n'), 3);
  // The four-line form has to extend the two-line form unchanged, so an edit to the shared opening
  // must reach both variants.
  EXPECT_TRUE(four.starts_with(two + "\nNuvra-owned tool projection is cached at: /t.json\n"));
  EXPECT_EQ(copy_mode_projection_instruction("/s", "/m"),
            "Nuvra session skills are projected at: /s\nRead relevant SKILL.md files under this "
            "directory before using a Nuvra skill. Do not install or copy these skills into "
            "global Codex, Claude, or OpenClaw skill directories. Projection manifest: /m");
}

// A failed stat is recorded as a test failure but does not stop the test; the zero-initialised
// info then yields a time of zero.
struct timespec modified_at(const fs::path& path) {
  struct ::stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mtim;
}

// timespec has no equality operator, so both fields are compared. Seconds alone would miss a file
// rewritten within the same second.
bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

class AgentProjectionTest : public testing::SkillStoreTest {
 protected:
  fs::path projections() const {
    return data_dir() / "components" / "runtime" / "agent-skill-projections";
  }
  // Goes through the command body, so the read-only guard is part of every projection made here.
  // On failure it records the error text and returns an empty result, and the calling test carries
  // on with empty paths and zero counts.
  AgentSkillProjectionResult project(std::string_view source, std::string_view key,
                                     std::optional<SkillVisibilityScope> scope = std::nullopt) {
    auto result = prepare_agent_skill_projection(source, key, scope);
    EXPECT_TRUE(result) << result.error().text();
    return result ? *result : AgentSkillProjectionResult{};
  }
  // Only "deck" keeps the default for both trailing flags. "notes" and "draft-only" each turn one
  // off, so tests that install these three expect a skill count of 1.
  void install_three() {
    install_published({{"deck", "Deck", "Builds decks"},
                       {"notes", "Notes", "Keeps notes", false},
                       {"draft-only", "Draft Only", "Not yet", true, false}});
  }
};

TEST_F(AgentProjectionTest, BlankArgumentsAndTheReadOnlyGuard) {
  // Both arguments are blank here, and the source error wins because the source is checked before
  // the session key.
  EXPECT_EQ(prepare_agent_skill_projection("  ", " ", {}).error().text(),
            "agent skill projection source 不能为空");
  EXPECT_EQ(prepare_agent_skill_projection("codex", "  ", {}).error().text(),
            "agent skill projection sessionKey 不能为空");
  set_read_only(true);
  // The arguments are valid this time, so the refusal can come only from the guard. The folder
  // check that follows shows that neither the refused call nor the two blank ones created
  // anything.
  EXPECT_EQ(prepare_agent_skill_projection("codex", "s1", {}).error().text(),
            "当前处于只读模式，已阻止写操作: skills.prepare_agent_projection");
  EXPECT_FALSE(fs::exists(projections()));
}

TEST_F(AgentProjectionTest, RuntimeModeReadsSkillsInPlaceAndRewritesNothing) {
  install_three();
  const AgentSkillProjectionResult r = project(" nuvra_runtime ", " chat-1 ");
  const SkillsRegistry registry = load();
  // The expected folder name is computed from the stored registry and an empty scope, the same
  // inputs the projection has when no scope is passed.
  const std::string revision =
      skills_registry_revision(registry, resolve_skill_visibility(registry, {}));
  // "registry-" has 9 characters and the hex digits add 16, which makes 25.
  ASSERT_EQ(revision.size(), 25u);
  const fs::path root = projections() / "nuvra_runtime" / revision;
  EXPECT_EQ(r.projection_root, root.string());
  EXPECT_EQ(r.session_key, "chat-1");
  EXPECT_EQ(r.source, "nuvra_runtime");
  EXPECT_EQ(r.skill_count, 1u);
  EXPECT_EQ(r.tool_count, 11u);
  EXPECT_EQ(r.tools_dir, (root / "tools").string());
  EXPECT_EQ(r.tool_manifest_path, (root / "tools" / "nuvra-computer-use-tools.json").string());
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.env) keys.push_back(k);
  // env is a std::map, so its keys come out sorted and the expected list must be written in that
  // order.
  EXPECT_EQ(keys, (std::vector<std::string>{"NUVRA_SESSION_SKILLS_DIR", "NUVRA_SKILLS_DIR",
                                            "NUVRA_SKILL_PROJECTION_MANIFEST",
                                            "NUVRA_SKILL_PROJECTION_ROOT", "NUVRA_TOOLS_DIR",
                                            "NUVRA_TOOL_PROJECTION_MANIFEST"}));
  EXPECT_EQ(r.env.at("NUVRA_SKILLS_DIR"), (root / "skills").string());
  EXPECT_EQ(std::count(r.instruction.begin(), r.instruction.end(), '\n'), 3);

  auto manifest = from_json_text<AgentSkillProjectionManifest>(read_text(root / "manifest.json"));
  ASSERT_TRUE(manifest) << manifest.error().text();
  // The folder is shared by every session with the same source and revision, so its manifest
  // carries the revision as session key. The caller's own key appears only in the returned result.
  EXPECT_EQ(manifest->session_key, revision);
  ASSERT_EQ(manifest->skills.size(), 1u);
  EXPECT_EQ(manifest->skills[0].id, "deck");
  // Runtime mode points at the installed folder instead of a copy, which is why the projection's
  // skills folder exists but is empty.
  EXPECT_EQ(manifest->skills[0].path, (skills_dir() / "deck").string());
  EXPECT_EQ(manifest->tools.size(), 11u);
  EXPECT_TRUE(fs::is_empty(root / "skills"));
  EXPECT_EQ(read_text(root / "tools" / "NUVRA_COMPUTER_USE.md"), computer_use_instruction_text());
  const std::string manifest_text = read_text(root / "manifest.json");
  EXPECT_TRUE(manifest_text.starts_with("{\n  \"schemaVersion\": 1,\n  \"source\": "));
  EXPECT_NE(manifest_text.back(), '\n');

  const fs::path files[] = {root / "manifest.json", root / "tools" / "NUVRA_COMPUTER_USE.md",
                            root / "tools" / "nuvra-computer-use-tools.json"};
  std::vector<struct timespec> before;
  for (const fs::path& f : files) before.push_back(modified_at(f));
  // A different session key with an unchanged registry must land in the same folder. The
  // modification times taken before this call then show that none of the three files was written
  // again.
  const AgentSkillProjectionResult again = project("nuvra_runtime", "other-chat");
  EXPECT_EQ(again.projection_root, r.projection_root);
  EXPECT_EQ(again.session_key, "other-chat");
  for (std::size_t i = 0; i < std::size(files); ++i) {
    EXPECT_TRUE(same_time(modified_at(files[i]), before[i])) << files[i];
  }

  // A stray entry in the cache's skills folder goes at the next call.
  testing::write_text(root / "skills" / "stray" / "x", "x");
  project("nuvra_runtime", "chat-1");
  EXPECT_TRUE(fs::is_empty(root / "skills"));
  // The source is a path level of its own, so the two runtime sources do not share a folder even
  // at the same revision.
  EXPECT_EQ(project("nuvra_native", "chat-1").projection_root,
            (projections() / "nuvra_native" / revision).string());

  // What the scope sees changes: a new folder, the old one left as it was.
  install_published({{"sheet", "Sheet", "Fills sheets"}});
  // The new skill changes the registry and with it the revision. The count of 2 is "deck" plus
  // "sheet", and the earlier folder must survive because a running session may still be reading
  // it.
  const AgentSkillProjectionResult changed = project("nuvra_runtime", "chat-1");
  EXPECT_NE(changed.projection_root, r.projection_root);
  EXPECT_EQ(changed.skill_count, 2u);
  EXPECT_TRUE(fs::exists(root / "manifest.json"));
}

TEST_F(AgentProjectionTest, CopyModeRebuildsItsFolderEveryCall) {
  install_three();
  const AgentSkillProjectionResult r = project("claude-code", "a/b c");
  const fs::path root = projections() / "claude-code" / "a-b-c";
  EXPECT_EQ(r.projection_root, root.string());
  // Only the folder name is made path-safe, as "a-b-c"; the result and the manifest keep the key
  // as it was given.
  EXPECT_EQ(r.session_key, "a/b c");
  EXPECT_EQ(r.skill_count, 1u);
  EXPECT_EQ(r.tool_count, 0u);
  // The six runtime keys less the two for tools leave four. The tool paths are unset as well, so
  // the JSON answer omits those fields instead of writing null.
  EXPECT_EQ(r.env.size(), 4u);
  EXPECT_EQ(r.instruction, copy_mode_projection_instruction(r.skills_dir, r.manifest_path));
  const std::string answer = to_json_text(r);
  EXPECT_EQ(answer.find("toolsDir"), std::string::npos);
  EXPECT_EQ(answer.find("toolManifestPath"), std::string::npos);
  EXPECT_EQ(read_text(root / "skills" / "deck" / "SKILL.md"),
            read_text(skills_dir() / "deck" / "SKILL.md"));
  auto manifest = from_json_text<AgentSkillProjectionManifest>(read_text(root / "manifest.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->session_key, "a/b c");
  EXPECT_EQ(manifest->skills.at(0).path, (root / "skills" / "deck").string());
  EXPECT_EQ(read_text(root / "manifest.json").find("toolsDir"), std::string::npos);

  // A file planted between two calls shows that the folder is rebuilt and not merged: the leftover
  // must vanish while "deck" is copied again.
  testing::write_text(root / "skills" / "left-over" / "SKILL.md", "old");
  project("claude-code", "a/b c");
  EXPECT_FALSE(fs::exists(root / "skills" / "left-over"));
  EXPECT_TRUE(fs::exists(root / "skills" / "deck" / "SKILL.md"));
}

TEST_F(AgentProjectionTest, EntriesWithoutAFolderOrSkillMdAreSkipped) {
  install_published({{"gone", "Gone"}, {"hollow", "Hollow"}, {"deck", "Deck"}});
  // Both skills stay in the registry while their files go: "gone" loses its folder and "hollow"
  // only its SKILL.md. Each mode must skip them without an error and count just "deck".
  fs::remove_all(skills_dir() / "gone");
  fs::remove(skills_dir() / "hollow" / "SKILL.md");
  EXPECT_EQ(project("codex", "s").skill_count, 1u);
  EXPECT_EQ(project("nuvra_runtime", "s").skill_count, 1u);
  SkillsRegistry empty = default_skills_registry();
  ASSERT_TRUE(save_skills_registry(empty));
  // Having no skills to project is still a success with a count of 0, not an error.
  const AgentSkillProjectionResult none = project("codex", "s");
  EXPECT_EQ(none.skill_count, 0u);
}

TEST_F(AgentProjectionTest, EightProjectionsOfOneKeyAtOnce) {
  std::vector<PublishedSkill> skills;
  for (int i = 0; i < 12; ++i) {
    skills.push_back({"skill-" + std::to_string(i), "Skill " + std::to_string(i)});
  }
  install_published(skills);
  for (int i = 0; i < 12; ++i) {
    for (int f = 0; f < 20; ++f) {
      // Twelve skills with 20 files each add 240 files to every copy, which gives the eight calls
      // more time to overlap.
      testing::write_text(skills_dir() / ("skill-" + std::to_string(i)) / "refs" /
                              ("f" + std::to_string(f) + ".md"),
                          std::string(2000, 'x'));
    }
  }
  // Every slot starts as a failure, so one that no thread filled would be caught below. The vector
  // is never resized and each thread writes only its own slot, so no lock is needed.
  std::vector<Result<AgentSkillProjectionResult>> results(8, fail("not run"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop goes on changing t while threads start. The
    // results are captured by reference and outlive the threads, which are joined before anything
    // is read.
    threads.emplace_back([&, t] { results[t] = prepare_agent_skill_projection("codex", "k", {}); });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->skill_count, 12u);
  }
  const fs::path root = fs::path(results[0]->projection_root);
  for (int i = 0; i < 12; ++i) {
    const fs::path copy = root / "skills" / ("skill-" + std::to_string(i));
    EXPECT_TRUE(fs::exists(copy / "SKILL.md")) << copy;
    // The last rebuild must have left all 20 files in each copy. If calls were not serialised, one
    // could clear the folder while another was still filling it or counting on it.
    EXPECT_EQ(std::distance(fs::directory_iterator(copy / "refs"), fs::directory_iterator()), 20);
  }
}

}  // namespace
}  // namespace nuvra::commands::skills
