// The desktop as `make run` lays it out, head-less: scripts/build-runtime-payload packs a payload
// from a small gateway runtime of the test's own (with the real core tools), and
// scripts/lay-out-desktop places the programs and that payload as an installation has them. The
// desktop then starts tavrel from beside itself, whose descriptor lets the work bar's request
// through; the payload hydrates on the first start and the second start finds it ready and
// unpacks nothing; `nuvra doctor` from the same folder reports it ready.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/loopback_client.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using nuvra::testing::read_file;
using nuvra::testing::read_file_if_present;

// Guards against a hung program; not speed goals.
constexpr auto kStartLimit = std::chrono::seconds(90);

void write_file(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

template <typename Pred>
bool within(std::chrono::seconds limit, Pred done) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// A script's exit code; its output goes to `log`.
int run_script(const std::string& script, const std::vector<std::string>& args,
               const fs::path& log) {
  const pid_t pid = nuvra::testing::spawn_program_logged(script, args, log.string());
  return pid > 0 ? nuvra::testing::wait_exit_code(pid) : -1;
}

// The head-less desktop of the test channel, started from the laid-out folder.
class DesktopLayoutTest : public nuvra::testing::DesktopChannelTest {
 protected:
  DesktopLayoutTest() : DesktopChannelTest("") {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    desktop_ = temp_path() / "desktop";
    program_ = (desktop_ / "nuvra_desktop").string();
  }

  // A gateway runtime as scripts/setup-gateway leaves one, with a stand-in Node that answers
  // the packer's and the validation's questions.
  fs::path fake_gateway_runtime() {
    const fs::path root = temp_path() / "gateway-runtime";
    write_file(root / "node-runtime" / "node.exe",
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               "  --version) echo v24.15.0 ;;\n"
               "  -p) echo 2026.9.6 ;;\n"
               "  *) echo 'openclaw 2026.9.6' ;;\n"
               "esac\n",
               true);
    write_file(root / "runtime" / "node_modules" / "openclaw" / "package.json",
               R"({"name":"openclaw","version":"2026.9.6"})");
    write_file(root / "runtime" / "node_modules" / "openclaw" / "openclaw.mjs", "// entry\n");
    write_file(root / ".installed", "");
    return root;
  }

  void stop_desktop() {
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(nuvra::testing::wait_exit_code(pid_), 0) << read_file(log_);
    pid_ = -1;
  }
  std::string log() const { return read_file_if_present(log_).value_or(""); }

  fs::path install_marker() const {
    return data_dir() / "components" / "runtime-payload" / "install.json";
  }
  fs::path descriptor() const {
    return data_dir() / "state" / "runtime" / "native-work-bar-bridge.json";
  }

  fs::path desktop_;
};

TEST_F(DesktopLayoutTest, TheLaidOutDesktopReachesItsBridgeAndHydratesOnce) {
  const std::string scripts = NUVRA_SCRIPTS_DIR;
  const fs::path payload = temp_path() / "payload";
  env_.set("NUVRA_PAYLOAD_GATEWAY_RUNTIME", fake_gateway_runtime().string());
  env_.set("NUVRA_PAYLOAD_BROWSER_RUNTIME", (temp_path() / "no-browser-runtime").string());
  env_.set("NUVRA_PAYLOAD_OUT", payload.string());
  const fs::path script_log = temp_path() / "scripts.log";
  ASSERT_EQ(run_script(scripts + "/build-runtime-payload", {}, script_log), 0)
      << read_file(script_log);
  ASSERT_EQ(run_script(scripts + "/lay-out-desktop",
                       {NUVRA_BUILD_DIR, desktop_.string(), payload.string()}, script_log),
            0)
      << read_file(script_log);
  for (const char* name : {"nuvra_desktop", "tavrel", "nuvra", "NuvraWorkBarNative.exe"}) {
    EXPECT_TRUE(fs::is_regular_file(desktop_ / name)) << name;
  }

  // First start: the bridge beside the desktop comes up and the payload is unpacked once.
  start_desktop();
  ASSERT_TRUE(within(kStartLimit, [&] { return fs::exists(descriptor()); })) << log();
  const auto bridge = nuvra::json::parse(read_file(descriptor()));
  ASSERT_TRUE(bridge) << read_file(descriptor());
  // The work bar's status request, as its bridge client sends it: the descriptor's address and
  // bearer token on the quick-entry snapshot.
  const std::string base(bridge->at("baseURL").as_string());
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  const std::string body = R"({"input":{}})";
  const int fd = nuvra::testing::connect_loopback(port);
  ASSERT_GE(fd, 0);
  nuvra::testing::send_all(
      fd, "POST /__api/quick_entry_snapshot HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
              std::string(bridge->at("token").as_string()) +
              "\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  const auto reply = nuvra::testing::receive_until_closed(fd, std::chrono::seconds(30));
  ::close(fd);
  EXPECT_TRUE(reply.bytes.starts_with("HTTP/1.1 200")) << reply.bytes;
  EXPECT_NE(log().find("[BrowserUse] started owned tavrel bridge pid="), std::string::npos)
      << log();

  ASSERT_TRUE(within(kStartLimit, [&] {
    return log().find("[StartupPerf] payload.hydrate.marker") != std::string::npos;
  })) << log();
  const auto marker = nuvra::json::parse(read_file(install_marker()));
  ASSERT_TRUE(marker) << read_file(install_marker());
  EXPECT_EQ(marker->at("status"), "ready");
  EXPECT_TRUE(marker->at("coreToolsInstalled").as_bool());
  const std::string installed_at(marker->at("installedAt").as_string());
  stop_desktop();

  // Second start: the hydrated payload is taken as it is.
  start_desktop();
  ASSERT_TRUE(within(kStartLimit, [&] {
    return log().find("[RuntimePayload] startup status ") != std::string::npos;
  })) << log();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string second = log();
  EXPECT_NE(second.find("[RuntimePayload] startup status ready=true, needs_hydration=false, "),
            std::string::npos)
      << second;
  EXPECT_EQ(second.find("payload.hydrate begin"), std::string::npos) << second;
  const auto again = nuvra::json::parse(read_file(install_marker()));
  ASSERT_TRUE(again);
  EXPECT_EQ(std::string(again->at("installedAt").as_string()), installed_at);
  stop_desktop();

  // The command line beside it sees the same payload, ready.
  const fs::path doctor_log = temp_path() / "doctor.log";
  const pid_t doctor = nuvra::testing::spawn_program_logged((desktop_ / "nuvra").string(),
                                                            {"doctor", "--json"},
                                                            doctor_log.string());
  ASSERT_GT(doctor, 0);
  EXPECT_EQ(nuvra::testing::wait_exit_code(doctor), 0) << read_file(doctor_log);
  EXPECT_NE(read_file(doctor_log).find("Nuvra Runtime Payload: Runtime payload is ready"),
            std::string::npos)
      << read_file(doctor_log);
}

}  // namespace
