// The skill store across kills and concurrent writers: a worker commits a batch install and is
// SIGKILLed at random moments; after each kill a registry load succeeds and leaves every skill
// of the batch installed (registered, no pending marker) or none (no folder). Then two
// processes install sixteen skills at once on one data directory and none is lost.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/skills/skill_test_fixture.h"
#include "commands/skills/skills_registry.h"
#include "platform/process.h"
#include "testing/processes.h"

namespace nuvra::commands::skills {
namespace {

namespace fs = std::filesystem;
using testing::write_skill;
using testing::write_text;

constexpr int kBatchSkills = 8;
constexpr int kRounds = 60;

class SkillStoreProcessTest : public testing::SkillStoreTest {
 protected:
  pid_t start(const std::vector<std::string>& args, const fs::path& log) {
    return nuvra::testing::spawn_program_logged(NUVRA_SKILL_STORE_PROBE, args, log.string());
  }
  // Each skill folder has a few files so the copy takes a while.
  fs::path batch_sources() {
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

  std::mt19937 random(20261227);
  int installed_rounds = 0;
  int empty_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path data = temp_path() / ("round-" + std::to_string(round));
    env_.set("NUVRA_DATA_DIR", data.string());
    pid = start({"batch", sources.string(), std::to_string(kBatchSkills)},
                temp_path() / ("round-" + std::to_string(round) + ".log"));
    ASSERT_GT(pid, 0);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(full).count();
    std::uniform_int_distribution<long> delay(0, span + span / 5);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(pid, SIGKILL);
    (void)nuvra::testing::wait_exit_code(pid);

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
        EXPECT_TRUE(fs::exists(skills / id / "refs" / "f19.md")) << "round " << round;
      }
    }
    EXPECT_TRUE((registered == kBatchSkills && folders == kBatchSkills) ||
                (registered == 0 && folders == 0))
        << "round " << round << ": " << registered << " registered, " << folders << " folders";
    EXPECT_FALSE(fs::exists(skills / ".batch-install-staging")) << "round " << round;
    (registered == kBatchSkills ? installed_rounds : empty_rounds) += 1;
    fs::remove_all(data);
  }
  RecordProperty("installed_rounds", installed_rounds);
  RecordProperty("empty_rounds", empty_rounds);
}

TEST_F(SkillStoreProcessTest, TwoProcessesInstallingAtOnceLoseNothing) {
  constexpr int kEach = 8;
  const fs::path folders = temp_path() / "local";
  for (int i = 0; i < kEach; ++i) write_skill(folders / ("local" + std::to_string(i)), "L");
  const fs::path repo = temp_path() / "repo";
  for (int i = 0; i < kEach; ++i)
    write_skill(repo / ("git" + std::to_string(i)), "git" + std::to_string(i));
  auto git = [&](std::vector<std::string> args) { return testing::test_git(args, repo); };
  git({"init", "-q", "-b", "main"});
  git({"add", "-A"});
  git({"commit", "-q", "-m", "c"});
  const std::string revision = git({"rev-parse", "HEAD"});

  const fs::path go = temp_path() / "go";
  pid_t local = start({"local", folders.string(), "local", std::to_string(kEach), go.string()},
                      temp_path() / "local.log");
  pid_t batch =
      start({"git", "file://" + repo.string(), revision, "git", std::to_string(kEach), go.string()},
            temp_path() / "git.log");
  write_text(go, "go");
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
  auto text = from_json_text<SkillsRegistry>(testing::read_text(registry_path()));
  EXPECT_TRUE(text) << text.error().text();
}

}  // namespace
}  // namespace nuvra::commands::skills
