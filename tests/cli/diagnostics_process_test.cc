// `nuvra doctor`, `status` and `ui --json` as processes: sixteen at once while a desktop keeps
// rewriting its status file never read a torn file or fail, and the reports change with it.
#include <gtest/gtest.h>
#include <boost/json/value.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "child_process.h"
#include "platform/host_processes.h"
#include "platform/process.h"
#include "runtime/desktop_observation/desktop_observation.h"
#include "testing/polling.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace {

namespace dobs = nuvra::runtime::desktop_observation;

class DiagnosticsProcessTest : public nuvra::testing::TestEnvironment {};

TEST_F(DiagnosticsProcessTest, SixteenReadersBesideARewrittenStatusFile) {
  const std::uint32_t pid = nuvra::platform::current_process_id();
  const auto self = nuvra::platform::read_host_process(pid);
  ASSERT_TRUE(self && self->executable);
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  // This test process plays the desktop: it rewrites its record as fast as it can.
  std::thread writer([&] {
    while (!stop) {
      auto status = dobs::observe_desktop_runtime(pid, self->start_time_seconds, *self->executable);
      status.worker = writes % 2 ? "warm" : "warming";
      if (dobs::write_desktop_runtime_status(status)) ++writes;
    }
  });
  std::vector<std::future<nuvra_cli_test::Outcome>> runs;
  for (int i = 0; i < 16; ++i) {
    const std::vector<std::string> args = i % 3 == 0 ? std::vector<std::string>{"doctor", "--json"}
                                          : i % 3 == 1
                                              ? std::vector<std::string>{"status", "--json"}
                                              : std::vector<std::string>{"ui", "--json"};
    runs.push_back(
        std::async(std::launch::async, [args] { return nuvra_cli_test::run_nuvra(args); }));
  }
  for (auto& f : runs) {
    const auto r = f.get();
    auto doc = nuvra::json::parse(r.out);
    ASSERT_TRUE(doc.has_value()) << r.out << r.err;
    const boost::json::value* observation = nullptr;
    if (doc->is_array()) {
      EXPECT_EQ(r.exit_code, 0);
      const auto& desktop = doc->as_array().at(3);
      EXPECT_EQ(desktop.at("name"), "Desktop Runtime");
      EXPECT_EQ(desktop.at("passed"), true) << desktop.at("message").as_string();
      continue;
    }
    const auto& o = doc->as_object();
    observation = o.contains("desktopSupervisor") ? &o.at("desktopSupervisor")
                                                  : &o.at("runtime").at("desktopSupervisor");
    EXPECT_EQ(observation->at("observed"), true) << nuvra::json::write(*observation);
    if (o.contains("desktopSupervisor")) {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(o.at("running"), true);
      EXPECT_EQ(o.at("observation"), "desktop_supervisor_projection");
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(writes.load(), 16);
  // The desktop gone: its record ages out and the reports fall back to the host snapshot.
  auto old = dobs::observe_desktop_runtime(pid, self->start_time_seconds, *self->executable);
  old.observed_at_ms -= 60000;
  ASSERT_TRUE(dobs::write_desktop_runtime_status(old));
  const auto stale = nuvra_cli_test::run_nuvra({"status", "--json"});
  const auto doc = nuvra::json::parse(stale.out);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->at("desktopSupervisor").at("reason"), "stale");
  EXPECT_EQ(doc->at("observation"), "host_process_snapshot");
  // A record naming a key twice does not read, though its last values would be observed.
  const std::string fresh = nuvra::to_json_text(
      dobs::observe_desktop_runtime(pid, self->start_time_seconds, *self->executable));
  std::ofstream(dobs::desktop_runtime_status_path(), std::ios::binary | std::ios::trunc)
      << R"({"pid":1,)" + fresh.substr(1);
  const auto doubled = nuvra_cli_test::run_nuvra({"status", "--json"});
  const auto doubled_doc = nuvra::json::parse(doubled.out);
  ASSERT_TRUE(doubled_doc) << doubled.out << doubled.err;
  EXPECT_EQ(nuvra::json::write(doubled_doc->at("desktopSupervisor")),
            R"({"observed":false,"reason":"invalid_projection","scope":"active_data_directory"})");
}

// A rebuild while the desktop runs replaces the program files under it: the kernel then names
// each running program "<path> (deleted)". The doctor and the status still find the desktop
// (its record names the path it started from) and list its worker under that path.
TEST_F(DiagnosticsProcessTest, ADesktopWhoseProgramFilesWereReplacedIsStillFound) {
  namespace fs = std::filesystem;
  const fs::path folder = temp_path() / "desktop";
  fs::create_directories(folder);
  const fs::path program = folder / "nuvra";
  fs::copy_file(NUVRA_CLI_PATH, program);
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  const pid_t worker = ::fork();
  if (worker == 0) {
    ::dup2(in[0], 0);
    ::close(in[0]);
    ::close(in[1]);
    ::execl(program.c_str(), "nuvra", "runtime", "serve", "--stdio", "--mode", "model", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  const auto pid = static_cast<std::uint32_t>(worker);
  std::optional<nuvra::platform::HostProcess> started;
  ASSERT_TRUE(nuvra::testing::eventually([&] {
    started = nuvra::platform::read_host_process(pid);
    return started && started->executable == program;
  }));
  // The worker's process stands for the desktop too: its record is what the desktop writes.
  fs::remove(program);
  fs::copy_file(NUVRA_CLI_PATH, program);
  std::error_code ec;
  ASSERT_TRUE(fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec)
                  .string()
                  .ends_with(" (deleted)"));
  const auto again = nuvra::platform::read_host_process(pid);
  ASSERT_TRUE(again && again->executable);
  EXPECT_EQ(*again->executable, program);
  ASSERT_TRUE(dobs::write_desktop_runtime_status(
      dobs::observe_desktop_runtime(pid, started->start_time_seconds, program)));

  const auto status = nuvra_cli_test::run_nuvra({"status", "--json"});
  const auto doc = nuvra::json::parse(status.out);
  ASSERT_TRUE(doc && doc->is_object()) << status.out << status.err;
  EXPECT_EQ(doc->at("desktopSupervisor").at("observed"), true)
      << nuvra::json::write(doc->at("desktopSupervisor"));
  bool listed = false;
  for (const auto& row : doc->at("processes").as_array()) {
    if (row.at("pid") == pid) listed = row.at("executable") == program.c_str();
  }
  EXPECT_TRUE(listed) << status.out;

  const auto doctor = nuvra_cli_test::run_nuvra({"doctor", "--json"});
  const auto checks = nuvra::json::parse(doctor.out);
  ASSERT_TRUE(checks && checks->is_array()) << doctor.out << doctor.err;
  const auto& desktop = checks->as_array().at(3);
  EXPECT_EQ(desktop.at("name"), "Desktop Runtime");
  EXPECT_EQ(desktop.at("passed"), true) << desktop.at("message").as_string();
  ::close(in[1]);
  ::kill(worker, SIGKILL);
  nuvra_cli_test::wait_exit(worker);
}

// The compatibility reports through the program: the gateway's status follows whoever listens
// on its port, and the system summary names the OpenClaw on PATH and its state folder.
TEST_F(DiagnosticsProcessTest, CompatibilityReportsOfTheGatewayAndTheSystem) {
  // Close-on-exec: the nuvra child must not hold the listener too, or it may be the owner found.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  env_.set("OPENCLAW_GATEWAY_PORT", std::to_string(port));

  const auto listening = nuvra_cli_test::run_nuvra({"status", "--compatibility", "--json"});
  ASSERT_EQ(listening.exit_code, 0) << listening.err;
  const auto gateway =
      nuvra::json::parse(listening.out)->at("compatibility").at("openclaw_gateway");
  EXPECT_EQ(gateway.at("running"), true) << listening.out;
  EXPECT_EQ(gateway.at("port"), port);
  EXPECT_EQ(gateway.at("pid"), nuvra::platform::current_process_id());
  ::close(listener);
  const auto closed = nuvra_cli_test::run_nuvra({"status", "--compatibility", "--json"});
  ASSERT_EQ(closed.exit_code, 0) << closed.err;
  EXPECT_EQ(
      nuvra::json::parse(closed.out)->at("compatibility").at("openclaw_gateway").at("running"),
      false);

  const std::filesystem::path bin = temp_path() / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "openclaw") << "#!/bin/sh\necho 'OpenClaw 2026.2.1'\n";
  std::filesystem::permissions(bin / "openclaw", std::filesystem::perms::owner_all);
  env_.set("PATH", bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
  env_.set("OPENCLAW_STATE_DIR", (temp_path() / "claw").string());
  const auto info = nuvra_cli_test::run_nuvra({"info", "--compatibility", "--json"});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  const auto openclaw = nuvra::json::parse(info.out)->at("compatibility").at("openclaw");
  EXPECT_EQ(openclaw.at("openclaw_installed"), true) << info.out;
  EXPECT_EQ(openclaw.at("openclaw_version"), "OpenClaw 2026.2.1");
  EXPECT_EQ(openclaw.at("config_dir"), boost::json::value((temp_path() / "claw").string()));
  EXPECT_EQ(openclaw.at("os"), "windows");
}

// `doctor --compatibility` appends the desktop doctor's checks, prefixed and never required:
// in JSON with their codes, in text with each line of a several-line report on its own row.
TEST_F(DiagnosticsProcessTest, DoctorWithTheDesktopChecks) {
  env_.set("HOME", (temp_path() / "home").string());
  env_.set("OPENCLAW_STATE_DIR", (temp_path() / "claw").string());
  env_.unset("OPENCLAW_CONFIG_DIR");
  env_.unset("CLAWDBOT_STATE_DIR");
  // nvm's pinned folder leads the extended PATH the desktop doctor's tools are found on.
  const std::filesystem::path bin = temp_path() / "home/.nvm/versions/node/v22.22.0/bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "openclaw") << "#!/bin/sh\n[ \"$1\" = doctor ] || exit 2\n"
                                     "printf 'Gateway: ok\\nChannels: ok\\n'\n";
  std::filesystem::permissions(bin / "openclaw", std::filesystem::perms::owner_all);

  const auto json = nuvra_cli_test::run_nuvra({"doctor", "--compatibility", "--strict", "--json"});
  const auto list = nuvra::json::parse(json.out);
  ASSERT_TRUE(list && list->is_array()) << json.out << json.err;
  std::vector<std::string> compat;
  for (const auto& c : list->as_array()) {
    const std::string name(c.at("name").as_string());
    if (!name.starts_with("Compatibility: ")) continue;
    compat.push_back(name);
    EXPECT_EQ(c.at("code"), "compatibility_adapter") << name;
    EXPECT_EQ(c.at("required"), false) << name;
    EXPECT_EQ(c.at("severity"), c.at("passed").as_bool() ? "info" : "warning") << name;
  }
  EXPECT_EQ(compat,
            (std::vector<std::string>{
                "Compatibility: OpenClaw 安装", "Compatibility: Node.js", "Compatibility: Python",
                "Compatibility: Git", "Compatibility: 配置文件", "Compatibility: 环境变量",
                "Compatibility: Nuvra Video Runtime", "Compatibility: Nuvra Runtime Payload",
                "Compatibility: Nuvra On-device Capabilities", "Compatibility: OpenClaw Doctor"}));
  const auto& last = list->as_array().back();
  EXPECT_EQ(last.at("message"), "Gateway: ok\nChannels: ok\n");
  EXPECT_EQ(last.at("passed"), true);
  // The fresh data directory fails required checks of the CLI's own, not of the adapter's.
  EXPECT_EQ(json.exit_code, 1);

  const auto text = nuvra_cli_test::run_nuvra({"doctor", "--compatibility"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("  PASS    Compatibility: OpenClaw Doctor\n"
                          "          Gateway: ok\n"
                          "          Channels: ok\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("  WARN    Compatibility: Nuvra Runtime Payload\n"
                          "          expectedPayloadVersion=none\n"
                          "          installedPayloadVersion=none\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("\n  19 checks, "), std::string::npos) << text.out;
}

// A data directory whose runtime payload holds the Node the payload is packed with (the one
// scripts/setup-gateway put beside the gateway): the doctor's Node check passes on it, with no
// advice to repair what the installation itself ships.
TEST_F(DiagnosticsProcessTest, ThePayloadsOwnNodePassesTheDoctor) {
  const std::filesystem::path pinned = NUVRA_PAYLOAD_NODE;
  ASSERT_TRUE(std::filesystem::is_regular_file(pinned)) << pinned << ": run scripts/setup";
  const std::filesystem::path node_runtime =
      data_dir() / "components" / "runtime-payload" / "inactive" / "node-runtime";
  std::filesystem::create_directories(node_runtime);
  std::filesystem::create_symlink(pinned, node_runtime / "node.exe");
  const auto run = nuvra_cli_test::run_nuvra({"doctor", "--json"});
  const auto list = nuvra::json::parse(run.out);
  ASSERT_TRUE(list && list->is_array()) << run.out << run.err;
  const boost::json::value* node = nullptr;
  for (const auto& c : list->as_array()) {
    if (c.at("name") == "Node.js") node = &c;
  }
  ASSERT_NE(node, nullptr) << run.out;
  EXPECT_TRUE(std::string(node->at("message").as_string()).ends_with(" (Nuvra managed)"))
      << run.out;
  EXPECT_EQ(node->at("passed"), true) << run.out;
  EXPECT_TRUE(node->at("suggestion").is_null()) << run.out;
  EXPECT_EQ(node->at("severity"), "info") << run.out;
}

}  // namespace
