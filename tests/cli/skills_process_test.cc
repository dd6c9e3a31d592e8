// `nuvra skills` as a process over a registry the desktop's store wrote: listing bounds,
// detail, removal by a loose id, gates before the guard, and SIGKILL during removals.
#include <signal.h>

#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include "child_process.h"
#include "commands/skills/blocking_commands/market_sync.h"
#include "commands/skills/skills_registry.h"
#include "storage/read_only_guard.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace sk = nuvra::commands::skills;
using nuvra_cli_test::Child;
using nuvra_cli_test::error_code;
using nuvra_cli_test::json_of;
using nuvra_cli_test::run_nuvra;

// Runs the `nuvra skills` subcommands as child processes and checks their exit codes, their JSON
// and what they leave on disk. The tests prepare the registry, the market cache or the mode file
// in their own process through the program's own store functions and paths, and read the result
// back the same way. Parent and child share nothing but the data directory, so whatever a command
// is to find must be stored before it starts. The last test kills removals part way and expects a
// readable registry after each one.
class SkillsProcessTest : public nuvra::testing::TestEnvironment {
 protected:
  // The cache keys are scoped to the local tenant of app.db.
  void SetUp() override {
    // The base environment comes first, because the migrations and the store calls below work
    // inside what it sets up.
    nuvra::testing::TestEnvironment::SetUp();
    ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  }
  // Appends to the registry already stored, so a second call extends the list. Ids are not checked
  // for duplicates. A failed ASSERT here returns from this helper only; the calling test goes on.
  void install(const std::vector<std::pair<std::string, std::string>>& skills,
               bool with_md = true) {
    auto loaded = sk::read_skills_registry();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    sk::SkillsRegistry registry = *loaded;
    for (const auto& [id, name] : skills) {
      const fs::path folder = sk::skills_component_dir() / id;
      fs::create_directories(folder);
      if (with_md) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the registry that refers to it is saved.
        std::ofstream(folder / "SKILL.md") << "---\nname: " << name << "\n---\nBody\n";
      }
      sk::SkillEntry e;
      e.id = id;
      e.name = name;
      e.path = folder.string();
      e.source = "local";
      e.enabled = true;
      e.has_skill_md = with_md;
      e.installed_at = e.updated_at = "2026-01-01T00:00:00+00:00";
      registry.skills.push_back(std::move(e));
    }
    ASSERT_TRUE(sk::save_skills_registry(registry).has_value());
  }
  // Asks the store afresh on each call, so it sees what a child process has changed. Ids come back
  // in registry order, which lets the tests compare whole vectors.
  std::vector<std::string> ids() {
    auto registry = sk::read_skills_registry();
    EXPECT_TRUE(registry.has_value());
    std::vector<std::string> out;
    for (const auto& e : registry->skills) out.push_back(e.id);
    return out;
  }
};

TEST_F(SkillsProcessTest, ListBoundsDetailAndRemovalByALooseId) {
  install({{"alpha", "Alpha"}, {"my-skill-two", "Two"}, {"gamma", "Gamma"}});
  // A limit of 0 is raised to 1 rather than refused or read as "no limit": three skills are stored
  // and one comes back.
  auto one = run_nuvra({"skills", "list", "--limit", "0", "--json"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(json_of(one.out).as_array().size(), 1u);
  auto all = run_nuvra({"skills", "list", "--limit", "2000", "--json"});
  EXPECT_EQ(json_of(all.out).as_array().size(), 3u);
  EXPECT_EQ(json_of(all.out).at(0).at("usedByRoleCount"), bj::value(0));

  // "Alpha" is the stored name and differs in case from the id "alpha"; the lookup still has to
  // reach that entry.
  auto detail = run_nuvra({"skills", "get", "Alpha", "--json"});
  ASSERT_EQ(detail.exit_code, 0) << detail.err;
  const bj::value d = json_of(detail.out);
  EXPECT_EQ(d.at("entry").at("id"), "alpha");
  EXPECT_NE(std::string(d.at("skillMd").as_string()).find("name: Alpha"), std::string::npos);
  EXPECT_TRUE(d.at("validationWarnings").as_array().empty());

  auto unconfirmed = run_nuvra({"skills", "remove", "my-skill-two", "--json"});
  EXPECT_EQ(json_of(unconfirmed.err).at("error").at("code"), "confirm_required");
  // No skill is called "X", yet the preview succeeds, so a dry run does not look the id up. It
  // also wins over --confirm: the count of three below covers both this call and the unconfirmed
  // one.
  auto preview = run_nuvra({"skills", "remove", "X", "--dry-run", "--confirm", "--json"});
  EXPECT_EQ(json_of(preview.out).at("operation"), "skills.remove");
  EXPECT_EQ(ids().size(), 3u);

  // The loose id is normalized before the lookup: "My Skill__Two" is lowercased and both the space
  // and the double underscore become one dash, giving "my-skill-two".
  auto removed = run_nuvra({"skills", "remove", "My Skill__Two", "--confirm", "--json"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(json_of(removed.out), bj::value("技能 Two 已删除"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"alpha", "gamma"}));
  // Removal takes the skill's folder as well as its registry entry.
  EXPECT_FALSE(fs::exists(sk::skills_component_dir() / "my-skill-two"));

  struct Refusal {
    std::string id, message;
  };
  // "!!!" has nothing left to form an id from and is refused as invalid; "nope" is well formed but
  // not registered, so it gets the other message.
  for (const Refusal& r : std::vector<Refusal>{{"!!!", "技能 ID 无效"}, {"nope", "技能不存在"}}) {
    auto out = run_nuvra({"skills", "remove", r.id, "--confirm", "--json"});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(json_of(out.err).at("error").at("message"), bj::value(r.message));
  }
}

TEST_F(SkillsProcessTest, ReadOnlyRefusesChangesButNotPreviews) {
  install({{"alpha", "Alpha"}});
  // An ofstream does not create missing folders; without this the mode file would silently not be
  // written and the commands below would run unguarded.
  fs::create_directories(nuvra::storage::state_system_mode_path().parent_path());
  std::ofstream(nuvra::storage::state_system_mode_path()) << R"({"readOnly":true})";
  // The removal carries --confirm, so the missing confirmation cannot be what stops it.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"skills", "remove", "alpha", "--confirm", "--json"},
                                             {"skills", "sync", "--force", "--json"},
                                             {"skills", "install", "foo", "--json"}}) {
    auto r = run_nuvra(args);
    EXPECT_EQ(r.exit_code, 1) << args[1];
    EXPECT_NE(r.err.find("当前处于只读模式"), std::string::npos) << r.err;
  }
  auto install_preview = run_nuvra({"skills", "install", "foo", "--dry-run", "--json"});
  ASSERT_EQ(install_preview.exit_code, 0);
  // An absent --skill-id shows up as an explicit null. Parsed values are compared, so the order of
  // the keys does not matter.
  EXPECT_EQ(json_of(install_preview.out).at("input"),
            json_of(R"({"skillId":null,"templateId":"foo"})"));
  auto sync_preview = run_nuvra({"skills", "sync", "--force", "--dry-run", "--json"});
  EXPECT_EQ(json_of(sync_preview.out).at("input"), json_of(R"({"force":true})"));
  EXPECT_EQ(ids(), std::vector<std::string>{"alpha"});
}

TEST_F(SkillsProcessTest, InstallFromAShippedTemplateRegistersItWithTheTemplatesCategory) {
  auto unknown = run_nuvra({"skills", "install", "no-such-template", "--json"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(json_of(unknown.err).at("error").at("message"), "模板不存在");

  // The Word template's files ship with the program.
  auto installed =
      run_nuvra({"skills", "install", "nuvra-docx", "--skill-id", "My Word", "--json"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  const auto entry = json_of(installed.out);
  // The requested id "My Word" is normalized as in the removal test, to "my-word".
  EXPECT_EQ(entry.at("id"), "my-word");
  EXPECT_EQ(entry.at("hasSkillMd"), true);
  EXPECT_TRUE(fs::exists(fs::path(std::string(entry.at("path").as_string())) / "SKILL.md"));
  EXPECT_FALSE(entry.at("category").as_string().empty());
  // One id in the whole registry also shows that the refused install above registered nothing.
  EXPECT_EQ(ids(), std::vector<std::string>{"my-word"});
  auto listed = run_nuvra({"skills", "list", "--json"});
  ASSERT_EQ(listed.exit_code, 0);
  EXPECT_EQ(json_of(listed.out).at(0).at("id"), "my-word");
}

TEST_F(SkillsProcessTest, SyncAnswersFromAFreshMarketCacheAndReportsIt) {
  sk::SkillTemplate cached;
  cached.id = "cached-one";
  cached.name = "Cached One";
  // Written right before the run, so the cache is still fresh when the child reads it. The sync
  // below leaves out --force, which lets it answer from there.
  ASSERT_TRUE(sk::blocking_commands::write_skills_market_cache({cached}));
  auto synced = run_nuvra({"skills", "sync", "--json"});
  ASSERT_EQ(synced.exit_code, 0) << synced.err;
  const auto list = json_of(synced.out);
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.at(0).at("id"), "cached-one");
  // The child stored this report; reading it here shows that it outlives the process.
  auto report = sk::blocking_commands::read_market_sync_report();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->used_cache);
  ASSERT_EQ(report->source_reports.size(), 1u);
  EXPECT_EQ(report->source_reports[0].source, "cache");
  // The templates listing reads the same cache.
  auto templates = run_nuvra({"skills", "templates", "--limit", "1000", "--json"});
  ASSERT_EQ(templates.exit_code, 0);
  EXPECT_NE(templates.out.find("\"cached-one\""), std::string::npos);
}

// Thirty rounds over thirty skills: round n removes "s" + n, so each round has an entry of its own
// to remove.
TEST_F(SkillsProcessTest, KilledRemovalsLeaveTheRegistryWhole) {
  std::vector<std::pair<std::string, std::string>> skills;
  for (int i = 0; i < 30; ++i)
    skills.emplace_back("s" + std::to_string(i), "S" + std::to_string(i));
  install(skills);
  // A fixed seed repeats the same delays from run to run, though where a kill lands still depends
  // on scheduling.
  std::mt19937 random(62);
  // Zero to 60 ms, so that kills can fall at different points of a removal, from process start
  // onwards.
  std::uniform_int_distribution<int> delay_us(0, 60000);
  for (int round = 0; round < 30; ++round) {
    Child child({"skills", "remove", "s" + std::to_string(round), "--confirm"});
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child.pid(), SIGKILL);
    // The child is finished with before the registry is read, so the read does not overlap the
    // removal.
    child.finish();
    auto registry = sk::read_skills_registry();
    // Whether the entry is gone is left open, since the kill may come before or after the save.
    // The registry just has to load.
    ASSERT_TRUE(registry.has_value()) << "round " << round << ": " << registry.error().text();
  }
  // The lock of a killed remover is free again.
  auto r = run_nuvra({"skills", "remove", "s29", "--confirm"});
  // Round 29 may already have removed s29 before its kill, so "not found" is as good as success.
  // In both cases the id must be absent afterwards.
  EXPECT_TRUE(r.exit_code == 0 || r.err.find("技能不存在") != std::string::npos) << r.err;
  const auto left = ids();
  EXPECT_EQ(std::find(left.begin(), left.end(), "s29"), left.end());
}

}  // namespace
