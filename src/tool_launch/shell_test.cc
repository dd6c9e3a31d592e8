// Tests of the extended PATH and the tool runners: order of the PATH entries, the managed-tool
// map, the failure texts of the capture runners, the npm chain and the timed runner.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/executable.h"
#include "platform/override.h"
#include "platform/process.h"
#include "runtime_payload/paths.h"
#include "storage/component_store.h"
#include "storage_plane/data_dir.h"
#include "testing/test_environment.h"
#include "tool_launch/extended_path.h"
#include "tool_launch/tool_runners.h"
#include "utils/logging.h"

namespace nuvra::tool_launch {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

void write_script(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = path.find(':', start);
    out.push_back(path.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// Starts only programs whose file name is allowed; everything else fails to start as a
// missing program would. Keeps the command lines it saw.
class AllowListSpawner : public platform::ProcessSpawner {
 public:
  explicit AllowListSpawner(std::vector<std::string> allowed) : allowed_(std::move(allowed)) {}
  Result<std::unique_ptr<platform::ChildProcess>> spawn(
      const platform::SpawnRequest& request) override {
    seen.push_back(request.program);
    const std::string name = fs::path(request.program).filename().string();
    if (std::find(allowed_.begin(), allowed_.end(), name) == allowed_.end()) {
      return fail("No such file or directory (os error 2)");
    }
    return platform::standin_process_spawner().spawn(request);
  }
  std::vector<std::string> seen;

 private:
  std::vector<std::string> allowed_;
};

class ShellTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    storage_plane::reset_caches_for_testing();
    home_ = temp_path() / "home";
    fs::create_directories(home_);
    env_.set("HOME", home_.string());
    env_.set("PATH", "/usr/bin:/bin");
    exe_ =
        std::make_unique<platform::FixedCurrentExecutable>(temp_path() / "app" / "nuvra_desktop");
    exe_override_ = std::make_unique<platform::ScopedOverride<platform::CurrentExecutable>>(*exe_);
  }

  // Makes a runtime root active and returns it.
  fs::path activate_runtime() {
    const fs::path root = data_dir() / "components";
    EXPECT_TRUE(storage::activate_component_version(
        root, "runtime-payload", storage::new_component_activation("1", "windows-x64")));
    const fs::path dir = root / "runtime-payload" / "1" / "windows-x64";
    fs::create_directories(dir);
    return dir;
  }

  fs::path home_;
  std::unique_ptr<platform::FixedCurrentExecutable> exe_;
  std::unique_ptr<platform::ScopedOverride<platform::CurrentExecutable>> exe_override_;
};

TEST_F(ShellTest, ExtendedPathInItsFixedOrder) {
  const std::string h = home_.string();
  std::vector<std::string> tail = {"/opt/homebrew/bin",
                                   "/usr/local/bin",
                                   "/usr/bin",
                                   "/bin",
                                   h + "/.fnm/aliases/default/bin",
                                   h + "/.volta/bin",
                                   h + "/.asdf/shims",
                                   h + "/.local/share/mise/shims",
                                   h + "/.local/bin",
                                   h + "/.opencode/bin",
                                   h + "/Library/pnpm",
                                   h + "/.yarn/bin",
                                   "/usr/bin:/bin"};
  EXPECT_EQ(get_shell_extended_path(), [&] {
    std::string s;
    for (const auto& e : tail) s += (s.empty() ? "" : ":") + e;
    return s;
  }());

  // Managed folders, the alias, the pinned version and the command-line tool's folder.
  const fs::path root = activate_runtime();
  fs::create_directories(root / "core_tools" / "git" / "bin");
  fs::create_directories(root / "node-runtime" / "bin");
  fs::create_directories(root / "runtime" / "node_modules" / ".bin");
  fs::create_directories(home_ / ".nvm" / "alias");
  std::ofstream(home_ / ".nvm" / "alias" / "default") << "  22.12.0 \n";
  fs::create_directories(home_ / ".nvm" / "versions" / "node" / "v22.22.0" / "bin");
  fs::create_directories(home_ / ".nvm" / "versions" / "node" / "v22.12.0" / "bin");
  // The installation's command-line program under this machine's name.
  write_script(temp_path() / "app" / "runtime-helpers" / "nuvra-cli" / "bin" / "nuvra", "");
  const std::vector<std::string> entries = split(get_shell_extended_path());
  ASSERT_GE(entries.size(), 9u);
  EXPECT_EQ(entries[0], (temp_path() / "app" / "runtime-helpers" / "nuvra-cli" / "bin").string());
  EXPECT_EQ(entries[1], h + "/.nvm/versions/node/v22.22.0/bin");
  EXPECT_EQ(entries[2], h + "/.nvm/versions/node/v22.12.0/bin");
  EXPECT_EQ(entries[3], (root / "core_tools" / "git" / "bin").string());
  EXPECT_EQ(entries[4], (root / "node-runtime" / "bin").string());
  EXPECT_EQ(entries[5], (root / "runtime" / "node_modules" / ".bin").string());
  EXPECT_EQ(entries[6], (root / "node-runtime").string());
  EXPECT_EQ(entries[7], "/opt/homebrew/bin");

  // An empty PATH adds nothing, not even a separator.
  env_.set("PATH", "");
  EXPECT_FALSE(get_shell_extended_path().ends_with(":"));
}

TEST_F(ShellTest, AugmentedPathPutsTheManagedFoldersBeforeTheInheritedOne) {
  // No managed folder: the inherited PATH unchanged.
  EXPECT_EQ(augmented_path_env(), "/usr/bin:/bin");
  const fs::path root = activate_runtime();
  const std::string uv = (root / "core_tools" / "uv" / "bin").string();
  const std::string git = (root / "core_tools" / "git" / "bin").string();
  const std::string node = (root / "node-runtime" / "bin").string();
  fs::create_directories(git);
  fs::create_directories(node);
  fs::create_directories(uv);
  // A managed folder also on the inherited PATH shows twice.
  env_.set("PATH", git + ":/bin");
  EXPECT_EQ(augmented_path_env(), uv + ":" + git + ":" + node + ":" + git + ":/bin");
  env_.set("PATH", "");
  EXPECT_EQ(augmented_path_env(), uv + ":" + git + ":" + node);
  platform::SpawnRequest command;
  command.env["PATH"] = "/elsewhere";
  apply_augmented_path(command);
  EXPECT_EQ(command.env["PATH"], uv + ":" + git + ":" + node);
}

TEST_F(ShellTest, FirstFolderHoldingTheFileAndTheNextUsableText) {
  const fs::path a = temp_path() / "a", b = temp_path() / "b", c = temp_path() / "c";
  fs::create_directories(a);
  fs::create_directories(b / "nuvra.exe");  // a folder of that name has metadata too
  fs::create_directories(c);
  write_script(c / "nuvra.exe", "x");
  EXPECT_EQ(first_dir_containing({a, c, b}, "nuvra.exe"), c);
  EXPECT_EQ(first_dir_containing({a, b, c}, "nuvra.exe"), b);
  EXPECT_EQ(first_dir_containing({a, temp_path() / "missing"}, "nuvra.exe"), std::nullopt);
  EXPECT_EQ(first_dir_containing({}, "nuvra.exe"), std::nullopt);

  const std::vector<std::optional<std::string>> texts = {std::nullopt, " \t",    " first ",
                                                         "",           "second", std::nullopt};
  std::size_t next = 0;
  std::vector<std::string> seen;
  while (auto text = next_non_empty_text(texts, next)) seen.push_back(*text);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(next, texts.size());
}

TEST(NpxCandidatesTest, NpmFileNamesBecomeNpx) {
  const std::vector<std::string> npm = {
      "C:\\node\\npm.cmd", "/opt/nodejs/npm.cmd",     "C:\\tools\\npm.exe", "C:\\a\\xnpm.cmd",
      "npm.cmd",           "C:\\x\\npm.cmd\\npm.cmd", "C:\\node\\npm.cmd",  "",
  };
  const std::vector<std::string> npx = {
      "C:\\node\\npx.cmd", "/opt/nodejs/npx.cmd",     "C:\\tools\\npm.exe", "C:\\a\\xnpm.cmd",
      "npm.cmd",           "C:\\x\\npx.cmd\\npx.cmd", "C:\\node\\npx.cmd",  "",
  };
  EXPECT_EQ(npx_candidates_from_npm(npm), npx);
  EXPECT_TRUE(npx_candidates_from_npm({}).empty());
}

TEST_F(ShellTest, SystemNpxCandidatesFollowTheNpmOnes) {
  const std::vector<fs::path> npm = system_npm_cmd_candidates();
  const std::vector<fs::path> npx = system_npx_cmd_candidates();
  ASSERT_EQ(npx.size(), npm.size());
  for (std::size_t i = 0; i < npm.size(); ++i) {
    EXPECT_EQ(npx[i], npm[i].parent_path() / "npx.cmd") << npm[i];
  }
}

TEST_F(ShellTest, ManagedToolsResolveOnlyWhenPresent) {
  EXPECT_EQ(resolve_executable_or_name("node"), "node");
  const fs::path root = activate_runtime();
  write_script(root / "node-runtime" / "node.exe", "#!/bin/sh\necho managed-node\n");
  write_script(root / "node-runtime" / "node_modules" / "npm" / "bin" / "npm-cli.js", "");
  write_script(root / "core_tools" / "python" / "bin" / "python.exe", "");
  EXPECT_EQ(resolve_executable_or_name("node"), (root / "node-runtime" / "node.exe").string());
  EXPECT_EQ(resolve_executable_or_name("npm"),
            (root / "node-runtime" / "node_modules" / "npm" / "bin" / "npm-cli.js").string());
  EXPECT_EQ(resolve_executable_or_name("python3"),
            (root / "core_tools" / "python" / "bin" / "python.exe").string());
  EXPECT_EQ(resolve_executable_or_name("git"), "git");
  EXPECT_EQ(*run_tool_capture_output("node", {}), "managed-node");
  EXPECT_TRUE(command_exists_on_path("sh"));
  EXPECT_FALSE(command_exists_on_path("no-such-tool-anywhere"));
}

TEST_F(ShellTest, CaptureRunnerFailureTexts) {
  EXPECT_EQ(run_tool_capture_output("sh", {"-c", "exit 1"}).error().text(), "");
  EXPECT_EQ(run_tool_capture_output("sh", {"-c", "echo ' e ' >&2; exit 1"}).error().text(), "e");
  EXPECT_EQ(run_cmd_script("exit 2").error().text(), "Command failed with exit code: Some(2)");
  EXPECT_EQ(run_cmd_script("echo only-out; exit 2").error().text(), "only-out");
  EXPECT_EQ(run_bash_script("echo only-out; exit 2").error().text(),
            "Command failed with exit code: Some(2)");
  EXPECT_EQ(*run_bash_script("echo '  hi  '"), "hi");
  EXPECT_EQ(run_tool_capture_output("no-such-tool", {}).error().text(),
            "No such file or directory (os error 2)");
  const fs::path dir = temp_path() / "wd";
  fs::create_directories(dir);
  EXPECT_EQ(*run_tool_capture_output_in_dir("sh", {"-c", "pwd"}, dir), fs::canonical(dir).string());
  // The children see the extended PATH.
  EXPECT_EQ(*run_tool_capture_output("sh", {"-c", "echo $PATH"}), get_shell_extended_path());
}

TEST_F(ShellTest, NpmChainFallsBackToTheManagedNpmAndJoinsItsErrors) {
  env_.set("NUVRA_STANDIN_PROGRAMFILES", (temp_path() / "pf").string());
  AllowListSpawner spawner({"node.exe"});
  platform::ScopedOverride<platform::ProcessSpawner> installed(spawner);
  auto failed = run_npm_command({"--version"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "No such file or directory (os error 2)\nNo such file or directory (os error 2)\n"
            "未找到可用 npm，也未检测到内置 Node Runtime（" +
                runtime_payload::bundled_node_executable().string() + " / " +
                runtime_payload::bundled_npm_cli().string() + "）");
  EXPECT_THAT(spawner.seen, ::testing::ElementsAre("npm", "npm.cmd"));
  EXPECT_EQ(run_npx_command({"x"}).error().text(),
            "No such file or directory (os error 2)\nNo such file or directory (os error 2)");

  // The managed npm: "npm" resolves to the script, which cannot start; node runs it.
  const fs::path root = activate_runtime();
  write_script(root / "node-runtime" / "node.exe", "#!/bin/sh\necho \"npm via node: $2\"\n");
  const fs::path cli = root / "node-runtime" / "node_modules" / "npm" / "bin" / "npm-cli.js";
  write_script(cli, "x");
  spawner.seen.clear();
  EXPECT_EQ(*run_npm_command({"--version"}), "npm via node: --version");
  EXPECT_THAT(spawner.seen, ::testing::ElementsAre(cli.string(), "npm.cmd",
                                                   (root / "node-runtime" / "node.exe").string()));

  // A system npm.cmd from Program Files is tried before "npm.cmd".
  write_script(temp_path() / "pf" / "nodejs" / "npm.cmd", "#!/bin/sh\necho system npm\n");
  AllowListSpawner with_system({"npm.cmd"});
  platform::ScopedOverride<platform::ProcessSpawner> again(with_system);
  EXPECT_EQ(*run_npm_command({"--version"}), "system npm");
  EXPECT_EQ(with_system.seen.size(), 2u);
}

TEST_F(ShellTest, TimedRunnerKillsAtTheTimeOutAndNamesIt) {
  const auto started = std::chrono::steady_clock::now();
  auto run = run_command_with_node_path("sleep", {"20"}, std::chrono::milliseconds(300));
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().timed_out);
  EXPECT_EQ(run.error().message, "Command timed out after 300ms: sleep");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(run_command_capture_text("sleep", {"20"}, std::chrono::seconds(1)).error().text(),
            "Command timed out after 1000ms: sleep");

  auto done =
      run_command_with_node_path("sh", {"-c", "printf 'a\\nb'; exit 4"}, std::chrono::seconds(10));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->exit_code, 4);
  EXPECT_EQ(done->stdout_bytes, "a\nb");
}

TEST_F(ShellTest, TimedRunnerReturnsSoonAfterExitWhenAGrandchildKeepsThePipe) {
  log::CaptureSink capture("warn");
  const auto started = std::chrono::steady_clock::now();
  auto run = run_command_with_node_path("sh", {"-c", "echo partial; setsid sleep 5 & exit 0"},
                                        std::chrono::seconds(30));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(run);
  EXPECT_EQ(run->stdout_bytes, "partial\n");
  EXPECT_LT(took, std::chrono::seconds(2));
  ASSERT_FALSE(capture.records().empty());
  EXPECT_EQ(capture.records()[0].message,
            "[Shell] sh exited but its output stayed open; returning what it wrote");
}

}  // namespace
}  // namespace nuvra::tool_launch
