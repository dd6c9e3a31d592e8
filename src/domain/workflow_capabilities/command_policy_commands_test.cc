#include "domain/workflow_capabilities/command_policy_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

namespace nuvra::domain::workflow_capabilities {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

class PolicyCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("policy-cmd-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tests");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  json::object request(std::string policy) {
    return json::object{{"policyId", policy}, {"cwd", dir_.string()}};
  }
  fs::path dir_;
};

TEST_F(PolicyCommandTest, RefusalsComeInOrderWithTheirCodes) {
  write("file.txt", "x");
  struct Case {
    json::value request;
    std::string error;
  };
  const std::vector<Case> cases{
      {json::object{}, "command_policy_required"},
      {json::object{{"policyId", "   "}}, "command_policy_required"},
      {json::array{}, "command_policy_required"},
      {json::object{{"policyId", " nuvra.rm.rf "}}, "command_policy_denied:nuvra.rm.rf"},
      {json::object{{"policyId", "nuvra.git.push"}, {"cwd", dir_.string()}, {"sessionId", "s"}},
       "active_session_required"},
      {json::object{{"policyId", "nuvra.git.status"}}, "command_cwd_required"},
      {json::object{{"policyId", "nuvra.git.status"}, {"cwd", (dir_ / "absent").string()}},
       "command_cwd_missing"},
      {json::object{{"policyId", "nuvra.git.status"}, {"cwd", (dir_ / "file.txt").string()}},
       "command_cwd_not_directory"},
      {request("nuvra.git.switch"), "git_ref_invalid"},
      {json::object{
           {"policyId", "nuvra.git.add"}, {"cwd", dir_.string()}, {"paths", json::array{}}},
       "git_paths_required"},
      {json::object{
           {"policyId", "nuvra.git.add"}, {"cwd", dir_.string()}, {"paths", json::array{"../x"}}},
       "git_pathspec_invalid"},
      {json::object{
           {"policyId", "nuvra.git.add"}, {"cwd", dir_.string()}, {"paths", json::array{"-f"}}},
       "git_pathspec_invalid"},
      {json::object{{"policyId", "nuvra.git.clone"},
                    {"cwd", dir_.string()},
                    {"repoUrl", "https://evil.test/x.git"}},
       "git_repo_host_not_allowed"},
      {json::object{
           {"policyId", "nuvra.git.clone"}, {"cwd", dir_.string()}, {"repoUrl", "ext::sh -c x"}},
       "git_repo_url_invalid"},
      {request("nuvra.rust.check"), "cargo_manifest_missing"},
      {request("nuvra.go.test"), "go_manifest_missing"},
      {request("nuvra.python.ruff"), "python_manifest_missing"},
      {request("nuvra.project.test"), "package_manifest_missing"},
      {request("nuvra.system.homebrew.install"), "homebrew_policy_unsupported_on_platform"},
      {json::object{{"policyId", "nuvra.docker.compose.inspect"},
                    {"cwd", dir_.string()},
                    {"composeFile", "compose.json"}},
       "compose_file_invalid"},
      {json::object{{"policyId", "nuvra.port.inspect"}, {"port", 70000}}, "port_invalid"},
  };
  for (const auto& c : cases) {
    auto prepared = prepare_policy_command(c.request);
    ASSERT_FALSE(prepared) << json::serialize(c.request);
    EXPECT_EQ(prepared.error(), c.error) << json::serialize(c.request);
  }
}

TEST_F(PolicyCommandTest, BuildsTheFixedVectorsInTheCheckedDirectory) {
  auto status = prepare_policy_command(request("nuvra.git.status"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->program, "git");
  EXPECT_EQ(status->args, (std::vector<std::string>{"status", "--short", "--branch"}));
  EXPECT_EQ(status->display, "git status --short --branch");
  EXPECT_EQ(status->cwd, fs::canonical(dir_));

  auto commit = request("nuvra.git.commit");
  commit["message"] = "fix: a; rm -rf /";  // one argument, never a shell line
  auto prepared = prepare_policy_command(commit);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->args, (std::vector<std::string>{"commit", "-m", "fix: a; rm -rf /"}));
  EXPECT_TRUE(prepared->writes);

  write("package.json", R"({"scripts":{"vitest":"vitest run","build":"next build"}})");
  write("pnpm-lock.yaml", "");
  write("tests/a.test.ts", "");
  // The package manager is looked up on PATH: a stand-in of it in the test's own folder.
  fs::create_directories(dir_ / "bin");
  write("bin/pnpm", "#!/bin/true\n");
  fs::permissions(dir_ / "bin/pnpm", fs::perms::owner_all);
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", ((dir_ / "bin").string() + ":" + old_path).c_str(), 1);
  auto test = prepare_policy_command(request("nuvra.project.test"));
  ASSERT_TRUE(test) << test.error();
  EXPECT_EQ(test->display, "pnpm run vitest");
  auto file = request("nuvra.project.test_file");
  file["testFile"] = "tests/a.test.ts";
  auto with_file = prepare_policy_command(file);
  ASSERT_TRUE(with_file) << with_file.error();
  EXPECT_EQ(with_file->display, "pnpm run vitest -- tests/a.test.ts");
  auto lint = prepare_policy_command(request("nuvra.project.lint"));
  ASSERT_FALSE(lint);
  EXPECT_EQ(lint.error(), "script_missing_in_manifest");
  auto build = request("nuvra.project.build");
  build["buildMode"] = "turbo";
  EXPECT_EQ(prepare_policy_command(build).error(), "project_build_mode_not_allowed");
  setenv("PATH", old_path.c_str(), 1);

  auto builtin = prepare_policy_command(json::object{{"policyId", "nuvra.process.list"}});
  ASSERT_TRUE(builtin) << builtin.error();
  EXPECT_EQ(builtin->args, (std::vector<std::string>{"nuvra-system-process-list"}));
  EXPECT_EQ(builtin->cwd, fs::current_path());
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
