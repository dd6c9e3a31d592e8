// The skill store across kills and concurrent writers: a worker commits a batch install and is
// SIGKILLed at random moments; after each kill a registry load succeeds and leaves every skill
// of the batch installed (registered, no pending marker) or none (no folder). Then two
// processes install sixteen skills at once on one data directory and none is lost. SKILL.md
// saves and template installs killed at random moments leave a whole file and no half skill.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/skills/reconciliation.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skill_test_fixture.h"
#include "commands/skills/skills_registry.h"
#include "platform/process.h"
#include "testing/processes.h"

namespace nuvra::commands::skills {
namespace {

namespace fs = std::filesystem;
using testing::write_skill;
using testing::write_text;

// The worker is told this number and the checks count up to it, so a round is complete at eight
// and empty at zero.
constexpr int kBatchSkills = 8;
constexpr int kRounds = 60;

// Runs the store in a separate probe program that can be killed, while the test process itself
// loads the registry afterwards, as the next user of the data folder would.
class SkillStoreProcessTest : public testing::SkillStoreTest {
 protected:
  // The caller owns the returned process and has to wait for it. The program's output goes to the
  // log file.
  pid_t start(const std::vector<std::string>& args, const fs::path& log) {
    return nuvra::testing::spawn_program_logged(NUVRA_SKILL_STORE_PROBE, args, log.string());
  }
  // Each skill folder has a few files so the copy takes a while.
  fs::path batch_sources() {
    // Eight folders with twenty files of 4,096 bytes each give 160 files to copy besides the
    // SKILL.md files, enough work for a kill to land in the middle.
    const fs::path root = temp_path() / "sources";
    for (int i = 0; i < kBatchSkills; ++i) {
      const fs::path folder = root / ("s" + std::to_string(i));
      write_skill(folder, "s" + std::to_string(i));
      for (int f = 0; f < 20; ++f) {
        write_text(folder / "refs" / ("f" + std::to_string(f) + ".md"), std::string(4096, 'x'));
      }
    }
    return root;
  }
};

TEST_F(SkillStoreProcessTest, BatchCommitIsAllOrNothingAcrossKills) {
  const fs::path sources = batch_sources();
  // One undisturbed run tells how long a commit takes on this machine now.
  const auto started = std::chrono::steady_clock::now();
  pid_t pid =
      start({"batch", sources.string(), std::to_string(kBatchSkills)}, temp_path() / "first.log");
  ASSERT_EQ(nuvra::testing::wait_exit_code(pid), 0);
  const auto full = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(load().skills.size(), static_cast<std::size_t>(kBatchSkills));

  // The fixed seed repeats the same draws, but the kill moments still vary, because the range is
  // scaled by the time measured above.
  std::mt19937 random(20261227);
  int installed_rounds = 0;
  int empty_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path data = temp_path() / ("round-" + std::to_string(round));
    // A fresh data folder for each round, set before the worker starts so that the worker and the
    // load in this process use the same one.
    env_.set("NUVRA_DATA_DIR", data.string());
    pid = start({"batch", sources.string(), std::to_string(kBatchSkills)},
                temp_path() / ("round-" + std::to_string(round) + ".log"));
    ASSERT_GT(pid, 0);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(full).count();
    // The range runs to 120% of a full run: if that took 500 ms, the delay is 0 to 600 ms, so some
    // kills can come after the commit. A worker that has already exited is not reaped yet, so the
    // kill cannot hit another process.
    std::uniform_int_distribution<long> delay(0, span + span / 5);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(pid, SIGKILL);
    (void)nuvra::testing::wait_exit_code(pid);

    // The load has to come before the folder checks: it is the step after which leftovers of a
    // killed install must be gone.
    auto registry = load_skills_registry();
    ASSERT_TRUE(registry) << "round " << round << ": " << registry.error().text();
    const fs::path skills = data / "components" / "skills";
    int registered = 0;
    int folders = 0;
    for (int i = 0; i < kBatchSkills; ++i) {
      const std::string id = "s" + std::to_string(i);
      if (find_entry(*registry, id)) ++registered;
      if (fs::exists(skills / id)) {
        ++folders;
        EXPECT_FALSE(fs::exists(skills / id / ".nuvra-install-pending")) << "round " << round;
        // Stands for the contents of the folder: a skill that is present must have its reference
        // files, not just its SKILL.md.
        EXPECT_TRUE(fs::exists(skills / id / "refs" / "f19.md")) << "round " << round;
      }
    }
    // Both counts must be eight or both zero. Eight folders with no entries would fail, as would
    // three of each.
    EXPECT_TRUE((registered == kBatchSkills && folders == kBatchSkills) ||
                (registered == 0 && folders == 0))
        << "round " << round << ": " << registered << " registered, " << folders << " folders";
    EXPECT_FALSE(fs::exists(skills / ".batch-install-staging")) << "round " << round;
    (registered == kBatchSkills ? installed_rounds : empty_rounds) += 1;
    fs::remove_all(data);
  }
  // How the kills were spread is recorded and not asserted, since it depends on the machine's
  // timing.
  RecordProperty("installed_rounds", installed_rounds);
  RecordProperty("empty_rounds", empty_rounds);
}

TEST_F(SkillStoreProcessTest, TwoProcessesInstallingAtOnceLoseNothing) {
  constexpr int kEach = 8;
  const fs::path folders = temp_path() / "local";
  // All eight share the display name "L", so they can be told apart just by their folder names,
  // which are the ids looked up below.
  for (int i = 0; i < kEach; ++i) write_skill(folders / ("local" + std::to_string(i)), "L");
  const fs::path repo = temp_path() / "repo";
  for (int i = 0; i < kEach; ++i)
    write_skill(repo / ("git" + std::to_string(i)), "git" + std::to_string(i));
  auto git = [&](std::vector<std::string> args) { return testing::test_git(args, repo); };
  git({"init", "-q", "-b", "main"});
  git({"add", "-A"});
  git({"commit", "-q", "-m", "c"});
  // The batch worker is handed this exact commit, so the commit has to exist before the worker is
  // started.
  const std::string revision = git({"rev-parse", "HEAD"});

  // Both workers get this path, and the file is created once both have been started, so that
  // neither gets a head start.
  const fs::path go = temp_path() / "go";
  pid_t local = start({"local", folders.string(), "local", std::to_string(kEach), go.string()},
                      temp_path() / "local.log");
  pid_t batch =
      start({"git", "file://" + repo.string(), revision, "git", std::to_string(kEach), go.string()},
            temp_path() / "git.log");
  write_text(go, "go");
  // The worker's log is added to the message if it fails, since its output is not seen otherwise.
  EXPECT_EQ(nuvra::testing::wait_exit_code(local), 0)
      << testing::read_text(temp_path() / "local.log");
  EXPECT_EQ(nuvra::testing::wait_exit_code(batch), 0)
      << testing::read_text(temp_path() / "git.log");
  SkillsRegistry registry = load();
  EXPECT_EQ(registry.skills.size(), static_cast<std::size_t>(2 * kEach));
  for (int i = 0; i < kEach; ++i) {
    EXPECT_TRUE(find_entry(registry, "local" + std::to_string(i))) << i;
    EXPECT_TRUE(find_entry(registry, "git" + std::to_string(i))) << i;
  }
  // Parses the registry file directly, so the text on disk is itself shown to be whole and not
  // just what load() makes of it.
  auto text = from_json_text<SkillsRegistry>(testing::read_text(registry_path()));
  EXPECT_TRUE(text) << text.error().text();
}

TEST_F(SkillStoreProcessTest, SavesKilledMidWriteLeaveAWholeSkillMd) {
  install_published({{.id = "deck", .name = "Deck"}});
  // A kill can come before the first save is done, so the text from the install is also a valid
  // result.
  const std::string original = testing::read_text(skills_dir() / "deck" / "SKILL.md");
  // The two texts differ in their fill letter and in length, so a mixture or a cut-off file equals
  // neither.
  const std::string a = "---\nname: Deck\n---\n" + std::string(60000, 'a') + "\n";
  const std::string b = "---\nname: Deck B\n---\n" + std::string(60000, 'b') + "\n";
  std::mt19937 random(20261229);
  std::uniform_int_distribution<int> delay(5, 120);
  // The data folder is kept between rounds, so each worker starts from whatever the last kill left
  // behind.
  for (int round = 0; round < 20; ++round) {
    pid_t pid = start({"save", "deck", a, b}, temp_path() / "save.log");
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    ::kill(pid, SIGKILL);
    (void)nuvra::testing::wait_exit_code(pid);
    auto registry = load_skills_registry();
    ASSERT_TRUE(registry) << "round " << round << ": " << registry.error().text();
    ASSERT_TRUE(find_entry(*registry, "deck")) << "round " << round;
    // Read straight from the folder after the load, with no save in progress, so the comparison is
    // with the final bytes.
    const std::string text = testing::read_text(skills_dir() / "deck" / "SKILL.md");
    EXPECT_TRUE(text == a || text == b || text == original)
        << "round " << round << ": " << text.size() << " bytes";
  }
}

TEST_F(SkillStoreProcessTest, TemplateInstallsKilledMidCopyListNoHalfSkill) {
  constexpr int kFiles = 200;
  const fs::path src = temp_path() / "pack";
  // The archive's top folder is tpl-main, while the worker is given the id tpl, which is the one
  // expected in the listing.
  write_skill(src / "tpl-main", "Tpl");
  for (int f = 0; f < kFiles; ++f) {
    write_text(src / "tpl-main" / "refs" / ("f" + std::to_string(f) + ".md"),
               std::string(8192, 'x'));
  }
  const fs::path archive = temp_path() / "tpl.tar";
  const std::string tar = "tar -cf '" + archive.string() + "' -C '" + src.string() + "' tpl-main";
  ASSERT_EQ(std::system(tar.c_str()), 0);
  std::mt19937 random(20261230);
  // A delay near 0 ms can kill the worker before it has done anything; longer ones reach into the
  // copy of the 200 files.
  std::uniform_int_distribution<int> delay(0, 150);
  int installed = 0;
  for (int round = 0; round < 20; ++round) {
    const fs::path data = temp_path() / ("tpl-round-" + std::to_string(round));
    env_.set("NUVRA_DATA_DIR", data.string());
    pid_t pid = start({"template", archive.string(), "tpl"}, temp_path() / "tpl.log");
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(random)));
    ::kill(pid, SIGKILL);
    (void)nuvra::testing::wait_exit_code(pid);
    ASSERT_TRUE(load_skills_registry()) << "round " << round;
    // Reconciliation registers any skill folder it finds: a half copy would show up here.
    auto listed = reconcile_skills_registry();
    ASSERT_TRUE(listed) << "round " << round << ": " << listed.error().text();
    // An empty list is a valid outcome of an early kill, and then there is nothing to check. If
    // the skill is listed, it must have its highest-numbered file, f199.md.
    for (const SkillEntry& entry : *listed) {
      EXPECT_EQ(entry.id, "tpl") << "round " << round;
      EXPECT_TRUE(
          fs::exists(fs::path(entry.path) / "refs" / ("f" + std::to_string(kFiles - 1) + ".md")))
          << "round " << round;
      ++installed;
    }
  }
  RecordProperty("installed_rounds", installed);
}

}  // namespace
}  // namespace nuvra::commands::skills
