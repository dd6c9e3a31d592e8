// Test support of the install commands: git repositories made with the real git, an active
// runtime root where fake tools go first on the extended PATH, and a spawner that refuses
// chosen programs as if they were not installed.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/skills/skill_test_fixture.h"
#include "platform/override.h"
#include "platform/process.h"
#include "storage/component_store.h"

namespace nuvra::commands::skills::blocking_commands::testing {

namespace fs = std::filesystem;
using skills::testing::write_script;
using skills::testing::write_skill;
using skills::testing::write_text;

// Starts everything except the refused program names, which fail as missing programs do.
class RefusingSpawner : public platform::ProcessSpawner {
 public:
  explicit RefusingSpawner(std::vector<std::string> refused) : refused_(std::move(refused)) {}
  Result<std::unique_ptr<platform::ChildProcess>> spawn(const platform::SpawnRequest& r) override {
    const std::string name = fs::path(r.program).filename().string();
    if (std::find(refused_.begin(), refused_.end(), name) != refused_.end()) {
      return fail("No such file or directory (os error 2)");
    }
    return platform::standin_process_spawner().spawn(r);
  }

 private:
  std::vector<std::string> refused_;
};

class InstallTest : public skills::testing::SkillStoreTest {
 protected:
  std::string git(const std::vector<std::string>& args, const fs::path& dir) {
    return skills::testing::test_git(args, dir);
  }
  fs::path repo(const std::string& name) {
    const fs::path dir = temp_path() / "repos" / name;
    fs::create_directories(dir);
    git({"init", "-q", "-b", "main"}, dir);
    return dir;
  }
  // Commits everything; the new HEAD.
  std::string commit(const fs::path& dir, const std::string& message = "c") {
    git({"add", "-A"}, dir);
    git({"commit", "-q", "-m", message}, dir);
    return git({"rev-parse", "HEAD"}, dir);
  }
  static std::string url(const fs::path& dir) { return "file://" + dir.string(); }

  // Makes a runtime payload version active; fake tools under it come first.
  fs::path activate_runtime() {
    const fs::path root = data_dir() / "components";
    EXPECT_TRUE(storage::activate_component_version(
        root, "runtime-payload", storage::new_component_activation("1", "windows-x64")));
    const fs::path dir = root / "runtime-payload" / "1" / "windows-x64";
    fs::create_directories(dir / "node-runtime" / "bin");
    return dir;
  }

  std::size_t temp_clones() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(temp_path() / "tmp")) {
      if (entry.path().filename().string().rfind("openclaw-skill-", 0) == 0) ++count;
    }
    return count;
  }
};

}  // namespace nuvra::commands::skills::blocking_commands::testing
