/*
 * Checks two layers: turning a named policy and its JSON parameters into a prepared command, and
 * the workflow route that authorizes and runs such a command. The first tests call
 * prepare_policy_command and the catalogue lookups directly and compare exact error codes,
 * argument vectors and directories. The later ones send a workflow node through
 * run_computer_command_capability with a scripted runner, whose authorization uses the real
 * preparation but whose run only returns a canned answer. Neither layer starts a program here, so
 * the tests need just temporary folders, empty marker files and, in one test, a changed PATH.
 */
#include "domain/workflow_capabilities/command_policy_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "domain/workflow_capabilities/capability_test_fixture.h"

namespace nuvra::domain::workflow_capabilities {
namespace {
namespace json = boost::json;
namespace fs = std::filesystem;

// Gives each test its own workspace folder, because preparation looks at the real file system: the
// cwd, manifests, lock files and installed tools decide the outcome.
class PolicyCommandTest : public ::testing::Test {
 protected:
  // Process id and test name together keep the folder apart from those of other tests and of test
  // processes running at the same time.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("policy-cmd-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder can be left over from an aborted run whose process id has since come round again;
    // stale manifests in it would change which error comes first.
    fs::remove_all(dir_);
    // Also creates the parent folder dir_, and makes "tests" ready for write(), which cannot
    // create folders.
    fs::create_directories(dir_ / "tests");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Replaces the whole file if it exists. The parent folder must already be there, since opening
  // an ofstream does not create it and the failure would go unnoticed here.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
  }
  // The smallest request that gets past the id and cwd checks; tests add policy parameters to the
  // returned object.
  json::object request(std::string policy) {
    return json::object{{"policyId", policy}, {"cwd", dir_.string()}};
  }
  fs::path dir_;
};

// Pins which refusal wins when several could apply. The id is checked first, then the active
// session, then the cwd, and the policy's own parameters last. The one file written here serves
// both as a cwd that is not a directory and as an existing archive.
TEST_F(PolicyCommandTest, RefusalsComeInOrderWithTheirCodes) {
  write("file.txt", "x");
  struct Case {
    json::value request;
    std::string error;
  };
  // Neighbouring rows differ by one detail to show the order. Port 70000 is above the highest
  // port, 65535, yet without a cwd the answer is command_cwd_required; with the cwd added it
  // becomes port_invalid. The padded id " nuvra.rm.rf " is reported trimmed, and a blank id or a
  // request that is an array counts as no policy at all. The session row names a sessionId and a
  // valid cwd and is still refused. The Homebrew row expects the platform refusal, so it holds
  // only where that policy is unsupported.
  const std::vector<Case> cases{
      {json::object{}, "command_policy_required"},
      {json::object{{"policyId", "   "}}, "command_policy_required"},
      {json::array{}, "command_policy_required"},
      {json::object{{"policyId", " nuvra.rm.rf "}}, "command_policy_denied:nuvra.rm.rf"},
      {json::object{
           {"policyId", "macos.process.find_target"}, {"cwd", dir_.string()}, {"sessionId", "s"}},
       "active_session_required"},
      {json::object{{"policyId", "nuvra.git.status"}}, "command_cwd_required"},
      {json::object{{"policyId", "nuvra.git.status"}, {"cwd", (dir_ / "absent").string()}},
       "command_cwd_missing"},
      {json::object{{"policyId", "nuvra.git.status"}, {"cwd", (dir_ / "file.txt").string()}},
       "command_cwd_not_directory"},
      {request("nuvra.git.switch"), "git_ref_required"},
      {json::object{{"policyId", "nuvra.git.switch"}, {"cwd", dir_.string()}, {"branch", "a..b"}},
       "git_ref_invalid"},
      {json::object{{"policyId", "nuvra.git.push"}, {"cwd", dir_.string()}, {"remote", "up"}},
       "git_ref_required"},
      {json::object{{"policyId", "nuvra.archive.extract"},
                    {"cwd", dir_.string()},
                    {"archivePath", "file.txt"},
                    {"destination", "../elsewhere"}},
       "archive_destination_outside_workspace"},
      {json::object{{"policyId", "nuvra.process.find"}, {"cwd", dir_.string()}},
       "process_query_required"},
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
      {json::object{{"policyId", "nuvra.port.inspect"}, {"port", 70000}}, "command_cwd_required"},
      {json::object{{"policyId", "nuvra.port.inspect"}, {"cwd", dir_.string()}, {"port", 70000}},
       "port_invalid"},
      {json::object{{"policyId", "nuvra.process.kill"}, {"cwd", dir_.string()}, {"pid", 1}},
       "process_pid_invalid"},
  };
  for (const auto& c : cases) {
    auto prepared = prepare_policy_command(c.request);
    // Stops before error() is read, which is undefined on an expected that holds a value; the
    // serialized request shows which row failed.
    ASSERT_FALSE(prepared) << json::serialize(c.request);
    EXPECT_EQ(prepared.error(), c.error) << json::serialize(c.request);
  }
}

// Ties catalogue rows to their action numbers. Since tier, verification method and internal-action
// set are looked up by that number, moving a row without moving those tables would show up here.
TEST(CommandPolicyCatalogue, LooksUpExactBytesAndDerivesTiersByAction) {
  const auto* status = find_command_policy("nuvra.git.status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->action, 8);
  // The lookup itself neither trims nor folds case nor accepts a prefix such as "nuvra.git", so a
  // caller with padded input has to trim it first.
  for (std::string_view unknown :
       {"nuvra.git.status ", " nuvra.git.status", "NUVRA.GIT.STATUS", "nuvra.git", ""})
    EXPECT_EQ(find_command_policy(unknown), nullptr) << unknown;

  const auto* target = find_command_policy("macos.process.find_target");
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->program, "/usr/bin/pgrep");
  EXPECT_TRUE(target->requires_active_session);
  EXPECT_EQ(target->timeout_ms, 3000u);
  EXPECT_EQ(target->max_output_bytes, 8192u);
  EXPECT_EQ(find_command_policy("nuvra.git.branch.current")->max_output_bytes, 8000u);

  // Every action has one row, programs are fixed, and only one row holds a session.
  for (std::string_view id : {"nuvra.project.setup.plan", "nuvra.skill.marketplace.install",
                              "nuvra.system.environment.diagnostics", "nuvra.dev_server.stop",
                              "nuvra.system.cleanup.verify"}) {
    const auto* p = find_command_policy(id);
    ASSERT_NE(p, nullptr) << id;
    EXPECT_EQ(p->program, "/usr/bin/env") << id;
    EXPECT_FALSE(p->requires_active_session) << id;
  }
  // The highest action of the catalogue; a row inserted or dropped before it shifts this number.
  EXPECT_EQ(find_command_policy("nuvra.system.cleanup.verify")->action, 65);

  struct ProfileCase {
    std::string_view id;
    CommandAction action;
    std::string_view profile;
  };
  // The id decides before the action does. Action 41 is an internal one, yet nuvra.process.list
  // gets "nuvra-vm-v1" and not "internal-command-v1". With an unknown id only the action is left:
  // 56 gives the internal profile, 58 the local process one and 48 the workspace one.
  for (const auto& c : std::vector<ProfileCase>{
           {"nuvra.dev_server.start", 48, "workspace-default-deny-v1"},
           {"nuvra.process.list", 41, "nuvra-vm-v1"},
           {"nuvra.git.status", 8, "nuvra-vm-v1"},
           {"nuvra.system.disk.inspect", 59, "internal-command-v1"},
           {"unknown.policy.id", 56, "internal-command-v1"},
           {"unknown.policy.id", 58, "policy-bound-local-process-v1"},
           {"nuvra.skill.marketplace.status", 16, "policy-bound-local-process-v1"},
           {"unknown.policy.id", 48, "workspace-default-deny-v1"},
       })
    EXPECT_EQ(command_sandbox_profile(c.id, c.action), c.profile) << c.id;

  struct TierCase {
    CommandAction action;
    std::string_view tier;
    std::string_view method;
  };
  // Tier and method vary independently, so both are checked per action: 37 and 40 share
  // git_exit_status but are local_mutation and network_mutation, while 1 and 47 share
  // structured_internal_result with different tiers.
  for (const auto& c : std::vector<TierCase>{{0, "gui_helper", "exit_status"},
                                             {1, "readonly", "structured_internal_result"},
                                             {12, "readonly", "exit_status_readonly"},
                                             {13, "network_mutation", "git_metadata"},
                                             {17, "network_mutation", "skill_marketplace"},
                                             {21, "bounded_dev", "package_manager_exit"},
                                             {37, "local_mutation", "git_exit_status"},
                                             {40, "network_mutation", "git_exit_status"},
                                             {47, "local_mutation", "structured_internal_result"},
                                             {53, "readonly", "exit_status_readonly"},
                                             {55, "bounded_dev", "script_exit_status"},
                                             {58, "system_mutation", "homebrew_listing"},
                                             {64, "system_mutation", "cleanup_candidate_digest"},
                                             {65, "readonly", "cleanup_plan_digest"}}) {
    // CommandAction is an 8-bit unsigned type, which a stream would print as a character; the cast
    // makes the failure message show the number.
    EXPECT_EQ(command_risk_tier(c.action), c.tier) << int(c.action);
    EXPECT_EQ(command_verification_method(c.action), c.method) << int(c.action);
  }
  // Both sides of the set are sampled close to its edges, for example 50 inside and 51 outside, or
  // 57 and 59 inside with 58 outside.
  for (CommandAction a : {0, 2, 40, 51, 55, 58}) EXPECT_FALSE(is_internal_command_action(a));
  for (CommandAction a : {1, 41, 47, 50, 56, 57, 59, 65})
    EXPECT_TRUE(is_internal_command_action(a));
}

// Follows successful preparation from a plain git command to package scripts and internal
// policies. The project part builds its folder up step by step, so the order of the writes
// matters: each refusal is expected before the file that lifts it exists.
TEST_F(PolicyCommandTest, BuildsTheFixedVectorsInTheCheckedDirectory) {
  auto status = prepare_policy_command(request("nuvra.git.status"));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->program, "git");
  EXPECT_EQ(status->args, (std::vector<std::string>{"status", "--short", "--branch"}));
  EXPECT_EQ(status->display, "git status --short --branch");
  // The prepared cwd is the resolved path. Comparing with dir_ itself would fail where the
  // temporary folder is reached through a symbolic link.
  EXPECT_EQ(status->cwd, fs::canonical(dir_));

  auto commit = request("nuvra.git.commit");
  commit["message"] = "fix: a; rm -rf /";  // one argument, never a shell line
  auto prepared = prepare_policy_command(commit);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->args, (std::vector<std::string>{"commit", "-m", "fix: a; rm -rf /"}));
  EXPECT_TRUE(prepared->requires_confirmation);

  // The script is called "vitest" and there is no "test" entry, so nuvra.project.test has to pick
  // a script by what the manifest offers. No "lint" entry is given either, which the lint request
  // below relies on.
  write("package.json", R"({"scripts":{"vitest":"vitest run","build":"next build"}})");
  // The empty lock file is what points to pnpm at this stage, as package.json names no package
  // manager.
  write("pnpm-lock.yaml", "");
  write("tests/a.test.ts", "");
  // The script's tool must be installed before the script may run.
  auto no_tool = prepare_policy_command(request("nuvra.project.test"));
  ASSERT_FALSE(no_tool);
  EXPECT_EQ(no_tool.error(), "dependencies_missing");
  fs::create_directories(dir_ / "node_modules/.bin");
  // An empty file without execute permission is enough: preparation looks for the tool but does
  // not run it.
  write("node_modules/.bin/vitest", "");
  // The package manager is looked up on PATH: a stand-in of it in the test's own folder.
  fs::create_directories(dir_ / "bin");
  write("bin/pnpm", "#!/bin/true\n");
  // A file written through ofstream normally has no execute permission, so it is granted before
  // the file has to pass as a program on PATH.
  fs::permissions(dir_ / "bin/pnpm", fs::perms::owner_all);
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the variable; an unset PATH is saved as empty text.
  const std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", ((dir_ / "bin").string() + ":" + old_path).c_str(), 1);
  auto test = prepare_policy_command(request("nuvra.project.test"));
  ASSERT_TRUE(test) << test.error();
  EXPECT_EQ(test->display, "pnpm run vitest");
  auto file = request("nuvra.project.test_file");
  file["testFile"] = "tests/a.test.ts";
  auto with_file = prepare_policy_command(file);
  ASSERT_TRUE(with_file) << with_file.error();
  // The parameter lands behind "--", after the chosen script name, so it becomes an argument of
  // the script and cannot replace the script itself.
  EXPECT_EQ(with_file->display, "pnpm run vitest -- tests/a.test.ts");
  auto lint = prepare_policy_command(request("nuvra.project.lint"));
  ASSERT_FALSE(lint);
  // The tool folder exists by now, so the missing script is the reason left, not
  // dependencies_missing.
  EXPECT_EQ(lint.error(), "script_missing_in_manifest");
  // The build script starts "next", a different tool from vitest, so it needs its own entry in the
  // tool folder.
  write("node_modules/.bin/next", "");
  auto build = request("nuvra.project.build");
  // The build mode is a choice from a fixed list, not text passed through: "turbo" is refused,
  // while "next_webpack" is translated into the flag --webpack.
  build["buildMode"] = "turbo";
  EXPECT_EQ(prepare_policy_command(build).error(), "project_build_mode_not_allowed");
  build["buildMode"] = "next_webpack";
  auto webpack = prepare_policy_command(build);
  ASSERT_TRUE(webpack) << webpack.error();
  EXPECT_EQ(webpack->display, "pnpm run build -- --webpack");
  // The environment belongs to the whole process, so the saved value is put back before the checks
  // that do not need pnpm.
  setenv("PATH", old_path.c_str(), 1);

  // Internal policies start no program; one that runs in the VM is bound to its "cwd", the
  // others take the program's current directory.
  auto builtin = prepare_policy_command(request("nuvra.process.list"));
  ASSERT_TRUE(builtin) << builtin.error();
  EXPECT_TRUE(builtin->args.empty());
  EXPECT_EQ(builtin->cwd, fs::canonical(dir_));
  // Numbers read from outside arrive unsigned; they are as good as signed ones.
  auto kill = request("nuvra.process.kill");
  kill["pid"] = std::uint64_t{4242};
  EXPECT_TRUE(prepare_policy_command(kill));
  auto port = request("nuvra.port.inspect");
  port["port"] = std::uint64_t{8080};
  EXPECT_TRUE(prepare_policy_command(port));
  // No cwd is given, which for nuvra.git.status would be command_cwd_required. This policy does
  // not run in the VM, so the request is accepted and takes the current directory.
  auto host = prepare_policy_command(json::object{{"policyId", "nuvra.system.disk.inspect"}});
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(host->cwd, fs::current_path());
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities

namespace nuvra::domain::workflow_capabilities {
namespace {

// A runner whose authorization prepares the command (a policy that writes asks for approval)
// and whose run answers what the test put in.
class ScriptedRunner final : public ControlledCommandRunner {
 public:
  // Prepares the command only to learn whether it is allowed and needs confirmation, then drops it
  // and returns the request with requires_approval set. A refusal by preparation becomes the error
  // text that the route passes on.
  Result<workflow::ControlledCommandRequest> authorize_controlled_command(
      workflow::ControlledCommandRequest request) const override {
    // Works on a copy, so the request handed back keeps its input unchanged. Input that is not an
    // object counts as empty, which leaves the refusal to preparation.
    json::object input = request.input.is_object() ? request.input.get_object() : json::object{};
    // The policy travels in its own request field; writing it over any policyId in the input makes
    // sure the policy being authorized is the one prepared.
    input["policyId"] = request.policy_id;
    auto prepared = prepare_policy_command(input);
    if (!prepared) return fail("Nuvra command policy denied execution: {}.", prepared.error());
    request.requires_approval = prepared->requires_confirmation;
    return request;
  }
  // Records the request before answering, so a test can check both what reached the runner and
  // that nothing did.
  std::expected<std::optional<NuvraCommandResult>, std::string> run_nuvra_command(
      const workflow::ControlledCommandRequest& request) const override {
    ran.push_back(request);
    return answer;
  }
  // Left untouched it holds a value that is an empty optional, meaning a run that completed
  // without a command result, not an error.
  std::expected<std::optional<NuvraCommandResult>, std::string> answer;
  // Mutable because run_nuvra_command is const in the interface but has to record its calls.
  mutable std::vector<workflow::ControlledCommandRequest> ran;
};

// Puts the route on top of the shared capability fixture, with a temporary folder as the command's
// cwd and the scripted runner in place of a real one.
class CommandRouteTest : public testing::CapabilityFixture {
 protected:
  // The base fixture is set up first and torn down last, so the folder handling always runs while
  // the base state exists.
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
  // Sends one node through the route. The defaults describe a request that the route accepts,
  // given a suitable input, so a test changes only the part it is about. Node, input and run id
  // are stored in members and replaced on each call, whereas the runner's record keeps growing.
  std::expected<CapabilityRouteOutcome, CapabilityStepError> run(
      json::value input, bool requires_approval = false,
      std::optional<std::string> target = "local.computer.command.bounded_dev",
      std::string capability = "computer.command.run_controlled") {
    node_ = testing::capability_node("cmd", capability);
    // Passing nullopt leaves the node without a target, which is the
    // command_system_target_required case.
    node_.target_id = target;
    input_ = std::move(input);
    run_id_ = running_capability_run(capability);
    CapabilityCallContext ctx{node_,   run_,   approvals_, capability, "computer",
                              run_id_, input_, db_,        {}};
    return run_computer_command_capability(ctx, requires_approval, runner_);
  }
  json::value input(std::string policy) {
    return json::object{{"policyId", policy}, {"cwd", repo_.string()}};
  }
  fs::path repo_;
  workflow::WorkflowNode node_;
  json::value input_;
  std::string run_id_;
  ScriptedRunner runner_;
};

// Covers the refusals that must come before the runner is called: missing policy or target, a
// policy outside the target's scope, missing approval and a failed preparation.
TEST_F(CommandRouteTest, RefusesBeforeAnythingRuns) {
  // The install_all row has to get through preparation, since only a prepared command tells
  // whether confirmation is needed; the folder therefore gets a minimal manifest.
  std::ofstream(repo_ / "package.json") << "{}";
  struct Case {
    json::value input;
    bool approval;
    std::optional<std::string> target;
    std::string code;
  };
  // Approval can be demanded from two sides. nuvra.package.install_all needs it by its own policy
  // although the flag is false, and the read-only nuvra.git.status needs it once the dispatcher's
  // flag is true.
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
  // Repeats the last row to check the message: the route's code is general, and the cause from
  // preparation survives only in this text.
  auto denied = run(json::object{{"policyId", "nuvra.git.status"}});
  EXPECT_EQ(denied.error().message, "Nuvra command policy denied execution: command_cwd_required.");
  // The runner is shared by all the calls above, so one check at the end covers every refusal.
  EXPECT_TRUE(runner_.ran.empty());
}

// A successful run is turned into the node's output: policy, status, duration, verification and
// evidence references are carried over, and the redaction entry states that stdout is not
// included. The request the runner received is checked as well.
TEST_F(CommandRouteTest, TheOutputNamesTheRunButHoldsNoneOfItsOutput) {
  NuvraCommandResult result;
  result.policy_id = "nuvra.git.status";
  result.risk_tier = "readonly";
  result.verification = {"exit_status_readonly", true,
                         "Command exit status satisfied the policy verification."};
  result.duration_ms = 84;
  result.summary = "Nuvra command completed under policy.";
  result.receipt = json::object{{"action", "command_run"}};
  result.evidence_refs = json::array{json::object{{"evidenceId", "evidence-1"}}};
  runner_.answer = std::optional<NuvraCommandResult>(result);
  auto out = run(input("nuvra.git.status"));
  ASSERT_TRUE(out) << out.error().code << ": " << out.error().message;
  // The result above leaves resolved_capability_id unset, so this id is supplied by the route.
  EXPECT_EQ(out->resolved_capability_id, "nuvra.workflow.computer.command_system");
  const auto& o = out->output.as_object();
  EXPECT_EQ(o.at("policyId"), "nuvra.git.status");
  // The result has no status field of its own; "succeeded" stands for failed being false.
  EXPECT_EQ(o.at("status"), "succeeded");
  EXPECT_EQ(o.at("durationMs"), 84);
  EXPECT_EQ(o.at("verification").at("method"), "exit_status_readonly");
  EXPECT_EQ(o.at("evidenceRefs"), result.evidence_refs);
  EXPECT_EQ(o.at("redaction").at("stdoutIncluded"), false);
  ASSERT_EQ(runner_.ran.size(), 1u);
  const auto& request = runner_.ran[0];
  // Built from the run id and the node id "cmd", which links the command to one node of one run.
  EXPECT_EQ(request.request_id, "workflow-" + run_.id + "-cmd-command");
  // The runner is asked for computer.command.run although the node's own capability is
  // computer.command.run_controlled; the route makes that change.
  EXPECT_EQ(request.capability_id, "computer.command.run");
  EXPECT_EQ(request.policy_id, "nuvra.git.status");
}

// Separates three ways to fail: the runner returns an error, it returns no result, or it returns a
// result marked as failed. In each case the route must give an error and no output.
TEST_F(CommandRouteTest, ARunnerFailureOrAFailedRunIsTheNodesFailure) {
  struct Case {
    std::expected<std::optional<NuvraCommandResult>, std::string> answer;
    std::string code;
    std::string message;
  };
  NuvraCommandResult failed;
  failed.failed = true;
  failed.summary = "Nuvra command finished with a recoverable failure.";
  failed.error_code = "command_failed";
  failed.error_message = "Nuvra command policy nuvra.git.status finished with status failed.";
  // A failed result with neither code nor message, to exercise the fallbacks: the route supplies
  // computer_gui_execution_failed as the code and uses the summary as the message.
  NuvraCommandResult unexplained;
  unexplained.failed = true;
  unexplained.summary = "Nuvra command finished with a recoverable failure.";
  // A failed result's own code is appended to "command_system_execute_", so command_failed becomes
  // command_system_execute_command_failed. An error from the runner has no code, so its text
  // becomes the message under the fixed command_system_execute_failed.
  const std::vector<Case> cases{
      {std::unexpected(std::string("workspace_sandbox_unavailable")),
       "command_system_execute_failed", "workspace_sandbox_unavailable"},
      {std::optional<NuvraCommandResult>(), "command_system_result_missing",
       "Nuvra command runner completed without a command result."},
      {std::optional<NuvraCommandResult>(failed), "command_system_execute_command_failed",
       "Nuvra command policy nuvra.git.status finished with status failed."},
      {std::optional<NuvraCommandResult>(unexplained),
       "command_system_execute_computer_gui_execution_failed",
       "Nuvra command finished with a recoverable failure."},
  };
  for (const auto& c : cases) {
    // Authorization succeeds for this input every time, so the scripted answer is the only thing
    // that differs between rows.
    runner_.answer = c.answer;
    auto out = run(input("nuvra.git.status"));
    ASSERT_FALSE(out) << c.code;
    EXPECT_EQ(out.error().code, c.code);
    EXPECT_EQ(out.error().message, c.message);
  }
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
