// NuvraSandboxVMService installed through head-less nuvra_desktop's outside test channel: from
// the main window, with the approved package below the resource folder, through the
// stand-in Windows Installer and service manager; repaired once it is installed but stopped,
// and the installer's cancel and a service that stays stopped answered as such.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/sandbox/windows_service.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/service_manager.h"
#include "platform/standin_root.h"
#include "sandbox_fixture.h"
#include "commands/sandbox/machine/desktop_release_test_support.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/file_site.h"
#include "utils/hash.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class SandboxServiceInstallChannelTest : public testing::DesktopChannelTest {
 protected:
  SandboxServiceInstallChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    // Pipe paths must stay short.
    std::string runtime = "/tmp/nsi-XXXXXX";
    ASSERT_NE(::mkdtemp(runtime.data()), nullptr);
    runtime_ = runtime;
    env_.set("XDG_RUNTIME_DIR", runtime_.string());
    env_.set("NUVRA_RESOURCE_DIR", (temp_path() / "app").string());
    const std::string package = testing::read_file(sandbox_vm::testing::built_service());
    testing::write_file(package_path(), package);
    // The package carries the product code the installer derives.
    testing::write_file(standin() / "msi-packages.json",
                        bj::serialize(bj::object{{sha256_hex_bytes(package),
                                                  sandbox::sandbox_installer_product_code()}}));
  }
  void TearDown() override {
    stop_service();
    DesktopChannelTest::TearDown();
    std::error_code ec;
    fs::remove_all(runtime_, ec);
  }
  fs::path standin() const { return platform::standin_root(); }
  fs::path package_path() const {
    return temp_path() / "app" / "resources" / "runtime-helpers" / "sandbox-vm" / "windows-hcs" /
           "NuvraSandboxVMSetup.msi";
  }
  fs::path system_dir() const { return standin() / "Windows" / "System32"; }
  std::vector<bj::value> installer_runs() const {
    std::vector<bj::value> runs;
    std::istringstream lines(testing::read_file(standin() / "msiexec.log"));
    for (std::string line; std::getline(lines, line);) runs.push_back(bj::parse(line));
    return runs;
  }
  bj::value installer_run(std::string_view mode) const {
    return bj::object{{"program", (system_dir() / "msiexec.exe").string()},
                      {"args", bj::array{mode, package_path().string(), "/norestart"}},
                      {"workingDirectory", system_dir().string()}};
  }
  void stop_service() {
    auto status = platform::query_service_status("NuvraSandboxVMService");
    if (!status || status->process_id == 0) return;
    const auto pid = status->process_id;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    for (int i = 0; i < 1500 && platform::process_alive(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fs::path runtime_;
};

TEST_F(SandboxServiceInstallChannelTest, InstallsRepairsAndReportsTheInstaller) {
  start_desktop();
  EXPECT_EQ(bj::serialize(ok("sandbox_vm_chat_readiness", bj::object{})),
            R"({"available":false,"reason":"sandbox_windows_service_missing","canInstallService":true})");
  EXPECT_EQ(ok("sandbox_vm_install_windows_service", bj::object{}), nullptr) << testing::read_file(log_);
  EXPECT_EQ(installer_runs(), std::vector<bj::value>{installer_run("/i")});
  const fs::path program = standin() / "Program Files" / "Nuvra Sandbox VM" / "NuvraSandboxVMService";
  const bj::value registration =
      bj::parse(testing::read_file(standin() / "services" / "NuvraSandboxVMService.config.json"));
  EXPECT_EQ(registration, (bj::object{{"startType", 2},
                                      {"binaryPathName", "\"" + program.string() + "\" " +
                                                             platform::current_user_sid() +
                                                             " --service-v1"},
                                      {"serviceStartName", "LocalSystem"}}));
  auto status = platform::query_service_status("NuvraSandboxVMService");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->current_state, platform::kServiceRunning);
  // What is still missing now is the image, which the service installer does not mend.
  EXPECT_EQ(bj::serialize(ok("sandbox_vm_chat_readiness", bj::object{})),
            R"({"available":false,"reason":"sandbox_image_not_ready","canInstallImage":true})");
  EXPECT_EQ(refused("sandbox_vm_install_windows_service", bj::object{}),
            "sandbox_windows_install_unavailable");
  EXPECT_EQ(installer_runs().size(), 1u);

  // Installed but stopped: the installer repairs the product and the service runs again.
  stop_service();
  EXPECT_EQ(ok("sandbox_vm_install_windows_service", bj::object{}), nullptr);
  EXPECT_EQ(installer_runs(), (std::vector<bj::value>{installer_run("/i"), installer_run("/famus")}));
  status = platform::query_service_status("NuvraSandboxVMService");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->current_state, platform::kServiceRunning);

  // What the installer answered, judged with the service's state after it.
  stop_service();
  const std::pair<std::string, std::string> outcomes[] = {
      {R"({"exitCode":1602})", "sandbox_windows_install_cancelled"},
      {R"({"exitCode":1223})", "sandbox_windows_install_cancelled"},
      {R"({"exitCode":1603})", "sandbox_windows_install_failed"},
      {R"({"exitCode":3010,"startsService":false})", "sandbox_windows_install_failed"},
  };
  for (const auto& [installer, answer] : outcomes) {
    SCOPED_TRACE(installer);
    testing::write_file(standin() / "msiexec.json", installer);
    EXPECT_EQ(refused("sandbox_vm_install_windows_service", bj::object{}), answer);
  }
  EXPECT_EQ(installer_runs().size(), 6u);
}

// Only the approved package, opened as itself, is ever run.
TEST_F(SandboxServiceInstallChannelTest, AnUnapprovedPackageIsNeverRun) {
  testing::write_file(package_path(), "not the approved installer");
  start_desktop();
  EXPECT_EQ(refused("sandbox_vm_install_windows_service", bj::object{}),
            "sandbox_windows_installer_invalid");
  fs::remove(package_path());
  fs::create_symlink(sandbox_vm::testing::built_service(), package_path());
  EXPECT_EQ(refused("sandbox_vm_install_windows_service", bj::object{}),
            "sandbox_windows_installer_invalid");
  EXPECT_FALSE(fs::exists(standin() / "msiexec.log"));
  EXPECT_FALSE(fs::exists(standin() / "services" / "NuvraSandboxVMService.config.json"));
}

// With the service installed, the chat image is installed from a loopback download host: the
// candidate's smoke test runs in the VM through the helper and the installed service. The
// stand-in guest shares no files back, so the marker never reaches the host and the candidate
// is rejected.
TEST_F(SandboxServiceInstallChannelTest, TheChatImagesSmokeTestRunsThroughTheInstalledService) {
  env_.set("NUVRA_STANDIN_GUEST_PROGRAM", sandbox_vm::testing::built_guest().string());
  env_.set("NUVRA_STANDIN_RAM_DISK_FIXED", "1");
  // The image store's install headroom, whatever this machine's disk holds.
  env_.set("NUVRA_STANDIN_VOLUME_FREE_BYTES", std::to_string(std::uint64_t{64} << 30));
  testing::FileSite site(temp_path() / "site");
  const std::string base = "http://127.0.0.1:" + std::to_string(site.port());
  env_.set("NUVRA_ENDPOINT_SANDBOX_DOWNLOAD", base);
  const auto release = commands::sandbox::release_fixture::publish_desktop_release(
      temp_path() / "site", temp_path() / "src", base, 5, "k", "sandbox-vm-windows");
  // The scratch disk template a run copies; the stand-in package carries only the program.
  testing::write_file(standin() / "Program Files" / "Nuvra Sandbox VM" / "scratch.vhdx",
                      std::string(8192, 's'));
  start_desktop();
  EXPECT_EQ(refused("sandbox_chat_image_install", bj::object{}), "sandbox_windows_service_missing");
  EXPECT_EQ(ok("sandbox_vm_install_windows_service", bj::object{}), nullptr) << testing::read_file(log_);
  EXPECT_EQ(refused("sandbox_chat_image_install", bj::object{}), "sandbox_image_smoke_failed")
      << testing::read_file(standin() / "services" / "NuvraSandboxVMService.log");
  std::vector<std::string> stages;
  for (const auto& line : channel().seen) {
    const auto* o = line.if_object();
    const auto* event = o ? o->if_contains("event") : nullptr;
    if (!event || *event != "sandbox-chat-image-progress") continue;
    const bj::value& p = o->at("payload");
    const bj::value payload = p.is_string() ? bj::parse(p.as_string()) : p;
    std::string stage(payload.at("stage").as_string());
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"index", "downloading", "checking", "starting"}));
  const bj::value state =
      bj::parse(testing::read_file(data_dir() / "runtime" / "sandbox-vm" / "state.json"));
  EXPECT_EQ(state.at("current"), nullptr);
  EXPECT_EQ(state.at("candidate"), nullptr);
  EXPECT_EQ(state.at("rejectedIdentity"), bj::value(release.identity));
}

}  // namespace
}  // namespace nuvra
