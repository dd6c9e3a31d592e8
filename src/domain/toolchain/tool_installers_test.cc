// Installing Git on Windows through the winget and choco stand-ins, the refused OS, the Node.js
// script's download roots and strict-SSL switch, and the install terminals.
#include "domain/toolchain/tool_installers.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/package_managers.h"
#include "platform/powershell_window.h"
#include "runtime_payload/paths.h"
#include "storage/manager_audit_log.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "tool_launch/extended_path.h"

namespace nuvra::domain::toolchain {
namespace {

namespace fs = std::filesystem;
namespace is = install_settings;
using openclaw_install::InstallResult;

class ToolInstallersTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.set("NUVRA_STANDIN_PROGRAMFILES", (temp_path() / "Program Files").string());
    // A managed git that fails hides the system's, so Git counts as missing.
    const fs::path git = runtime_payload::core_tools_git_dir() / "bin" / "git.exe";
    testing::write_file(git, "#!/bin/sh\nexit 1\n");
    fs::permissions(git, fs::perms::owner_all);
  }
  void answer(std::string_view program, std::string_view json) {
    testing::write_file(platform::package_managers_dir() / (std::string(program) + ".json"), json);
  }
  std::string requests() const {
    return testing::read_file(platform::package_managers_dir() / "requests.jsonl");
  }
  std::string audit() const { return testing::read_file(storage::manager_audit_log_path()); }
};

TEST_F(ToolInstallersTest, GitOnWindowsTriesWingetThenChoco) {
  EXPECT_EQ(install_git("windows"),
            (InstallResult{false, "自动安装 Git 失败",
                           "请手动安装 Git 后重试。\n国内镜像: "
                           "https://npmmirror.com/mirrors/git-for-windows/\n官方下载: "
                           "https://git-scm.com/download/win"}));
  const std::string asked = requests();
  EXPECT_NE(
      asked.find(
          R"("args":["install","--id","Git.Git","-e","--accept-package-agreements","--accept-source-agreements","--disable-interactivity"],"program":"winget")"),
      std::string::npos)
      << asked;
  EXPECT_NE(asked.find(R"("args":["install","git","-y"],"program":"choco")"), std::string::npos);
  EXPECT_NE(audit().find("installer.install_git.failed"), std::string::npos);

  answer("winget", R"({"exitCode":0,"stdout":"Successfully installed"})");
  const InstallResult quiet = install_git("windows");
  EXPECT_EQ(quiet, (InstallResult{false, "Git 安装命令执行完成，但未检测到 git",
                                  "Successfully installed"}))
      << quiet.message;

  // Installed into Program Files while this process's PATH lacks it.
  const fs::path git = tool_launch::program_files_dir() / "Git" / "bin" / "git.exe";
  testing::write_file(git, "#!/bin/sh\necho git version 2.47.1.windows.1\n");
  fs::permissions(git, fs::perms::owner_all);
  EXPECT_EQ(install_git("windows"),
            (InstallResult{true, "Git 安装成功: git version 2.47.1.windows.1", std::nullopt}));
  EXPECT_NE(audit().find("installer.install_git.success"), std::string::npos);
}

TEST_F(ToolInstallersTest, AnUnknownSystemIsRefused) {
  for (auto install : {install_git, install_nodejs, install_python}) {
    EXPECT_EQ(install("freebsd"),
              (InstallResult{false, "不支持的操作系统", "不支持的操作系统: freebsd"}));
  }
  const std::string lines = audit();
  for (const char* category : {"installer.install_git.failed", "installer.install_node.failed",
                               "installer.install_python.failed"}) {
    EXPECT_NE(lines.find(category), std::string::npos) << category;
  }
}

TEST_F(ToolInstallersTest, TheNodeScriptsDownloadRoots) {
  is::InstallSettings s = is::default_install_settings();
  s.registry_url = "https://registry.npmjs.org/";
  std::string script = build_node_install_script(s, false);
  EXPECT_NE(script.find("$downloadRoots = @('https://nodejs.org/dist')"), std::string::npos);
  EXPECT_NE(script.find("$strictSsl = $true"), std::string::npos);
  EXPECT_EQ(script.find("Read-Host"), std::string::npos) << "no prompt without a window";

  s.registry_url = is::preset_registry_url("tsinghua");
  s.strict_ssl = false;
  script = build_node_install_script(s, true);
  EXPECT_NE(script.find("$downloadRoots = @('https://npmmirror.com/mirrors/node', "
                        "'https://nodejs.org/dist')"),
            std::string::npos);
  EXPECT_NE(script.find("$strictSsl = $false"), std::string::npos);
  EXPECT_NE(script.find("Read-Host \"按回车键关闭此窗口\""), std::string::npos);

  s = is::default_install_settings();
  s.registry_url = "https://registry.npmjs.org/";
  s.region_hint_mainland_china = true;
  EXPECT_NE(build_node_install_script(s, false).find("@('https://npmmirror.com/mirrors/node', "),
            std::string::npos);
}

TEST_F(ToolInstallersTest, TerminalsStartAVisibleWindow) {
  EXPECT_EQ(open_install_terminal("NodeJS").error().text(), "未知的安装类型: NodeJS");
  ASSERT_EQ(open_install_terminal("git"), "已打开 Git 安装终端");

  is::InstallSettings s = is::default_install_settings();
  s.offline_package_path = " /pkgs/open\"claw$(calc).tgz ";
  s.strict_ssl = false;
  s.proxy = "http://alice:s3cret@proxy.example:8080";
  ASSERT_TRUE(is::write_install_settings(s));
  ASSERT_EQ(open_install_terminal("openclaw"), "已打开安装终端");
  const std::string started =
      testing::read_file(platform::powershell_window_dir() / "started.jsonl");
  EXPECT_NE(started.find("-Verb RunAs"), std::string::npos) << "Git asks for elevation";
  // The offline package is installed, its quote and $ escaped for PowerShell.
  EXPECT_NE(started.find("/pkgs/open`\\\"claw`$(calc).tgz"), std::string::npos) << started;
  EXPECT_NE(started.find("--strict-ssl=false"), std::string::npos);
  EXPECT_EQ(started.find("s3cret"), std::string::npos) << "no proxy password on a command line";
}

}  // namespace
}  // namespace nuvra::domain::toolchain
