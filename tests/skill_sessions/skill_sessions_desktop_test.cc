// Skills in sessions and chat through head-less nuvra_desktop's outside test channel: the
// program runs beside a built-in skills folder of the test's own, skills are installed through
// the skill store's commands and one folder is added by hand; then the chat catalog (exact
// entries and order), copy-mode and runtime-mode projections (files, environment, instruction,
// the tool instruction file, a second runtime call that rewrites nothing), a chat plan whose
// skill stages run an installed, a disabled and an unknown skill, and a workflow run whose
// resolved work scope lists the visible skills.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/skills/skill_records.h"
#include "storage/app_db_test_fixture.h"
#include "testing/desktop_channel_fixture.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::skills {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// Plays one long scenario against the running program and checks each step by the command's reply,
// the files left in its data folder or a row in its database. The steps build on each other and
// must keep their order: the skills installed at the start are what the catalog lists, both
// projections expose and the plan and workflow resolve. `sheet` is disabled only after the
// projections are checked, so that they still count three skills. The fixture gives the program a
// private folder and wraps the repeated calls; the free functions write skill files and read
// values back.
struct timespec modified_at(const fs::path& path) {
  // The type needs `struct` because a function has the same name. Zeroed first, so a failed call
  // returns time zero along with the recorded failure.
  struct ::stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mtim;
}

// Anything but a string becomes empty, so a wrong type shows up as a failed comparison rather than
// an exception.
std::string text(const bj::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

// Closes the front matter itself. A caller that passes its own `---` line ends it earlier, and
// what follows becomes the body.
void write_skill(const fs::path& folder, std::string_view front_matter) {
  nuvra::testing::write_file(folder / "SKILL.md", "---\n" + std::string(front_matter) + "\n---\n");
}

// Runs the program from a folder prepared per test and gives the test short forms for its repeated
// calls.
class SkillSessionsDesktop : public nuvra::testing::DesktopChannelTest {
 protected:
  SkillSessionsDesktop() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // The program, linked into a folder of the test's own, finds that folder's built-in skills
    // before any other.
    const fs::path app = temp_path() / "app";
    fs::create_directories(app);
    std::error_code ec;
    // A hard link is a real name in this folder, whereas a symbolic link would resolve back to the
    // original one. Linking can fail, for example across file systems; the error code keeps that
    // from throwing, and a copy is made instead.
    fs::create_hard_link(NUVRA_DESKTOP_PROGRAM, app / "nuvra_desktop", ec);
    if (ec) fs::copy_file(NUVRA_DESKTOP_PROGRAM, app / "nuvra_desktop");
    // Replaces the path given to the constructor, so it has to be set before start_desktop().
    program_ = (app / "nuvra_desktop").string();
    // Written before the program starts, so it is there whenever the built-in skills are read.
    write_skill(app / "resources" / "skills" / "nuvra-deck-design",
                "name: Deck Design\ndescription: Designs slide decks as HTML pages");
  }

  // Holds the installed skills, one folder per id, next to registry.json.
  fs::path skills_dir() const { return data_dir() / "components" / "skills"; }
  std::string scalar(std::string_view sql) { return storage::first_column_text(sql); }

  // The source decides the mode: `codex` gets copies, `nuvra_runtime` reads the skills in place.
  bj::value projection(std::string_view source, std::string_view key) {
    return ok("prepare_agent_skill_projection",
              bj::object{{"source", source}, {"sessionKey", key}, {"scope", nullptr}});
  }

  // Sets one installed skill's enabled flag in registry.json, as the skills page would.
  void set_enabled(std::string_view id, bool enabled) {
    auto registry =
        from_json_text<SkillsRegistry>(nuvra::testing::read_file(skills_dir() / "registry.json"));
    ASSERT_TRUE(registry) << registry.error().text();
    for (SkillEntry& e : registry->skills) {
      if (e.id == id) e.enabled = enabled;
    }
    nuvra::testing::write_file(skills_dir() / "registry.json",
                               to_json_text(*registry, json::Style::kPretty));
  }
};

TEST_F(SkillSessionsDesktop, CatalogProjectionsPlanStagesAndAWorkflowScope) {
  // Started before anything is installed, because the installs go through the program's own
  // commands.
  start_desktop();
  write_skill(temp_path() / "src" / "notes", "name: Notes\ndescription: Keeps meeting notes");
  // This text closes the front matter itself, so the Python line lands in the body. It is the only
  // skill here expected to need Python.
  write_skill(temp_path() / "src" / "sheet",
              "name: Sheet\ndescription: Fills sheets\n---\nRequires Python 3 and pandas.\n");
  for (const char* id : {"notes", "sheet"}) {
    // With a null skillId, the installed ids are expected to equal the source folder names.
    ok("install_skill_from_local",
       bj::object{{"localPath", (temp_path() / "src" / id).string()}, {"skillId", nullptr}});
  }
  // Written straight into the installed folder, bypassing the install command.
  write_skill(skills_dir() / "by-hand", "name: By Hand\ndescription: Put here by hand");

  // The chat sees the built-in skill and the two installed ones; the folder added by hand has
  // only a draft of its content and is not offered.
  const bj::value catalog = ok("get_chat_skills_catalog", bj::object{});
  ASSERT_TRUE(catalog.is_array()) << bj::serialize(catalog);
  // Fatal, because the loop below indexes the catalog by position.
  ASSERT_EQ(catalog.as_array().size(), 3u) << bj::serialize(catalog);
  struct Expected {
    const char* id;
    const char* name;
    int score;
    bool python;
  };
  // Listed in the expected order, which is by falling score: 176, 118, 110. Comparing by index
  // checks the order as well as the entries.
  const Expected expected[] = {{"nuvra-deck-design", "Deck Design", 176, false},
                               {"notes", "Notes", 118, false},
                               {"sheet", "Sheet", 110, true}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const bj::value& e = catalog.at(i);
    EXPECT_EQ(e.at("id"), expected[i].id);
    EXPECT_EQ(e.at("name"), expected[i].name);
    EXPECT_EQ(e.at("chatScore"), expected[i].score) << expected[i].id;
    EXPECT_EQ(e.at("requiresPython"), expected[i].python);
    EXPECT_EQ(e.at("source"), "nuvra");
    EXPECT_EQ(e.at("sourcePriority"), 1);
    // Holds for the built-in skill too: it is offered from the data folder, not from the program's
    // resources.
    EXPECT_EQ(text(e.at("path")), (skills_dir() / expected[i].id).string());
    // Only the prefix is compared; the rest of the reference is left open.
    EXPECT_TRUE(e.at("governanceRevisionRef").as_string().starts_with("skill_revision:"));
    EXPECT_FALSE(e.as_object().contains("previousIds"));
  }
  const bj::value& deck = catalog.at(0);
  // Boost.JSON compares objects without regard to key order but arrays in order, so the lists must
  // match element by element.
  EXPECT_EQ(deck.at("capabilityMetadata"),
            bj::parse(R"({"mode":"deck","surface":"chat","preview":{"type":"html_deck",)"
                      R"("renderer":"browser"},"inputs":["brief","sources"],)"
                      R"("outputs":["pptx","html_deck"],)"
                      R"("capabilities":["presentation.html_deck.workflow",)"
                      R"("presentation.workflow.run"],)"
                      R"("craftRefs":["anti-ai-slop","preview-quality-gate"]})"));
  // Assembled from the front matter: the name goes inside the brackets and the description after
  // the colon.
  EXPECT_EQ(deck.at("starterPrompt"),
            "请使用「Deck Design」技能帮我处理：Designs slide decks as HTML pages");
  // The key has to be absent for an ordinary skill; a null value would fail here.
  EXPECT_FALSE(catalog.at(1).as_object().contains("capabilityMetadata"));
  EXPECT_TRUE(fs::exists(skills_dir() / "nuvra-deck-design" / ".nuvra-bundled-skill"));

  // Copy mode: a folder of copies for this session, four variables.
  const bj::value copied = projection("codex", "chat 1");
  // The session key `chat 1` appears in the path as `chat-1`, with the space replaced.
  const fs::path copy_root =
      data_dir() / "components" / "runtime" / "agent-skill-projections" / "codex" / "chat-1";
  EXPECT_EQ(text(copied.at("projectionRoot")), copy_root.string());
  EXPECT_EQ(copied.at("skillCount"), 3);
  EXPECT_EQ(copied.at("toolCount"), 0);
  EXPECT_EQ(copied.at("env").as_object().size(), 4u);
  // No tools are projected in this mode, so the key is left out rather than set to null.
  EXPECT_FALSE(copied.as_object().contains("toolsDir"));
  for (const char* id : {"nuvra-deck-design", "notes", "sheet"}) {
    // Whole contents are compared, so a copy that was cut short or altered fails.
    EXPECT_EQ(nuvra::testing::read_file(copy_root / "skills" / id / "SKILL.md"),
              nuvra::testing::read_file(skills_dir() / id / "SKILL.md"))
        << id;
  }
  EXPECT_FALSE(fs::exists(copy_root / "skills" / "by-hand"));
  EXPECT_EQ(text(copied.at("instruction")),
            fmt::format("Nuvra session skills are projected at: {}\nRead relevant SKILL.md files "
                        "under this directory before using a Nuvra skill. Do not install or copy "
                        "these skills into global Codex, Claude, or OpenClaw skill directories. "
                        "Projection manifest: {}",
                        (copy_root / "skills").string(), (copy_root / "manifest.json").string()));

  // Runtime mode: the skills read in place, the computer-use tools beside them, six variables.
  const bj::value runtime = projection("nuvra_runtime", "chat 1");
  // Taken from the reply, since only the `registry-` prefix of the folder's name is fixed in
  // advance.
  const fs::path runtime_root(std::string(runtime.at("projectionRoot").as_string()));
  EXPECT_TRUE(runtime_root.filename().string().starts_with("registry-"));
  // The reply keeps the caller's key as given, unlike the manifest checked below.
  EXPECT_EQ(runtime.at("sessionKey"), "chat 1");
  EXPECT_EQ(runtime.at("skillCount"), 3);
  EXPECT_EQ(runtime.at("toolCount"), 11);
  EXPECT_EQ(runtime.at("env").as_object().size(), 6u);
  EXPECT_EQ(text(runtime.at("env").at("NUVRA_TOOL_PROJECTION_MANIFEST")),
            (runtime_root / "tools" / "nuvra-computer-use-tools.json").string());
  const bj::value manifest = bj::parse(nuvra::testing::read_file(runtime_root / "manifest.json"));
  // The folder is shared between sessions, so its manifest carries the folder's own name instead
  // of `chat 1`; with the caller's key in it, a call for another session would have to rewrite it.
  EXPECT_EQ(text(manifest.at("sessionKey")), runtime_root.filename().string());
  std::vector<std::string> paths;
  for (const bj::value& s : manifest.at("skills").as_array()) {
    paths.emplace_back(s.at("path").as_string());
  }
  // Sorted so that the order of the manifest's entries does not matter here.
  std::sort(paths.begin(), paths.end());
  // In sorted order `notes` precedes `nuvra-deck-design`, as `o` comes before `u`. The paths lie
  // in the installed folder itself, which shows that nothing was copied.
  EXPECT_EQ(paths, (std::vector<std::string>{(skills_dir() / "notes").string(),
                                             (skills_dir() / "nuvra-deck-design").string(),
                                             (skills_dir() / "sheet").string()}));
  const std::string tool_text =
      nuvra::testing::read_file(runtime_root / "tools" / "NUVRA_COMPUTER_USE.md");
  // Only the beginning and end are pinned, so the wording between them may change without touching
  // this test.
  EXPECT_TRUE(tool_text.starts_with("Nuvra Computer Use tools are Nuvra-owned bridge primitives"));
  EXPECT_TRUE(tool_text.ends_with("policy, or verification is missing.\n"));
  const std::vector<fs::path> files = {runtime_root / "manifest.json",
                                       runtime_root / "tools" / "NUVRA_COMPUTER_USE.md",
                                       runtime_root / "tools" / "nuvra-computer-use-tools.json"};
  std::vector<struct timespec> before;
  // Read before the second call, in the same order as `files`, so that the loop below can pair
  // them by index.
  for (const fs::path& f : files) before.push_back(modified_at(f));
  // File times can advance in coarse steps; without a pause, a rewrite could land on the same time
  // and go unnoticed.
  std::this_thread::sleep_for(20ms);
  const bj::value again = projection("nuvra_runtime", "chat 2");
  // A different session key must still lead to the same folder.
  EXPECT_EQ(again.at("projectionRoot"), runtime.at("projectionRoot"));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const struct timespec now = modified_at(files[i]);
    // Both parts are compared: a rewrite within the same second shows only in the nanoseconds.
    EXPECT_TRUE(now.tv_sec == before[i].tv_sec && now.tv_nsec == before[i].tv_nsec) << files[i];
  }

  // A chat plan whose skill stages run an installed skill, a disabled one and an unknown one.
  set_enabled("sheet", false);
  // Creates the thread first, because the run started below refers to it by `s1`.
  ok("upsert_chat_thread", bj::object{{"input", bj::object{{"threadId", "s1"},
                                                           {"sourceSessionKey", "s1"},
                                                           {"source", "chat_v2"},
                                                           {"title", "Plan"},
                                                           {"pinned", false},
                                                           {"status", "active"}}}});
  bj::array steps;
  bj::array stages;
  // The first pair names its type because a nested braced list cannot be deduced; the others
  // convert to it. `Nuvra Deck Design` is not the skill's id, so this stage also checks that
  // lookup accepts another spelling of it.
  for (auto [step, skill] : {std::pair<const char*, const char*>{"deck", "Nuvra Deck Design"},
                             {"sheet", "sheet"},
                             {"ghost", "ghost"}}) {
    steps.push_back(bj::object{{"id", step}, {"skill", bj::object{{"id", skill}}}});
    // A stage names no skill itself: its stepId leads to the plan step with the same id, which
    // does. For example, stage `deck` takes its skill from step `deck`.
    stages.push_back(bj::object{{"stepId", step}, {"executorContract", "nuvra.skill.runner"}});
  }
  // The run and thread ids repeat those passed to start_chat_run below and have to stay the same.
  const bj::value meta = bj::object{
      {"runEnvelope", bj::object{{"run", bj::object{{"runId", "r1"}, {"threadId", "s1"}}}}},
      {"nuvra", bj::object{{"normalizedIntent", bj::object{{"plan", bj::object{{"steps", steps}}}}},
                           {"routingPreflight", bj::object{{"stages", stages}}}}}};
  ok("start_chat_run", bj::object{{"input", bj::object{{"runId", "r1"},
                                                       {"threadId", "s1"},
                                                       {"assistantMessageId", "a-r1"},
                                                       {"source", "chat_v2"},
                                                       {"runtimeFamily", "nuvra"},
                                                       {"runtimeBackend", "local"},
                                                       {"state", "in_progress"},
                                                       {"transportMetaJson", meta}}}});
  // Only the run id is sent, so the plan has to come from what start_chat_run stored.
  const bj::value dispatched =
      ok("runtime_layer_dispatch_chat_run", bj::object{{"input", bj::object{{"runId", "r1"}}}});
  // All three stages are reported, so the failure of the second does not keep the third from being
  // tried.
  ASSERT_EQ(dispatched.at("stages").as_array().size(), 3u) << bj::serialize(dispatched);
  const bj::value& ran = dispatched.at("stages").at(0);
  // The skill resolved, loaded and published its live artifact; the stage's output comes in its
  // own key order, not sorted.
  ASSERT_EQ(ran.at("status"), "executed") << bj::serialize(ran);
  std::vector<std::string> keys;
  // Boost.JSON iterates an object in insertion order, so this list keeps the key order of the
  // reply; comparing the objects directly would hide it.
  for (const auto& member : ran.at("outputJson").as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"skillId", "skillName", "artifactId", "previewPath",
                                            "manifestPath"}));
  EXPECT_EQ(dispatched.at("stages").at(1).at("status"), "failed");
  // A disabled skill and an unknown one must stay distinguishable, hence the exact messages; the
  // one for `ghost` says that the skill does not exist.
  EXPECT_EQ(dispatched.at("stages").at(1).at("message"), "skill is disabled");
  EXPECT_EQ(dispatched.at("stages").at(2).at("status"), "failed");
  EXPECT_EQ(dispatched.at("stages").at(2).at("message"), "技能不存在");

  // A workflow run stores the work scope its skills resolve to.
  ok("workflow_create",
     bj::object{
         {"payload", bj::object{{"id", "wf_skills"},
                                {"name", "Skills"},
                                {"status", "active"},
                                {"nodes", bj::array{bj::object{
                                              {"id", "a"}, {"type", "design"}, {"name", "A"}}}}}}});
  // Returns the run id without the scope, which is recorded as an event and read from the database
  // below.
  const bj::value started =
      ok("workflow_run_start", bj::object{{"workflowId", "wf_skills"}, {"input", bj::object{}}});
  const std::string run_id(started.at("runId").as_string());
  const std::string query = fmt::format(
      "SELECT payload_json FROM execution_events WHERE run_id = '{}' AND event_type = "
      "'workflow.work_scope.resolved'",
      run_id);
  std::string payload;
  // Waits up to about a minute, 600 tries of 100 ms, and stops at the first non-empty result.
  for (int i = 0; i < 600 && payload.empty(); ++i) {
    payload = scalar(query);
    if (payload.empty()) std::this_thread::sleep_for(100ms);
  }
  // Prints the program's log on failure, since a missing event says nothing about its cause.
  ASSERT_FALSE(payload.empty()) << nuvra::testing::read_file(log_);
  const bj::value scope = bj::parse(payload);
  // Arrays compare in order, so the ids have to come sorted. `sheet` is expected here even though
  // its flag was cleared earlier.
  EXPECT_EQ(scope.at("selectedSkillIds"), bj::parse(R"(["notes","nuvra-deck-design","sheet"])"));
  EXPECT_EQ(scope.at("source"), "workflow");
  EXPECT_EQ(scope.at("status"), "partial");
  EXPECT_EQ(scope.at("context").at("skillRefs").as_array().size(), 3u);
  EXPECT_TRUE(scope.at("work").at("localProjectId").is_string());
  // Only the last omission is pinned; others may come before it.
  EXPECT_EQ(
      scope.at("omissions").as_array().back(),
      bj::parse(R"({"field":"actor.accountRef","reasonCode":"work_scope_identity_unresolved"})"));
}

}  // namespace
}  // namespace nuvra::commands::skills
