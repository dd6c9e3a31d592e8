#include "domain/workflow_capabilities/command_policy_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "domain/workflow_capabilities/capability_test_fixture.h"
#include "storage_plane/state_layout.h"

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

namespace nuvra::domain::workflow_capabilities {
namespace {

class CommandRouteTest : public testing::CapabilityFixture {
 protected:
  void SetUp() override {
    CapabilityFixture::SetUp();
    repo_ = fs::temp_directory_path() /
            ("command-route-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(repo_);
    fs::create_directories(repo_);
  }
  void TearDown() override {
    fs::remove_all(repo_);
    CapabilityFixture::TearDown();
  }
  std::expected<CapabilityRouteOutcome, CapabilityStepError> run(
      json::value input, bool requires_approval = false,
      std::optional<std::string> target = "local.computer.command.bounded_dev",
      std::string capability = "computer.command.run_controlled") {
    node_ = testing::capability_node("cmd", capability);
    node_.target_id = target;
    input_ = std::move(input);
    run_id_ = running_capability_run(capability);
    CapabilityCallContext ctx{node_,   run_,   approvals_, capability, "computer",
                              run_id_, input_, db_,        {}};
    return run_computer_command_capability(ctx, requires_approval);
  }
  json::value input(std::string policy) {
    return json::object{{"policyId", policy}, {"cwd", repo_.string()}};
  }
  fs::path repo_;
  workflow::WorkflowNode node_;
  json::value input_;
  std::string run_id_;
};

TEST_F(CommandRouteTest, RefusesBeforeAnythingRuns) {
  struct Case {
    json::value input;
    bool approval;
    std::optional<std::string> target;
    std::string code;
  };
  const std::vector<Case> cases{
      {json::object{{"cwd", repo_.string()}}, false, "local.computer.command.bounded_dev",
       "command_system_policy_required"},
      {input("nuvra.git.status"), false, std::nullopt, "command_system_target_required"},
      {input("nuvra.git.push"), false, "local.computer.command.bounded_dev",
       "command_system_policy_out_of_scope"},
      {input("nuvra.package.install_all"), false, "local.computer.command.bounded_dev",
       "command_system_approval_required"},  // a policy that writes
      {input("nuvra.git.status"), true, "local.computer.command.bounded_dev",
       "command_system_approval_required"},  // the dispatcher's own rule
      {json::object{{"policyId", "nuvra.git.status"}}, false, "local.computer.command.bounded_dev",
       "command_system_policy_invalid"},
  };
  for (const auto& c : cases) {
    auto out = run(c.input, c.approval, c.target);
    ASSERT_FALSE(out) << json::serialize(c.input);
    EXPECT_EQ(out.error().code, c.code) << json::serialize(c.input);
  }
}

TEST_F(CommandRouteTest, RunsThePolicyAndKeepsItsOutputAsPrivateEvidence) {
  ASSERT_EQ(std::system(("git init -q " + repo_.string()).c_str()), 0);
  std::ofstream(repo_ / "untracked-secret-name.txt") << "x";
  auto out = run(input("nuvra.git.status"));
  ASSERT_TRUE(out) << out.error().code << ": " << out.error().message;
  EXPECT_EQ(out->resolved_capability_id, "nuvra.workflow.computer.command_system");
  const auto& o = out->output.as_object();
  EXPECT_EQ(o.at("policyId"), "nuvra.git.status");
  EXPECT_EQ(o.at("riskTier"), "low");
  EXPECT_EQ(o.at("verification").at("verified"), true);
  EXPECT_EQ(o.at("receipt").at("policy").at("sensitivity"), "command_output");
  EXPECT_EQ(o.at("redaction").at("detailsStoredAsPrivateEvidence"), true);
  const std::string text = json::serialize(out->output);
  EXPECT_EQ(text.find("untracked-secret-name"), std::string::npos);
  EXPECT_EQ(text.find(repo_.string()), std::string::npos);
  // The evidence file holds what the output leaves out.
  const std::string ref(o.at("evidenceRefs").at(0).as_string());
  const std::string prefix = "workflow-evidence://";
  ASSERT_TRUE(ref.starts_with(prefix));
  const auto file = storage_plane::workflows_state_dir() / "evidence" / ref.substr(prefix.size());
  std::ifstream in(file);
  std::stringstream body;
  body << in.rdbuf();
  EXPECT_NE(body.str().find("untracked-secret-name"), std::string::npos);
}

TEST_F(CommandRouteTest, AFailedCommandIsTheNodesFailure) {
  // Not a repository: git exits non-zero.
  auto out = run(input("nuvra.git.status"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, "command_system_execute_command_exit_nonzero");
  // A built-in operation this program does not carry fails instead of starting anything.
  auto builtin = run(json::object{{"policyId", "nuvra.system.disk.inspect"}}, false,
                     "local.computer.system.inspect", "computer.system.inspect");
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error().code, "command_system_execute_failed");
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
