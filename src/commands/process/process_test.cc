// Tests of the process commands and the ACP child processes: ids, windows, workspaces, launch
// specifications, and spawn / write / kill with their output, error and close events.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/process/acp_launch.h"
#include "commands/process/acp_processes.h"
#include "commands/process/process_commands.h"
#include "platform/process.h"
#include "storage_plane/data_dir.h"
#include "storage_plane/state_layout.h"
#include "testing/commands/command_cases.h"
#include "tool_launch/testing/gateway_fixture.h"
#include "utils/ids.h"
#include "utils/loopback_port.h"
#include "utils/runtime.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::process {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using tool_launch::testing::eventually;

constexpr std::string_view kFakeOpenClaw = R"sh(#!/bin/sh
case "$(cat "$(dirname "$0")/mode")" in
  echo) exec cat ;;
  big) head -c 20000 /dev/zero | tr '\0' 'x'; exit 0 ;;
  exit3) echo bye; exit 3 ;;
  env) env; pwd; exit 0 ;;
  tree) sleep 30 & echo $! > "$(dirname "$0")/grandchild"; exec sleep 30 ;;
  *) exec sleep 30 ;;
esac
)sh";

class ProcessTest : public nuvra::testing::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // Spawns look up the run workspace bindings.
    ASSERT_TRUE(wiring::register_all_app_migrations());
    storage_plane::reset_caches_for_testing();
    for (const char* name : {"OPENCLAW_STATE_DIR", "CLAWDBOT_STATE_DIR", "OPENCLAW_CONFIG_DIR",
                             "OPENCLAW_GATEWAY_PORT"}) {
      env_.unset(name);
    }
    env_.set("HOME", (temp_path() / "home").string());
    env_.set("PATH", "/usr/bin:/bin");
    reopen_acp_processes_for_testing();
  }

  // A system-wide openclaw on PATH whose "acp" behaves as `mode` says.
  void install_system_openclaw(std::string_view mode) {
    const fs::path bin = temp_path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "openclaw") << kFakeOpenClaw;
    ::chmod((bin / "openclaw").c_str(), 0755);
    std::ofstream(bin / "mode") << mode;
    env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  }

  nuvra::testing::CommandOutcome spawn(const std::string& id, const std::string& source,
                                       const std::string& window = "main",
                                       const std::string& extra = "") {
    return harness().call({.command = "acp_process_spawn",
                           .args = R"({"input":{"processId":")" + id + R"(","sourceId":")" +
                                   source + "\"" + extra + "}}",
                           .window = window});
  }

  std::vector<boost::json::object> events_named(std::string_view name) {
    std::vector<boost::json::object> out;
    for (const auto& e : harness().app().events()) {
      if (e.event == name) out.push_back(boost::json::parse(e.payload_json).as_object());
    }
    return out;
  }

  std::string output_of(const std::string& id) {
    std::string out;
    for (const auto& e : events_named(kAcpOutputEvent)) {
      if (e.at("processId") == boost::json::value(id)) out += e.at("data").as_string();
    }
    return out;
  }

  bool closed(const std::string& id) {
    for (const auto& e : events_named(kAcpCloseEvent)) {
      if (e.at("processId") == boost::json::value(id)) return true;
    }
    return false;
  }
};

TEST(AcpIdsTest, UuidFormsAndWindows) {
  const std::string id = "6f1c2a4e-8b9d-4c3e-a1f2-0123456789ab";
  for (const std::string& ok :
       {id, std::string("6f1c2a4e8b9d4c3ea1f20123456789ab"), "{" + id + "}", "urn:uuid:" + id,
        std::string("6F1C2A4E-8B9D-4C3E-A1F2-0123456789AB")}) {
    EXPECT_TRUE(parses_as_uuid(ok)) << ok;
  }
  for (const std::string& bad : {std::string("not-a-uuid"), id.substr(1), "{" + id, id + "0"}) {
    EXPECT_FALSE(parses_as_uuid(bad)) << bad;
  }
  EXPECT_TRUE(check_acp_window("main"));
  EXPECT_TRUE(check_acp_window("nuvra-chat-window"));
  EXPECT_EQ(check_acp_window("settings").error().text(), kAcpWindowRefused);
}

TEST_F(ProcessTest, LaunchSpecifications) {
  EXPECT_EQ(call("resolve_acp_source_launch_spec", R"({"sourceId":"nuvra_runtime"})").json,
            R"({"available":true,"source":"first_party","command":null,"args":[],"env":{},)"
            R"("status":"ready","message":null})");
  EXPECT_EQ(call("resolve_acp_source_launch_spec", R"({"sourceId":" mystery "})").json,
            R"({"available":false,"source":"unknown","command":null,"args":[],"env":{},)"
            R"("status":"unavailable","message":"mystery: 未知 ACP source: mystery"})");
  EXPECT_EQ(call("resolve_openclaw_acp_launch_spec").json,
            R"({"available":false,"source":"missing","command":null,"args":[],"env":{},)"
            R"("status":"unavailable","message":"未检测到可用的 OpenClaw ACP 执行器。"})");

  install_system_openclaw("echo");
  const AcpSourceLaunchSpec spec = build_acp_source_launch_spec("openclaw_gateway");
  EXPECT_TRUE(spec.available);
  EXPECT_EQ(spec.source, "system");
  EXPECT_EQ(spec.command, "openclaw.cmd");  // where finds the host form of the .cmd name
  EXPECT_EQ(spec.args, (std::vector<std::string>{"acp", "--provenance", "meta"}));
  EXPECT_EQ(spec.env.at("OPENCLAW_GATEWAY_URL"), "ws://127.0.0.1:18889");
  EXPECT_EQ(spec.status, "launchable");
}

TEST_F(ProcessTest, Workspaces) {
  const fs::path temp = fs::canonical(fs::temp_directory_path());
  EXPECT_EQ(resolve_acp_workspace(std::nullopt).value(), temp);
  EXPECT_EQ(resolve_acp_workspace("  ").value(), temp);
  EXPECT_EQ(resolve_acp_workspace(temp_path().string()).error().text(),
            "ACP workspace 未绑定到 Nuvra project/run");
  const fs::path deep = storage_plane::projects_dir() / "a" / "b";
  fs::create_directories(deep);
  EXPECT_EQ(resolve_acp_workspace(deep.string()).value(), fs::canonical(deep));
  std::ofstream(temp_path() / "file") << "x";
  EXPECT_EQ(resolve_acp_workspace((temp_path() / "file").string()).error().text(),
            "ACP workspace 必须是目录");
  EXPECT_THAT(resolve_acp_workspace((temp_path() / "missing").string()).error().text(),
              ::testing::StartsWith("ACP workspace 不可访问: "));
}

TEST_F(ProcessTest, SpawnRefusals) {
  const std::string id = new_uuid_v4();
  EXPECT_EQ(spawn(id, "nuvra_runtime", "settings").error(), kAcpWindowRefused);
  EXPECT_EQ(spawn("nope", "nuvra_runtime").error(), "ACP process id 无效");
  EXPECT_EQ(spawn(id, "nuvra_runtime").error(), "ACP source 不可启动");
  EXPECT_EQ(spawn(id, "mystery").error(), "mystery: 未知 ACP source: mystery");
  EXPECT_EQ(call("acp_process_write", R"({"processId":")" + id + R"(","data":"x"})").error(),
            "ACP process 不存在");
  EXPECT_EQ(call("acp_process_kill", R"({"processId":")" + id + R"("})").error(),
            "ACP process 不存在");
}

TEST_F(ProcessTest, EchoChildWritesKillAndClose) {
  install_system_openclaw("echo");
  const std::string id = new_uuid_v4();
  auto spawned = spawn(" " + id + " ", "openclaw_gateway");
  ASSERT_TRUE(spawned.ok) << spawned.json;
  EXPECT_THAT(spawned.json, ::testing::MatchesRegex(R"(\{"pid":[0-9]+\})"));
  EXPECT_TRUE(acp_process_registered(id));
  EXPECT_EQ(spawn(id, "openclaw_gateway").error(), "ACP process id 已存在");

  EXPECT_EQ(call("acp_process_write", R"({"processId":")" + id + R"(","data":""})").json, "null");
  EXPECT_EQ(call("acp_process_write", R"({"processId":")" + id + R"(","data":"héllo\n"})").json,
            "null");
  ASSERT_TRUE(eventually([&] { return output_of(id) == "héllo\n"; }));

  EXPECT_EQ(call("acp_process_kill", R"({"processId":")" + id + R"("})").json, "null");
  ASSERT_TRUE(eventually([&] { return closed(id); }));
  const auto close = events_named(kAcpCloseEvent).back();
  EXPECT_EQ(boost::json::serialize(close),
            R"({"processId":")" + id + R"(","code":1,"signal":null})");
  EXPECT_FALSE(acp_process_registered(id));
  EXPECT_EQ(call("acp_process_write", R"({"processId":")" + id + R"(","data":"x"})").error(),
            "ACP process 不存在");
}

// The child's readers and exit watcher are the runtime's work: once the program's stop has
// ended them, what the child still writes and its end reach nobody.
TEST_F(ProcessTest, NothingOfAChildIsRelayedOnceTheRuntimeHasStopped) {
  install_system_openclaw("echo");
  const std::string id = new_uuid_v4();
  ASSERT_TRUE(spawn(id, "openclaw_gateway").ok);
  ASSERT_TRUE(write_acp_process("main", id, "before\n"));
  ASSERT_TRUE(eventually([&] { return output_of(id) == "before\n"; }));

  runtime::Runtime::shared().stop();
  ASSERT_TRUE(write_acp_process("main", id, "after\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(kill_acp_process("main", id));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string relayed = output_of(id);
  const bool close_relayed = closed(id);
  runtime::Runtime::shared().start();
  EXPECT_EQ(relayed, "before\n") << "output was relayed after the runtime had stopped";
  EXPECT_FALSE(close_relayed) << "the exit was relayed after the runtime had stopped";
}

// The program's exit ends every agent with what it started in its group, and reaps it; an
// agent asked for after that is refused rather than left running past the program.
TEST_F(ProcessTest, TheExitLeavesNoAgentProcessBehind) {
  install_system_openclaw("tree");
  const std::string id = new_uuid_v4();
  auto spawned = spawn(id, "openclaw_gateway");
  ASSERT_TRUE(spawned.ok) << spawned.json;
  const auto pid = static_cast<pid_t>(boost::json::parse(spawned.json).at("pid").as_int64());
  const fs::path recorded = temp_path() / "bin" / "grandchild";
  pid_t grandchild = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(recorded);
    return static_cast<bool>(in >> grandchild) && grandchild > 0;
  }));
  auto alive = [](pid_t p) { return platform::process_alive(static_cast<std::uint32_t>(p)); };
  ASSERT_TRUE(alive(pid));

  end_acp_processes_for_exit(std::chrono::seconds(5));
  // Reaped by the exit itself: the pid is no longer there at all.
  EXPECT_NE(::kill(pid, 0), 0) << "the agent outlived the exit, or was left unreaped";
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }))
      << "what the agent started outlived the exit";
  EXPECT_FALSE(acp_process_registered(id));

  EXPECT_EQ(spawn(new_uuid_v4(), "openclaw_gateway").error(),
            "启动受控 ACP process 失败: the program is exiting");
}

TEST_F(ProcessTest, LargeOutputAndExitCode) {
  install_system_openclaw("big");
  const std::string big = new_uuid_v4();
  ASSERT_TRUE(spawn(big, "openclaw_gateway").ok);
  ASSERT_TRUE(eventually([&] { return closed(big) && output_of(big).size() == 20000; }));
  EXPECT_EQ(output_of(big), std::string(20000, 'x'));
  EXPECT_GE(events_named(kAcpOutputEvent).size(), 3u);

  std::ofstream(temp_path() / "bin" / "mode") << "exit3";
  const std::string three = new_uuid_v4();
  ASSERT_TRUE(spawn(three, "openclaw_gateway").ok);
  // The output can come after the close event; the test waits for both.
  ASSERT_TRUE(eventually([&] { return closed(three) && output_of(three) == "bye\n"; }));
  EXPECT_FALSE(acp_process_registered(three));
  EXPECT_EQ(events_named(kAcpCloseEvent).back().at("code"), boost::json::value(3));
}

TEST_F(ProcessTest, ChildEnvironmentStartsEmpty) {
  install_system_openclaw("env");
  env_.set("NUVRA_TEST_SECRET", "must-not-pass");
  env_.set("LANG", "C.UTF-8");
  const std::string id = new_uuid_v4();
  ASSERT_TRUE(spawn(id, "openclaw_gateway").ok);
  const std::string cwd_line = fs::canonical(fs::temp_directory_path()).string() + "\n";
  ASSERT_TRUE(eventually([&] { return closed(id) && output_of(id).ends_with(cwd_line); }));
  const std::string out = output_of(id);
  EXPECT_THAT(out, HasSubstr("LANG=C.UTF-8\n"));
  EXPECT_THAT(out, HasSubstr("OPENCLAW_GATEWAY_URL=ws://127.0.0.1:18889\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("NUVRA_TEST_SECRET")));
  EXPECT_THAT(out, HasSubstr(fs::canonical(fs::temp_directory_path()).string() + "\n"));
}

TEST_F(ProcessTest, ConcurrentSpawnsOfOneIdStartOneChild) {
  install_system_openclaw("sleep");
  const std::string id = new_uuid_v4();
  const AcpSourceLaunchSpec spec = build_acp_source_launch_spec("openclaw_gateway");
  const AcpProcessSpawnInput input{.process_id = id, .source_id = "openclaw_gateway"};
  Result<AcpSpawned> results[2] = {fail("unset"), fail("unset")};
  std::thread a([&] { results[0] = spawn_acp_process(harness().app(), id, input, spec); });
  std::thread b([&] { results[1] = spawn_acp_process(harness().app(), id, input, spec); });
  a.join();
  b.join();
  EXPECT_NE(results[0].has_value(), results[1].has_value());
  EXPECT_EQ((results[0] ? results[1] : results[0]).error().text(), "ACP process id 已存在");
  ASSERT_TRUE(kill_acp_process("main", id));
  ASSERT_TRUE(eventually([&] { return closed(id); }));
}

TEST_F(ProcessTest, PortChecks) {
  EXPECT_EQ(call("check_openclaw_installed").json, "false");
  EXPECT_EQ(call("get_openclaw_version").json, "null");
  EXPECT_EQ(call("is_portable_mode").json, "false");
  EXPECT_EQ(call("get_portable_root").json, "null");

  const std::uint16_t free_port = allocate_loopback_port().value();
  EXPECT_EQ(check_port_in_use(free_port).value(), false);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  EXPECT_EQ(call("check_port_in_use", fmt::format(R"({{"port":{}}})", ntohs(addr.sin_port))).json,
            "true");
  ::close(fd);
  // The gateway port is asked through openclaw health, which is missing here.
  EXPECT_EQ(call("check_port_in_use", R"({"port":18889})").json, "false");
}

}  // namespace
}  // namespace nuvra::commands::process

namespace nuvra::commands::process {
namespace {

TEST_F(ProcessTest, BlenderHighestVersionFolderFirst) {
  const fs::path a = temp_path() / "pf";
  const fs::path b = temp_path() / "pf86";
  env_.set("ProgramFiles", a.string());
  env_.set("ProgramFiles(x86)", b.string());
  EXPECT_EQ(local_blender_path(), std::nullopt);
  for (const fs::path& exe : {a / "Blender Foundation" / "Blender 3.6" / "blender.exe",
                              a / "Blender Foundation" / "Blender 4.2" / "blender.exe",
                              b / "Blender Foundation" / "Blender 9.9" / "blender.exe"}) {
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "x";
  }
  // A folder named like the program, and a version folder without it, are passed over.
  fs::create_directories(a / "Blender Foundation" / "Blender 5.0" / "blender.exe");
  fs::create_directories(a / "Blender Foundation" / "Blender 4.9");
  EXPECT_EQ(local_blender_path(),
            (a / "Blender Foundation" / "Blender 4.2" / "blender.exe").string());
  env_.unset("ProgramFiles");
  EXPECT_EQ(local_blender_path(),
            (b / "Blender Foundation" / "Blender 9.9" / "blender.exe").string());
}

}  // namespace
}  // namespace nuvra::commands::process
