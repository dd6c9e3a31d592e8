#include "domain/command_runs/project_checks.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/json.hpp>

#include "domain/command_runs/dev_servers.h"
#include "domain/computer_use/package_commands.h"

#include "testing/test_environment.h"
#include "utils/json_writer.h"

namespace nuvra::domain::command_runs {
namespace {
namespace bj = boost::json;
namespace fs = std::filesystem;

class ProjectChecksTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    home_ = temp_path() / "home";
    project_ = home_ / "code" / "app";
    fs::create_directories(project_);
    env_.set("HOME", home_.string());
  }
  void write(const std::string& name, const std::string& text = "") {
    std::ofstream(project_ / name) << text;
  }
  std::vector<std::string> policies(const bj::object& plan) {
    std::vector<std::string> out;
    for (const auto& a : plan.at("recommendedActions").as_array())
      out.emplace_back(a.at("policyId").is_null() ? std::string(a.at("kind").as_string())
                                                  : std::string(a.at("policyId").as_string()));
    return out;
  }
  fs::path home_, project_;
};

TEST_F(ProjectChecksTest, PlansFromTheManifestsPresent) {
  auto empty = plan_project_setup(project_);
  EXPECT_EQ(empty.at("project").at("ecosystem"), "unknown");
  EXPECT_EQ(empty.at("project").at("packageManager"), "unresolved");
  EXPECT_EQ(empty.at("project").at("cwdLabel"), "~/code/app");
  EXPECT_EQ(policies(empty), std::vector<std::string>{"discovery_required"});

  write("pyproject.toml");
  auto py = plan_project_setup(project_);
  EXPECT_EQ(py.at("project").at("ecosystem"), "python");
  EXPECT_EQ(policies(py), std::vector<std::string>{"discovery_required"});
  EXPECT_NE(json::write(py).find("pyproject.toml does not identify"), std::string::npos);

  write("package.json", R"({"scripts":{"build":"b","typecheck":"t"},"dependencies":{"a":"1"},
                           "devDependencies":{"b":"1","c":"2"}})");
  write("uv.lock");
  write("pnpm-lock.yaml");
  write("yarn.lock");
  write("package-lock.json");
  auto mixed = plan_project_setup(project_);
  EXPECT_EQ(mixed.at("project").at("ecosystem"), "mixed");
  EXPECT_EQ(mixed.at("project").at("packageManager"), "pnpm");
  EXPECT_EQ(mixed.at("project").at("dependencyCount"), 3);
  EXPECT_EQ(json::write(mixed.at("project").at("lockfiles")),
            R"(["pnpm-lock.yaml","yarn.lock","package-lock.json","uv.lock"])");
  EXPECT_EQ(policies(mixed),
            (std::vector<std::string>{"nuvra.package.install_all", "nuvra.project.typecheck",
                                      "nuvra.project.build", "nuvra.python.uv.sync"}));
  EXPECT_EQ(mixed.at("recommendedActions").at(0).at("label"),
            "Install project dependencies with pnpm");

  fs::create_directory(project_ / "node_modules");
  write("package.json", R"({"scripts":{"lint":"x"}})");
  fs::remove(project_ / "uv.lock");
  fs::remove(project_ / "pyproject.toml");
  EXPECT_EQ(policies(plan_project_setup(project_)), std::vector<std::string>{"none"});

  write("package.json", "42");
  auto number = plan_project_setup(project_);
  EXPECT_EQ(number.at("project").at("ecosystem"), "node");
  EXPECT_EQ(number.at("project").at("hasPackageJson"), true);
  write("package.json", "{not json");
  EXPECT_EQ(plan_project_setup(project_).at("project").at("hasPackageJson"), false);
}

TEST_F(ProjectChecksTest, SeventeenScriptsKeepTheSixteenSmallest) {
  bj::object scripts;
  for (char c = 'a'; c < 'a' + 16; ++c) scripts[std::string(1, c)] = "x";
  scripts["test"] = "x";  // sorts after the sixteenth name
  write("package.json", json::write(bj::object{{"scripts", scripts}}));
  fs::create_directory(project_ / "node_modules");
  auto plan = plan_project_setup(project_);
  EXPECT_EQ(plan.at("project").at("scripts").as_array().size(), 16u);
  EXPECT_EQ(policies(plan), std::vector<std::string>{"none"});
}

TEST_F(ProjectChecksTest, WorkingFolderLabelsNeverShowTheFullPath) {
  EXPECT_EQ(project_cwd_label(temp_path() / "elsewhere" / "tool"), "project:tool");
  EXPECT_EQ(project_cwd_label("/"), "project:selected");
}

TEST_F(ProjectChecksTest, ToolChecksLookOnlyForKnownToolsOnThePath) {
  const fs::path bin = temp_path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "git") << "#!/bin/sh\necho 'git version 9.9.9'\n";
  std::ofstream(bin / "npm") << "#!/bin/sh\n[ \"$1\" = -v ] && echo 10.1.0\nexit 0\n";
  fs::permissions(bin / "git", fs::perms::owner_all);
  fs::permissions(bin / "npm", fs::perms::owner_all);
  env_.set("PATH", bin.string());

  auto doc = check_developer_tools(
      bj::object{{"toolNames", bj::array{"git", "  npm ", "", 7, "Git", "fortran"}}}, "windows");
  const auto& tools = doc.at("tools").as_array();
  ASSERT_EQ(tools.size(), 2u) << json::write(doc);
  EXPECT_EQ(tools[0].at("version"), "git version 9.9.9");
  EXPECT_EQ(tools[0].at("installed"), true);
  EXPECT_EQ(tools[1].at("name"), "npm");
  EXPECT_EQ(tools[1].at("version"), "10.1.0");  // "--version" said nothing, "-v" did

  auto defaults = check_developer_tools(bj::object{{"toolNames", "git"}}, "windows");
  EXPECT_EQ(defaults.at("tools").as_array().size(), 17u);
  const auto& winget = defaults.at("tools").at(15);
  EXPECT_EQ(winget.at("name"), "winget");
  EXPECT_EQ(winget.at("installed"), false);
  EXPECT_TRUE(winget.at("pathLabel").is_null());
  EXPECT_TRUE(winget.at("version").is_null());

  // Found twice along the path: the label holds both matches as where.exe printed them.
  const fs::path more = temp_path() / "more";
  fs::create_directories(more);
  std::ofstream(more / "git") << "#!/bin/sh\necho 'git version 1.0'\n";
  fs::permissions(more / "git", fs::perms::owner_all);
  env_.set("PATH", bin.string() + ":" + more.string());
  auto twice = check_developer_tools(bj::object{{"toolNames", bj::array{"git"}}}, "windows");
  EXPECT_EQ(twice.at("tools").at(0).at("pathLabel"),
            bj::value((bin / "git").string() + "\r\n" + (more / "git").string()));
  EXPECT_EQ(twice.at("tools").at(0).at("version"), "git version 9.9.9");

  auto plan =
      plan_software_install(bj::object{{"toolName", 5}, {"softwareName", "npm"}}, "windows");
  EXPECT_EQ(plan.at("requested"), "git");
  EXPECT_EQ(plan.at("recommendedAction").at("kind"), "none");
  auto unknown = plan_software_install(bj::object{{"toolName", "fortran"}}, "windows");
  EXPECT_EQ(unknown.at("requested"), "fortran");
  EXPECT_EQ(unknown.at("tool").at("name"), "unknown");
  EXPECT_EQ(unknown.at("recommendedAction").at("policyId"), "manual:winget-install");

  // The advice for a missing tool is the one install route of the tool resolution, per platform.
  const struct {
    std::string_view platform, kind, reason;
  } routes[] = {
      {"linux", "linux_package_manager_plan",
       "Nuvra can identify apt/dnf/pacman options, but Linux package installation is plan-only "
       "until a platform-specific approved policy is added."},
      {"macos", "homebrew_candidate",
       "Nuvra can run a fixed Homebrew install command only after approval."},
      {"plan9", "manual_install",
       "This platform is not yet supported by Nuvra Command/System install policies."},
  };
  for (const auto& r : routes) {
    auto advice = plan_software_install(bj::object{{"toolName", "fortran"}}, r.platform);
    EXPECT_EQ(advice.at("recommendedAction").at("kind"), bj::value(r.kind)) << r.platform;
    EXPECT_EQ(advice.at("recommendedAction").at("reason"), bj::value(r.reason)) << r.platform;
  }
}

TEST_F(ProjectChecksTest, EnvironmentDiagnosticsCarryNoValues) {
  env_.set("PATH", "/a::/b");
  env_.unset("SHELL");
  env_.set("COMSPEC", "C:\\Windows\\System32\\cmd.exe");
  env_.set("CI", "");
  env_.set("SECRET_TOKEN", "do-not-show");
  auto doc = inspect_environment(project_, "windows");
  EXPECT_EQ(doc.at("pathEntryCount"), 3);
  EXPECT_EQ(doc.at("shellName"), "cmd.exe");
  EXPECT_EQ(doc.at("flags").at("ci"), true);
  EXPECT_EQ(doc.at("cwdLabel"), "~/code/app");
  const std::string text = json::write(doc);
  EXPECT_EQ(text.find("do-not-show"), std::string::npos);
  EXPECT_EQ(text.find(home_.string()), std::string::npos);
  env_.unset("COMSPEC");
  env_.unset("PATH");
  auto bare = inspect_environment(project_, "windows");
  EXPECT_TRUE(bare.at("shellName").is_null());
  EXPECT_EQ(bare.at("pathEntryCount"), 0);
}

}  // namespace
}  // namespace nuvra::domain::command_runs

namespace nuvra::domain::command_runs {
namespace {

TEST_F(ProjectChecksTest, DevServersAreNeverStartedOutsideTheSandbox) {
  using V = std::vector<std::string>;
  EXPECT_EQ(computer_use::run_script_command("pnpm", "dev", std::nullopt),
            (V{"pnpm", "run", "dev"}));
  EXPECT_EQ(computer_use::run_script_command("pnpm", "dev", "web"),
            (V{"pnpm", "--filter", "web", "run", "dev"}));
  EXPECT_EQ(computer_use::run_script_command("yarn", "dev", "web"),
            (V{"yarn", "workspace", "web", "run", "dev"}));
  EXPECT_EQ(computer_use::run_script_command("bun", "dev", "web"),
            (V{"bun", "run", "--filter", "web", "dev"}));
  EXPECT_EQ(computer_use::run_script_command("npm", "a; rm -rf /", "w"),
            (V{"npm", "--workspace", "w", "run", "a; rm -rf /"}));

  EXPECT_EQ(start_dev_server(bj::object{{"serverId", 42}}, project_), "server_id_required");
  EXPECT_EQ(start_dev_server(bj::object{{"serverId", "web"}, {"script", " "}}, project_),
            "script_name_required");
  EXPECT_EQ(start_dev_server(bj::object{{"serverId", "web"}, {"script", "dev"}}, project_),
            "workspace_sandbox_unavailable");
  EXPECT_EQ(
      start_dev_server(bj::object{{"serverId", "web"}, {"script", "dev"}}, project_ / "absent"),
      "workspace_sandbox_prepare_failed");
  auto status = read_dev_server_status(bj::object{{"serverId", " web "}}, project_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->at("status"), "not_found");
  EXPECT_EQ(status->at("serverId"), "web");
  EXPECT_EQ(status->at("running"), false);
  EXPECT_EQ(read_dev_server_status(bj::object{}, project_).error(), "server_id_required");
  EXPECT_EQ(stop_dev_server(bj::object{{"serverId", "web"}}, project_), "dev_server_not_found");
}

}  // namespace
}  // namespace nuvra::domain::command_runs
