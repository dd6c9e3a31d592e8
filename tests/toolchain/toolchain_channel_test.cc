// The installer's checks as the interface sees them, with the real npm against a loopback
// registry that answers its ping, refuses it, or is not there.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "runtime_payload/paths.h"
#include "storage/manager_audit_log.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/tls_server.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

void write_tool(const fs::path& path, std::string_view body) {
  testing::write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
  fs::permissions(path, fs::perms::owner_all);
}

class ToolchainChannelTest : public testing::DesktopChannelTest {
 protected:
  ToolchainChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("npm_config_cache", (temp_path() / "npm-cache").string());
    env_.set("npm_config_userconfig", (temp_path() / "npmrc").string());
    env_.set("npm_config_update_notifier", "false");
    env_.set("NUVRA_ENDPOINT_REGION_CLOUDFLARE_TRACE", registry_.origin() + "/trace");
    env_.set("NUVRA_ENDPOINT_REGION_IPAPI", registry_.origin() + "/ipapi");
    env_.set("NUVRA_ENDPOINT_REGION_IPINFO", registry_.origin() + "/ipinfo");
    registry_.route("/trace", {.content_type = "text/plain", .body = "ip=1.2.3.4\nloc=US\n"});
    env_.set("NUVRA_ENDPOINT_NPM_NPMMIRROR", registry_.origin() + "/reg/");
  }

  // A built-in Node runtime of fake tools: node.exe prints `version`, npm-cli.js is there.
  void fake_runtime(std::string_view version, bool with_npm) {
    write_tool(
        runtime_payload::bundled_node_executable(),
        fmt::format("if [ \"$1\" = --version ]; then echo {}; else echo 10.9.0; fi", version));
    if (with_npm) testing::write_file(runtime_payload::bundled_npm_cli(), "");
  }

  static const bj::object& check(const bj::value& preflight, std::string_view id) {
    for (const auto& c : preflight.at("checks").as_array()) {
      if (c.at("id").as_string() == id) return c.as_object();
    }
    static const bj::object none;
    ADD_FAILURE() << "no check " << id;
    return none;
  }

  testing::FakeOAuthServer registry_;
};

TEST_F(ToolchainChannelTest, TheEnvironmentCheckReportsTheToolChain) {
  fake_runtime("v22.12.0", true);
  start_desktop();
  const bj::value env = ok("check_environment", bj::object{});
  const bj::object& o = env.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"node_installed",
                                            "node_version",
                                            "node_version_ok",
                                            "npm_installed",
                                            "npm_version",
                                            "python_installed",
                                            "python_version",
                                            "openclaw_installed",
                                            "managed_openclaw_installed",
                                            "global_openclaw_detected",
                                            "openclaw_version",
                                            "openclaw_path",
                                            "effective_node_path",
                                            "effective_openclaw_path",
                                            "runtime_source",
                                            "git_installed",
                                            "git_version",
                                            "runtime_dir_writable",
                                            "config_dir_exists",
                                            "ready",
                                            "os",
                                            "cli_adapters",
                                            "openclaw_compat",
                                            "openclaw_compat_msg"}));
  EXPECT_EQ(o.at("node_version"), "v22.12.0");
  EXPECT_EQ(o.at("node_version_ok"), true);
  EXPECT_EQ(o.at("python_installed"), true) << "Debian's python3";
  EXPECT_EQ(o.at("git_installed"), true) << "Debian's git";
  EXPECT_EQ(o.at("managed_openclaw_installed"), false);
  EXPECT_EQ(o.at("openclaw_compat"), "ok");
  EXPECT_EQ(o.at("openclaw_compat_msg"), nullptr);
  EXPECT_EQ(o.at("runtime_dir_writable"), true);
  EXPECT_EQ(o.at("ready"), o.at("npm_installed")) << bj::serialize(env);

  const bj::value status = ok("get_embedded_node_runtime_status", bj::object{});
  EXPECT_EQ(status, (bj::object{{"installed", true},
                                {"nodePath", runtime_payload::bundled_node_executable().string()},
                                {"npmCliPath", runtime_payload::bundled_npm_cli().string()},
                                {"nodeVersion", "v22.12.0"},
                                {"npmVersion", "10.9.0"}}));
}

TEST_F(ToolchainChannelTest, TheRealNpmPingsTheConfiguredRegistry) {
  registry_.route("/reg/-/ping", {.body = "{}"});
  start_desktop();
  const bj::value up = ok("test_install_network", bj::object{});
  EXPECT_EQ(up.at("registryUrl").as_string(), registry_.origin() + "/reg/");
  EXPECT_EQ(up.at("reachable"), true) << bj::serialize(up) << testing::read_file(log_);
  EXPECT_EQ(up.at("error"), nullptr);
  EXPECT_EQ(up.at("suggestion"), nullptr);
  EXPECT_TRUE(up.at("latencyMs").is_number());
  EXPECT_FALSE(registry_.requests_to("/reg/-/ping").empty());

  registry_.route("/reg/-/ping", {.status = 404, .body = "{}"});
  const bj::value down = ok("test_install_network", bj::object{});
  EXPECT_EQ(down.at("reachable"), false);
  EXPECT_TRUE(down.at("error").is_string());
  EXPECT_TRUE(down.at("suggestion").is_string());
}

TEST_F(ToolchainChannelTest, PreflightAndInstallerDoctorWithoutARegistry) {
  fake_runtime("v21.7.3", false);
  env_.set("NUVRA_ENDPOINT_NPM_NPMMIRROR", "http://127.0.0.1:1/");
  start_desktop();
  const bj::value p = ok("get_install_preflight", bj::object{});
  ASSERT_EQ(p.at("checks").as_array().size(), 9u);
  EXPECT_EQ(p.at("ready"), false);
  EXPECT_EQ(check(p, "nodejs").at("passed"), false);
  EXPECT_EQ(check(p, "nodejs").at("message"), "v21.7.3");
  EXPECT_EQ(check(p, "network").at("passed"), false);
  EXPECT_EQ(check(p, "network").at("required"), true);
  EXPECT_EQ(check(p, "external_acp").at("passed"), true);
  // The region configuration ran once on the way.
  const bj::value settings = ok("get_install_settings", bj::object{});
  EXPECT_EQ(settings.at("autoRegionProfileApplied"), true);
  EXPECT_EQ(settings.at("regionHintCountry"), "US");

  const bj::value doctor = ok("run_installer_doctor", bj::object{});
  ASSERT_EQ(doctor.as_array().size(), 8u);
  EXPECT_EQ(doctor.at(0), (bj::object{{"name", "Node.js 可用性"},
                                      {"passed", false},
                                      {"message", "v21.7.3"},
                                      {"suggestion", "安装 Node.js 22+ 或导入内置 Node Runtime"}}));
  EXPECT_EQ(doctor.at(3).at("passed"), false);
  EXPECT_EQ(doctor.at(5),
            (bj::object{{"name", "内置 Node Runtime"},
                        {"passed", false},
                        {"message", "node: v21.7.3 | npm: unknown"},
                        {"suggestion", "在设置页或安装向导中导入 Runtime 目录/压缩包"}}));
}

// The real npm pings a registry of a self-signed certificate: the offline package path decides
// whether the network check is required, and strict SSL whether the certificate case shows.
TEST_F(ToolchainChannelTest, PreflightWeighsTheOfflinePackageAndTheCertificateFailure) {
  // Without the built-in npm, whose fake node would answer the ping itself.
  fake_runtime("v22.12.0", false);
  testing::TlsServer registry;
  registry.set_answer(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
      "Connection: close\r\n\r\n{}");
  const fs::path package = temp_path() / "openclaw.tgz";
  testing::write_file(package, "tarball");
  start_desktop();

  const std::string padded = " " + package.string() + " ";
  const std::string missing = (temp_path() / "gone.tgz").string();
  const std::string cert_hint = "检测到证书相关错误，可临时关闭严格 SSL 后重试安装。";
  const std::string offline_hint = "离线包路径不存在，可点击“清理离线路径”回退到在线安装。";
  const bj::object cert_case{{"passed", false},
                             {"message", "严格 SSL：开启"},
                             {"actionHint", cert_hint},
                             {"autoFixSupported", true}};
  const bj::object no_offline{{"passed", true},
                              {"message", "未配置离线包路径"},
                              {"actionHint", nullptr},
                              {"autoFixSupported", false}};
  const struct Case {
    const char* name;
    bool strict_ssl;
    std::optional<std::string> offline;
    bool reachable;
    bool network_required;
    bool ready;
    bj::object ssl_cert;
    bj::object offline_path;
  } cases[] = {
      {"strict, online only", true, std::nullopt, false, true, false, cert_case, no_offline},
      {"strict, with the package", true, padded, false, false, true, cert_case,
       bj::object{{"passed", true},
                  {"message", padded},
                  {"actionHint", nullptr},
                  {"autoFixSupported", false}}},
      {"strict, the package gone", true, missing, false, true, false, cert_case,
       bj::object{{"passed", false},
                  {"message", missing},
                  {"actionHint", offline_hint},
                  {"autoFixSupported", true}}},
      {"not strict", false, std::nullopt, true, true, true,
       bj::object{{"passed", true},
                  {"message", "严格 SSL：关闭"},
                  {"actionHint", nullptr},
                  {"autoFixSupported", false}},
       no_offline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::object settings{{"registryPreset", "custom"},
                        {"registryUrl", registry.url()},
                        {"strictSsl", c.strict_ssl},
                        {"autoRegionProfileApplied", true}};
    if (c.offline) settings["offlinePackagePath"] = *c.offline;
    ok("save_install_settings", bj::object{{"settings", settings}});
    const bj::value p = ok("get_install_preflight", bj::object{});
    const bj::object& network = check(p, "network");
    EXPECT_EQ(network.at("passed"), c.reachable) << bj::serialize(p);
    EXPECT_EQ(network.at("required"), c.network_required);
    EXPECT_EQ(network.at("actionHint"),
              c.reachable
                  ? bj::value(nullptr)
                  : bj::value("点击“自动切换来源”重试 npmmirror / tencent / tsinghua / npmjs。"));
    EXPECT_EQ(p.at("ready"), c.ready);
    for (const auto& [id, want] :
         {std::pair{"ssl_cert", &c.ssl_cert}, std::pair{"offline_path", &c.offline_path}}) {
      const bj::object& got = check(p, id);
      for (const auto& kv : *want) EXPECT_EQ(got.at(kv.key()), kv.value()) << id << "." << kv.key();
    }
  }
}

TEST_F(ToolchainChannelTest, QuickSetupRefusesAndReportsTheEnvironment) {
  start_desktop();
  const bj::value r = ok("quick_setup_openclaw", bj::object{});
  EXPECT_EQ(r.at("success"), false);
  EXPECT_EQ(r.at("steps"),
            (bj::array{bj::object{{"step", "external_adapter_required"},
                                  {"progress", 100},
                                  {"message",
                                   "Nuvra 社区版不再安装或初始化 OpenClaw Gateway；请在 App "
                                   "Connections 中显式连接外部 ACP 适配器。"},
                                  {"error", "managed_openclaw_gateway_removed"}}}));
  EXPECT_TRUE(r.at("finalStatus").at("ready").is_bool());
  const auto requests = [] {
    const std::string audit = fs::exists(storage::manager_audit_log_path())
                                  ? testing::read_file(storage::manager_audit_log_path())
                                  : std::string();
    std::size_t n = 0;
    for (std::size_t at = audit.find("request=quick_setup_openclaw"); at != std::string::npos;
         at = audit.find("request=quick_setup_openclaw", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(requests(), 1u);

  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_EQ(refused("quick_setup_openclaw", bj::object{}),
            "当前处于只读模式，已阻止写操作: installer.quick_setup_openclaw");
  EXPECT_EQ(requests(), 1u) << "a refused quick setup leaves no audit line";
}

TEST_F(ToolchainChannelTest, TheSystemSummaryIsAnsweredAgainFromMemory) {
  fake_runtime("v22.12.0", true);
  start_desktop();
  const bj::value info = ok("get_system_info", bj::object{});
  EXPECT_EQ(info.at("os"), "windows");
  EXPECT_EQ(info.at("arch"), "x86_64");
  EXPECT_EQ(info.at("node_version"), "v22.12.0");
  EXPECT_EQ(info.at("openclaw_installed"), false);
  // A node that changed is not seen within the ten minutes.
  fake_runtime("v24.0.0", true);
  EXPECT_EQ(ok("get_system_info", bj::object{}), info);
}

TEST_F(ToolchainChannelTest, TheOnDeviceCapabilitiesReport) {
  start_desktop();
  const bj::value r = ok("get_on_device_capabilities_report", bj::object{});
  EXPECT_EQ(r.at("schemaVersion"), 1);
  EXPECT_EQ(r.at("redacted"), true);
  EXPECT_EQ(r.at("hardware").as_array().size(), 3u);
  // The CPU names the system this desktop runs on.
  const bj::object& cpu = r.at("hardware").at(0).as_object();
  EXPECT_EQ(cpu.at("id"), "cpu");
  EXPECT_EQ(cpu.at("detail"), "linux / x86_64");
  EXPECT_EQ(cpu.at("evidence"), (bj::array{"x86_64"}));
  EXPECT_EQ(r.at("modelEndpoints").as_array().size(), 1u);
}

TEST_F(ToolchainChannelTest, NodeRuntimeImportsFromAFolderAndATarball) {
  const fs::path source = temp_path() / "dl" / "node-v22.12.0-linux-x64";
  write_tool(source / "node.exe",
             "if [ \"$1\" = --version ]; then echo v22.12.0; else echo 10.9.2; fi");
  testing::write_file(source / "node_modules" / "npm" / "bin" / "npm-cli.js", "");
  start_desktop();
  // Both paths are trimmed before they are looked up.
  EXPECT_EQ(ok("import_embedded_node_runtime_from_dir",
               bj::object{{"sourceDir", " \t" + (temp_path() / "dl").string() + "\n "}}),
            (bj::object{{"success", true},
                        {"message", "内置 Node Runtime 导入成功（Node: v22.12.0 / npm: 10.9.2）"},
                        {"error", nullptr}}));
  EXPECT_EQ(ok("get_embedded_node_runtime_status", bj::object{}).at("installed"), true);

  const fs::path tarball = temp_path() / "node.tar.gz";
  ASSERT_EQ(std::system(fmt::format("tar -czf '{}' -C '{}' .", tarball.string(),
                                    (temp_path() / "dl").string())
                            .c_str()),
            0);
  EXPECT_EQ(ok("import_embedded_node_runtime_from_archive",
               bj::object{{"archivePath", "  " + tarball.string() + " "}})
                .at("success"),
            true);
  EXPECT_EQ(ok("import_embedded_node_runtime_from_archive",
               bj::object{{"archivePath", (temp_path() / "runtime.7z").string()}}),
            (bj::object{{"success", false},
                        {"message", "导入失败：压缩包不存在"},
                        {"error", (temp_path() / "runtime.7z").string()}}));

  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_EQ(refused("import_embedded_node_runtime_from_dir",
                    bj::object{{"sourceDir", (temp_path() / "dl").string()}}),
            "当前处于只读模式，已阻止写操作: installer.import_embedded_node_runtime_from_dir");
}

TEST_F(ToolchainChannelTest, TheInstallerReportRedactsProxyCredentialsAndKeepsEveryExport) {
  env_.set("NUVRA_ENDPOINT_NPM_NPMMIRROR", "http://127.0.0.1:1/");
  const std::string stored =
      R"({"proxy":"http://alice:s3cret@proxy.example:8080","httpsProxy":"http://proxy.example:3128"})";
  testing::write_file(data_dir() / "state" / "install-settings.json", stored);
  start_desktop();
  const bj::value first = ok("export_installer_report", bj::object{});
  const bj::value second = ok("export_installer_report", bj::object{{"note", "second try"}});
  ASSERT_TRUE(first.is_string() && second.is_string());
  EXPECT_NE(first, second) << "a later export never replaces an earlier one";
  const fs::path path(std::string(first.as_string()));
  EXPECT_EQ(path.parent_path(), data_dir() / "reports");
  EXPECT_TRUE(path.filename().string().starts_with("installer-report-"));

  const std::string text = testing::read_file(path);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << "no password in the report";
  const bj::value report = bj::parse(text);
  EXPECT_EQ(report.at("note"), "manual-export");
  EXPECT_EQ(report.at("installSettings").at("proxy"),
            "http://[redacted-secret]@proxy.example:8080");
  EXPECT_EQ(report.at("installSettings").at("httpsProxy"), "http://proxy.example:3128");
  EXPECT_EQ(report.at("network").at("reachable"), false);
  EXPECT_TRUE(report.at("network").at("suggestion").is_string());
  EXPECT_EQ(report.at("installerDoctor").as_array().size(), 8u);
  EXPECT_NE(text.find("\"environment\": {\n    \"cli_adapters\""), std::string::npos)
      << "keys in ascending order:\n"
      << text.substr(0, 800);
  EXPECT_EQ(bj::parse(testing::read_file(fs::path(std::string(second.as_string())))).at("note"),
            "second try");
  EXPECT_NE(testing::read_file(data_dir() / "state" / "install-settings.json").find("s3cret"),
            std::string::npos)
      << "the settings file keeps the proxy as the user gave it";

  fs::remove_all(data_dir() / "reports");
  testing::write_file(data_dir() / "reports", "a file where the folder belongs");
  EXPECT_TRUE(refused("export_installer_report", bj::object{}).starts_with("创建报告目录失败: "));
}

TEST_F(ToolchainChannelTest, InstallersAndTerminalsGoThroughTheStandIns) {
  env_.set("NUVRA_STANDIN_PROGRAMFILES", (temp_path() / "Program Files").string());
  write_tool(runtime_payload::core_tools_git_dir() / "bin" / "git.exe", "exit 1");
  testing::write_file(standin_root() / "package-managers" / "winget.json",
                      R"({"exitCode":0,"stdout":"Successfully installed"})");
  write_tool(temp_path() / "Program Files" / "Git" / "bin" / "git.exe",
             "echo git version 2.47.1.windows.1");
  start_desktop();
  EXPECT_EQ(ok("install_git", bj::object{}),
            (bj::object{{"success", true},
                        {"message", "Git 安装成功: git version 2.47.1.windows.1"},
                        {"error", nullptr}}));
  EXPECT_NE(
      testing::read_file(standin_root() / "package-managers" / "requests.jsonl").find("Git.Git"),
      std::string::npos);
  EXPECT_EQ(ok("install_python", bj::object{}).at("success"), true) << "Debian's python3";
  EXPECT_EQ(ok("open_install_terminal", bj::object{{"installType", "nodejs"}}), "已打开安装终端");
  EXPECT_EQ(refused("open_install_terminal", bj::object{{"installType", "python"}}),
            "未知的安装类型: python");

  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  for (const char* command : {"install_git", "install_nodejs", "install_python"}) {
    EXPECT_EQ(refused(command, bj::object{}),
              fmt::format("当前处于只读模式，已阻止写操作: installer.{}", command));
  }
  EXPECT_EQ(refused("open_install_terminal", bj::object{{"installType", "git"}}),
            "当前处于只读模式，已阻止写操作: installer.open_install_terminal");
}

// The page reads the same PATH every tool child is given: the fixed system folders in their
// order, with the desktop's own PATH after them.
TEST_F(ToolchainChannelTest, TheExtendedPathIsAnInvokeCommand) {
  start_desktop();
  const bj::value path = ok("get_shell_extended_path", bj::object{});
  ASSERT_TRUE(path.is_string()) << bj::serialize(path);
  const std::string text(path.as_string());
  const std::size_t fixed = text.find("/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:");
  ASSERT_NE(fixed, std::string::npos) << text;
  const char* inherited = std::getenv("PATH");
  ASSERT_NE(inherited, nullptr);
  EXPECT_GT(text.find(inherited), fixed) << text;
}

// The OpenClaw window's npm line carries the saved proxies, each quoted so that a quote or a $ in
// a setting stays text; a proxy with a password is named through the inherited variable.
TEST_F(ToolchainChannelTest, TheOpenClawTerminalPassesTheSavedProxies) {
  start_desktop();
  ASSERT_EQ(
      ok("save_install_settings", bj::object{{"settings",
                                              {{"proxy", "http://user:pa55word@proxy.example:3128"},
                                               {"httpsProxy", "http://px$(calc)\".example:8443"},
                                               {"noProxy", " localhost,127.0.0.1 "}}}}),
      "安装设置已保存，并已应用到当前进程网络环境");
  ASSERT_EQ(ok("open_install_terminal", bj::object{{"installType", "openclaw"}}), "已打开安装终端");
  const std::string started = testing::read_file(standin_root() / "powershell" / "started.jsonl");
  const bj::value line = bj::parse(started.substr(started.rfind('\n', started.size() - 2) + 1));
  const std::string command(line.at("args").as_array().back().as_string());
  const std::size_t npm = command.find("npm install --prefix");
  ASSERT_NE(npm, std::string::npos) << command;
  const std::string npm_line = command.substr(npm, command.find('\n', npm) - npm);
  EXPECT_NE(npm_line.find(" --proxy \"$env:HTTP_PROXY\""), std::string::npos) << npm_line;
  EXPECT_NE(npm_line.find(" --https-proxy \"http://px`$(calc)`\".example:8443\""),
            std::string::npos)
      << npm_line;
  EXPECT_NE(npm_line.find(" --noproxy \"localhost,127.0.0.1\""), std::string::npos) << npm_line;
  EXPECT_EQ(command.find("pa55word"), std::string::npos) << command;
}

}  // namespace
}  // namespace nuvra
