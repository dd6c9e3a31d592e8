// The private OpenClaw install through head-less nuvra_desktop with the real npm: from a
// loopback registry speaking npm's protocol, from an offline tarball, with every registry
// failing (404, unresolvable, slow), and with a package that leaves no command file.
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "runtime_payload/paths.h"
#include "storage/file_lock.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Runs a shell command line and gives its standard output.
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

struct PackedPackage {
  fs::path tarball;
  std::string shasum;
  std::string integrity;
};

class InstallChannelTest : public testing::DesktopChannelTest {
 protected:
  InstallChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("npm_config_cache", (temp_path() / "npm-cache").string());
    env_.set("npm_config_userconfig", (temp_path() / "npmrc").string());
    env_.set("npm_config_update_notifier", "false");
    env_.set("npm_config_fetch_retries", "0");
    env_.set("npm_config_fetch_timeout", "1500");
    env_.set("NUVRA_ENDPOINT_REGION_CLOUDFLARE_TRACE", registry_.origin() + "/trace");
    env_.set("NUVRA_ENDPOINT_REGION_IPAPI", registry_.origin() + "/ipapi");
    env_.set("NUVRA_ENDPOINT_REGION_IPINFO", registry_.origin() + "/ipinfo");
    registry_.route("/trace", {.content_type = "text/plain", .body = "ip=1.2.3.4\nloc=US\n"});
    // The managed Node the installed OpenClaw runs on.
    const fs::path node = runtime_payload::bundled_node_executable();
    fs::create_directories(node.parent_path());
    fs::create_symlink(shell_output("command -v node | tr -d '\\n'"), node);
  }

  // `npm pack` of a small "openclaw" 2026.3.13, with or without its command.
  PackedPackage pack(bool with_bin) {
    const fs::path dir = temp_path() / (with_bin ? "pkg" : "pkg-nobin");
    fs::create_directories(dir);
    const std::string bin = with_bin ? R"(,"bin":{"openclaw":"openclaw.mjs"})" : "";
    testing::write_file(dir / "package.json",
                        R"({"name":"openclaw","version":"2026.3.13")" + bin + "}");
    testing::write_file(dir / "openclaw.mjs",
                        "#!/usr/bin/env node\n"
                        "if (process.argv.includes('--version')) console.log('2026.3.13');\n");
    const fs::path out = temp_path() / (with_bin ? "packed" : "packed-nobin");
    fs::create_directories(out);
    const std::string json =
        shell_output(fmt::format("cd '{}' && npm pack --json --pack-destination '{}' 2>/dev/null",
                                 dir.string(), out.string()));
    const bj::value info = bj::parse(json).as_array().at(0);
    return {out / std::string(info.at("filename").as_string()),
            std::string(info.at("shasum").as_string()),
            std::string(info.at("integrity").as_string())};
  }

  // Publishes the package under `prefix` ("/good"): its packument and its tarball.
  void publish(const std::string& prefix, const PackedPackage& package) {
    const std::string tarball_path = prefix + "/openclaw/-/openclaw-2026.3.13.tgz";
    bj::object dist{{"tarball", registry_.origin() + tarball_path},
                    {"shasum", package.shasum},
                    {"integrity", package.integrity}};
    bj::object version{{"name", "openclaw"},
                       {"version", "2026.3.13"},
                       {"bin", bj::object{{"openclaw", "openclaw.mjs"}}},
                       {"dist", dist}};
    bj::object packument{{"name", "openclaw"},
                         {"dist-tags", bj::object{{"latest", "2026.3.13"}}},
                         {"versions", bj::object{{"2026.3.13", version}}}};
    registry_.route(prefix + "/openclaw", {.body = bj::serialize(packument)});
    registry_.route(tarball_path, {.content_type = "application/octet-stream",
                                   .body = testing::read_file(package.tarball)});
  }

  void presets(const std::string& mirror, const std::string& tencent, const std::string& tsinghua,
               const std::string& npmjs) {
    env_.set("NUVRA_ENDPOINT_NPM_NPMMIRROR", mirror);
    env_.set("NUVRA_ENDPOINT_NPM_TENCENT", tencent);
    env_.set("NUVRA_ENDPOINT_NPM_TSINGHUA", tsinghua);
    env_.set("NUVRA_ENDPOINT_NPM_NPMJS", npmjs);
  }

  fs::path command_file() const { return runtime_payload::bundled_openclaw_cmd(); }
  fs::path settings_file() const { return data_dir() / "state" / "install-settings.json"; }
  std::vector<fs::path> reports() const {
    std::vector<fs::path> out;
    if (fs::is_directory(data_dir() / "reports")) {
      for (const auto& e : fs::directory_iterator(data_dir() / "reports")) out.push_back(e.path());
    }
    return out;
  }
  // The report a failed result names on its last line, read back through the desktop.
  bj::value report_of(const bj::value& result) {
    const std::string error(result.at("error").as_string());
    const std::string mark = "诊断日志: ";
    const std::size_t at = error.rfind(mark);
    EXPECT_NE(at, std::string::npos) << error;
    if (at == std::string::npos) return nullptr;
    return ok("read_install_openclaw_failure_report",
              bj::object{{"reportPath", error.substr(at + mark.size())}});
  }

  testing::FakeOAuthServer registry_;
};

TEST_F(InstallChannelTest, InstallsFromALoopbackRegistry) {
  publish("/good", pack(true));
  const std::string o = registry_.origin();
  presets(o + "/good/", o + "/t/", o + "/q/", o + "/n/");
  start_desktop();
  const bj::value result = ok("install_openclaw", bj::object{});
  EXPECT_EQ(result, (bj::object{{"success", true},
                                {"message", "OpenClaw 安装成功（应用内）: 2026.3.13"},
                                {"error", nullptr}}))
      << testing::read_file(log_);
  EXPECT_TRUE(fs::exists(command_file()));
  EXPECT_TRUE(fs::exists(runtime_payload::bundled_openclaw_entry()));
  EXPECT_FALSE(registry_.requests_to("/good/openclaw").empty());
  EXPECT_TRUE(registry_.requests_to("/t/openclaw").empty()) << "the first registry served it";
  EXPECT_TRUE(reports().empty()) << "a success writes no report";
}

TEST_F(InstallChannelTest, ReadOnlyModeRefusesBeforeAnythingRuns) {
  publish("/good", pack(true));
  const std::string o = registry_.origin();
  presets(o + "/good/", o + "/t/", o + "/q/", o + "/n/");
  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  start_desktop();
  EXPECT_EQ(refused("install_openclaw", bj::object{}),
            "当前处于只读模式，已阻止写操作: installer.install_openclaw");
  EXPECT_TRUE(registry_.requests().empty()) << "neither the region nor a registry was asked";
  EXPECT_FALSE(fs::exists(runtime_payload::gateway_runtime_dir()));
  EXPECT_TRUE(reports().empty());
}

TEST_F(InstallChannelTest, ConfigInitIsRefusedAndTheRuntimeDirectoryIsChecked) {
  start_desktop();
  EXPECT_EQ(
      ok("init_openclaw_config", bj::object{}),
      (bj::object{{"success", false},
                  {"message", "Nuvra 不再初始化内置 OpenClaw Gateway。请显式连接外部 ACP 适配器。"},
                  {"error", "managed_openclaw_gateway_removed"}}));
  const fs::path dir = runtime_payload::gateway_runtime_dir();
  EXPECT_EQ(
      ok("repair_runtime_permissions", bj::object{}),
      (bj::object{{"success", true}, {"message", "运行时目录权限修复完成"}, {"error", nullptr}}));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(dir / ".write-test"));

  fs::remove_all(dir);
  testing::write_file(dir, "a file where the folder belongs");
  const bj::value blocked = ok("repair_runtime_permissions", bj::object{});
  EXPECT_EQ(blocked.at("success"), false);
  EXPECT_EQ(blocked.at("message"), "修复运行时目录权限失败");
  EXPECT_TRUE(std::string(blocked.at("error").as_string()).starts_with("创建目录失败: "));

  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  for (const char* command : {"init_openclaw_config", "repair_runtime_permissions"}) {
    EXPECT_EQ(refused(command, bj::object{}),
              fmt::format("当前处于只读模式，已阻止写操作: installer.{}", command));
  }
}

TEST_F(InstallChannelTest, AnInstallWaitsForTheOneWritingTheSamePrefix) {
  publish("/good", pack(true));
  const std::string o = registry_.origin();
  presets(o + "/good/", o + "/t/", o + "/q/", o + "/n/");
  start_desktop();
  auto held =
      storage::wait_lock_file(storage::lock_path_beside(runtime_payload::gateway_runtime_dir()));
  ASSERT_TRUE(held) << held.error().text();
  auto install = std::async(std::launch::async, [&] { return ok("install_openclaw", {}); });
  EXPECT_EQ(install.wait_for(std::chrono::seconds(2)), std::future_status::timeout);
  EXPECT_TRUE(registry_.requests_to("/good/openclaw").empty()) << "npm ran beside the holder";
  held->release();
  EXPECT_EQ(install.get().at("success"), true);
  EXPECT_FALSE(registry_.requests_to("/good/openclaw").empty());
}

TEST_F(InstallChannelTest, EveryRegistryFailingLeavesAReportOfEachAttempt) {
  registry_.route("/trace", {.content_type = "text/plain", .body = "ip=1.2.3.4\nloc=CN\n"});
  const std::string o = registry_.origin();
  presets(o + "/gone/", "http://registry.invalid/", o + "/slow/", o + "/n/");
  registry_.script("/slow/openclaw", {.body = "{}", .delay = std::chrono::seconds(4)});
  start_desktop();
  const bj::value result = ok("install_openclaw", bj::object{});
  ASSERT_FALSE(result.at("success").as_bool());
  EXPECT_EQ(result.at("message"), "OpenClaw 安装失败");
  const std::string error(result.at("error").as_string());
  EXPECT_NE(error.find("\n已尝试: " + o + "/gone/: 当前镜像源未收录 openclaw 包。当前源: " + o +
                       "/gone/。"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find(" | http://registry.invalid/: "), std::string::npos) << error;
  EXPECT_TRUE(error.starts_with("当前镜像源未收录 openclaw 包。当前源: " + o + "/n/。"))
      << "the last attempt's mapped error comes first: " << error;

  const bj::value report = report_of(result);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report.at("packageSpec"), "openclaw@2026.3.13");
  EXPECT_EQ(report.at("usingOfflinePackage"), false);
  EXPECT_EQ(report.at("settings").at("strictSsl"), false) << "the region turned strict SSL off";
  std::vector<std::string> presets_tried, urls;
  for (const bj::value& attempt : report.at("attempts").as_array()) {
    presets_tried.emplace_back(attempt.at("registryPreset").as_string());
    urls.emplace_back(attempt.at("registryUrl").as_string());
    EXPECT_EQ(attempt.at("success"), false);
    EXPECT_TRUE(attempt.at("rawOutput").is_null());
    const bj::array& args = attempt.at("npmArgs").as_array();
    ASSERT_GE(args.size(), 10u);
    EXPECT_EQ(args.at(0), "install");
    EXPECT_EQ(args.at(3), "openclaw@2026.3.13");
    EXPECT_EQ(args.at(7), "--registry");
    EXPECT_EQ(args.at(8), attempt.at("registryUrl"));
    EXPECT_EQ(args.back(), "--strict-ssl=false");
  }
  EXPECT_EQ(presets_tried, (std::vector<std::string>{"npmmirror", "tencent", "tsinghua", "npmjs"}));
  EXPECT_EQ(urls, (std::vector<std::string>{o + "/gone/", "http://registry.invalid/", o + "/slow/",
                                            o + "/n/"}));
  const std::string slow(report.at("attempts").at(2).at("rawError").as_string());
  EXPECT_NE(slow.find("network timeout"), std::string::npos) << slow;
  EXPECT_FALSE(fs::exists(command_file()));
}

TEST_F(InstallChannelTest, InstallsAnOfflineTarballAndReportsAPackageWithoutCommand) {
  const PackedPackage with_bin = pack(true);
  const PackedPackage without_bin = pack(false);
  const std::string o = registry_.origin();
  presets(o + "/gone/", o + "/t/", o + "/q/", o + "/n/");
  start_desktop();

  bj::object settings{{"offlinePackagePath", without_bin.tarball.string()}};
  ok("save_install_settings", bj::object{{"settings", settings}});
  const bj::value missing = ok("install_openclaw", bj::object{});
  EXPECT_EQ(missing.at("success"), false);
  EXPECT_EQ(missing.at("message"), "OpenClaw 安装失败：可执行文件未生成");
  const bj::value report = report_of(missing);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report.at("usingOfflinePackage"), true);
  EXPECT_EQ(report.at("packageSpec"), bj::value(without_bin.tarball.string()));
  ASSERT_EQ(report.at("attempts").as_array().size(), 1u);
  EXPECT_EQ(report.at("attempts").at(0).at("success"), true);
  EXPECT_TRUE(report.at("attempts").at(0).at("mappedError").is_null());

  settings["offlinePackagePath"] = with_bin.tarball.string();
  ok("save_install_settings", bj::object{{"settings", settings}});
  const bj::value installed = ok("install_openclaw", bj::object{});
  EXPECT_EQ(installed.at("message"), "OpenClaw 安装成功（应用内）: 2026.3.13")
      << bj::serialize(installed);
  EXPECT_TRUE(registry_.requests_to("/gone/openclaw").empty()) << "offline means no registry";
  EXPECT_TRUE(fs::exists(command_file()));
}

TEST_F(InstallChannelTest, TheVersionCheckAndTheUpdateOfTheManagedCopy) {
  publish("/good", pack(true));
  const std::string o = registry_.origin();
  presets(o + "/good/", o + "/t/", o + "/q/", o + "/n/");
  start_desktop();
  const bj::value before = ok("check_openclaw_update", bj::object{});
  EXPECT_EQ(before.at("error"), "OpenClaw 未安装");
  EXPECT_EQ(before.at("current_version"), nullptr);
  EXPECT_EQ(before.at("portable_mode"), false);
  EXPECT_EQ(ok("get_openclaw_version", bj::object{}), nullptr);
  ASSERT_EQ(ok("install_openclaw", bj::object{}).at("success"), true);
  EXPECT_EQ(ok("get_openclaw_version", bj::object{}), "2026.3.13");

  // Pinned: the target is the spec's version, no registry asked.
  const std::size_t asked = registry_.requests_to("/good/openclaw").size();
  EXPECT_EQ(ok("check_openclaw_update", bj::object{}),
            (bj::object{{"update_available", false},
                        {"current_version", "2026.3.13"},
                        {"latest_version", "2026.3.13"},
                        {"error", nullptr},
                        {"portable_mode", false},
                        {"update_supported", true},
                        {"action_hint", nullptr}}));
  EXPECT_EQ(registry_.requests_to("/good/openclaw").size(), asked);

  EXPECT_EQ(ok("update_openclaw", bj::object{}),
            (bj::object{{"success", true},
                        {"message", "OpenClaw 已更新到 2026.3.13（应用内）"},
                        {"error", nullptr}}))
      << testing::read_file(log_);
  EXPECT_TRUE(fs::exists(command_file()));

  ok("save_install_settings",
     bj::object{{"settings", bj::object{{"registryPreset", "custom"},
                                        {"registryUrl", "http://127.0.0.1:1/"}}}});
  const bj::value failed = ok("update_openclaw", bj::object{});
  EXPECT_EQ(failed.at("success"), false);
  EXPECT_EQ(failed.at("message"), "OpenClaw 更新失败");
  // npm's own text.
  ASSERT_TRUE(failed.at("error").is_string());
  const std::string error(failed.at("error").as_string());
  EXPECT_NE(error.find("ECONNREFUSED"), std::string::npos) << error;
  EXPECT_EQ(error.find("当前源"), std::string::npos) << "no install advice in place of it";
  EXPECT_TRUE(reports().empty()) << "an update leaves no failure report";

  testing::write_file(data_dir() / "state" / "operations" / "system-mode.json",
                      R"({"readOnly":true})");
  EXPECT_EQ(refused("update_openclaw", bj::object{}),
            "当前处于只读模式，已阻止写操作: installer.update_openclaw");
}

TEST_F(InstallChannelTest, AgentCommandLinesComeFromTheTableOnly) {
  const std::string o = registry_.origin();
  presets(o + "/m/", o + "/t/", o + "/q/", o + "/n/");
  start_desktop();
  EXPECT_EQ(refused("install_local_agent_cli",
                    bj::object{{"agentId", "cursor"}, {"packageSpec", "cursor-agent"}}),
            "不支持的本地 Agent: cursor");
  EXPECT_EQ(ok("install_local_agent_cli", bj::object{{"agentId", "codex"},
                                                     {"packageSpec", "@agentclientprotocol/codex-acp@1.10.0"}}),
            (bj::object{{"success", false},
                        {"message", "本地 Agent 安装被拒绝"},
                        {"error", "agent=codex 只能安装 @openai/codex，收到 "
                                  "@agentclientprotocol/codex-acp@1.10.0"}}));
  EXPECT_TRUE(registry_.requests().empty()) << "a refused spec asks no one";

  // Every registry answers 404: the message names the agent's package, not OpenClaw.
  const bj::value failed = ok("install_local_agent_cli", bj::object{{"agentId", " Gemini "},
                                                                   {"packageSpec", "@google/gemini-cli"}});
  EXPECT_EQ(failed.at("success"), false);
  EXPECT_EQ(failed.at("message"), " Gemini  安装失败");
  EXPECT_TRUE(std::string(failed.at("error").as_string())
                  .starts_with("当前镜像源未收录 @google/gemini-cli 包。当前源: " + o + "/n/"))
      << bj::serialize(failed);
  for (const char* prefix : {"/m/", "/t/", "/q/", "/n/"}) {
    bool asked = false;
    for (const auto& r : registry_.requests()) asked = asked || r.target.starts_with(prefix);
    EXPECT_TRUE(asked) << prefix << " was not tried";
  }
  EXPECT_TRUE(reports().empty()) << "agent installs leave no failure report";
}

}  // namespace
}  // namespace nuvra
