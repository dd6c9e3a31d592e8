// NuvraWorkBarNative started as a process: flags, the loopback command channel over TCP, and
// the desktop-control driver acting on a GTK fixture window.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "platform/desktop_windows/desktop_windows.h"
#include "platform/environment.h"
#include "platform/text_recognition/text_recognition.h"
#include "testing/fake_desktop_instance.h"
#include "testing/files.h"
#include "testing/loopback_client.h"
#include "testing/polling.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "testing/test_ports.h"
#include "tray_host.h"
#include "utils/image_codec/rgba_codec.h"

// Last: Xlib's macros (Status, None, True) would clash with the names of the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace nuvra {
namespace {
namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string str(const bj::value& v) {
  return v.is_string() ? std::string(v.as_string()) : bj::serialize(v);
}

struct Ran {
  std::string out, err;
  int code = -1;
};

// Runs the program to its end with extra variables, capturing both streams.
Ran run_work_bar(const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::map<std::string, std::string> set;
  for (const auto& [k, v] : env) set.insert_or_assign(k, v);
  const testing::PreparedExec exec(
      NUVRA_WORK_BAR_PROGRAM, args, set,
      {"NUVRA_WORK_BAR_BRIDGE_URL", "NUVRA_WORK_BAR_IPC_ADDR", "NUVRA_WORK_BAR_DESKTOP_EXE",
       "NUVRA_WORK_BAR_STARTED_BY_NUVRA", "NUVRA_WORK_BAR_BRIDGE_DESCRIPTOR"});
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    exec.run();
  }
  ::close(out[1]);
  ::close(err[1]);
  Ran r;
  auto drain = [](int fd, std::string& into) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      into.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
  };
  std::thread t([&] { drain(err[0], r.err); });
  drain(out[0], r.out);
  t.join();
  r.code = testing::wait_exit_code(pid);
  return r;
}

TEST(WorkBarFlags, VersionProbeHelpAndUnknownFlags) {
  const Ran version = run_work_bar({"--show", "--version", "--probe"});
  EXPECT_EQ(version.out, "2.9.30\n");
  EXPECT_EQ(version.code, 0);
  const Ran probe = run_work_bar({"-h", "--probe"}, {{"NUVRA_WORK_BAR_DESKTOP_EXE", " /opt/desk "},
                                                     {"NUVRA_WORK_BAR_STARTED_BY_NUVRA", " On "},
                                                     {"NUVRA_WORK_BAR_IPC_ADDR", "   "}});
  EXPECT_EQ(
      probe.out,
      "NuvraWorkBarNative 2.9.30\nbridge_url=http://127.0.0.1:8787\nipc_addr=127.0.0.1:48783\n"
      "desktop_exe=/opt/desk\nstarted_by_nuvra=true\n");
  EXPECT_EQ(probe.code, 0);
  const Ran help = run_work_bar({"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("\n--probe            Print resolved launch config and exit\n"),
            std::string::npos);
  const Ran unknown = run_work_bar({"--show", "--Version"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err, "Unknown NuvraWorkBarNative flag: --Version\n");
  EXPECT_EQ(unknown.out, help.out);
}

// The probe's five lines name the configured bridge_url; the log line after them says where
// calls really go and why: a readable bridge descriptor wins over the configured address, and a
// bar started by hand with nothing set reads its data directory's.
class WorkBarProbeTest : public testing::TestEnvironment {
 protected:
  // A descriptor as tavrel writes it, naming the loopback port `port`.
  static void write_descriptor(const fs::path& path, int port) {
    testing::write_file(path, R"({"schemaVersion":1,"baseURL":"http://127.0.0.1:)" +
                                  std::to_string(port) +
                                  R"(/","token":"0123456789abcdef0123456789abcdef"})");
  }
};

TEST_F(WorkBarProbeTest, TheProbeSaysWhichBridgeCallsGoToAndWhy) {
  const fs::path own = data_dir() / "state" / "runtime" / "native-work-bar-bridge.json";
  const fs::path given = temp_path() / "given-bridge.json";
  const fs::path missing = temp_path() / "missing-bridge.json";
  write_descriptor(given, 41000);
  struct Case {
    const char* name;
    bool own_descriptor;  // the data directory's tavrel wrote one, on port 33979
    std::vector<std::pair<std::string, std::string>> env;
    std::string bridge_url;  // the probe's second line
    std::string said;        // the log line on standard error
  };
  const std::string prefix = "[NuvraWorkBarNative] bridge calls go to ";
  const Case cases[] = {
      {"started by hand",
       true,
       {},
       "http://127.0.0.1:8787",
       prefix +
           "http://127.0.0.1:33979, from the bridge descriptor of the data directory's "
           "tavrel, " +
           own.string() +
           " (neither NUVRA_WORK_BAR_BRIDGE_DESCRIPTOR nor "
           "NUVRA_WORK_BAR_BRIDGE_URL is set)\n"},
      {"an address given",
       true,
       {{"NUVRA_WORK_BAR_BRIDGE_URL", " http://127.0.0.1:9000 "}},
       "http://127.0.0.1:9000",
       prefix + "http://127.0.0.1:9000, from NUVRA_WORK_BAR_BRIDGE_URL\n"},
      {"a descriptor given",
       true,
       {{"NUVRA_WORK_BAR_BRIDGE_DESCRIPTOR", given.string()},
        {"NUVRA_WORK_BAR_BRIDGE_URL", "http://127.0.0.1:9000"}},
       "http://127.0.0.1:9000",
       prefix + "http://127.0.0.1:41000, from the bridge descriptor " + given.string() +
           " named by NUVRA_WORK_BAR_BRIDGE_DESCRIPTOR\n"},
      {"a missing descriptor given",
       true,
       {{"NUVRA_WORK_BAR_BRIDGE_DESCRIPTOR", missing.string()}},
       "http://127.0.0.1:8787",
       prefix + "http://127.0.0.1:8787, from the built-in default; no valid bridge descriptor at " +
           missing.string() + "\n"},
      {"no bridge yet",
       false,
       {},
       "http://127.0.0.1:8787",
       prefix + "http://127.0.0.1:8787, from the built-in default; no valid bridge descriptor at " +
           own.string() + "\n"},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    fs::remove(own, ignored);
    if (c.own_descriptor) write_descriptor(own, 33979);
    const Ran probe = run_work_bar({"--probe"}, c.env);
    EXPECT_EQ(probe.code, 0) << c.name;
    EXPECT_EQ(probe.out, "NuvraWorkBarNative 2.9.30\nbridge_url=" + c.bridge_url +
                             "\nipc_addr=127.0.0.1:48783\ndesktop_exe=(unset)\n"
                             "started_by_nuvra=false\n")
        << c.name;
    EXPECT_EQ(probe.err, c.said) << c.name;
  }
  // The help keeps its lines and says after them how the address is found.
  const Ran help = run_work_bar({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out.find("NuvraWorkBarNative 2.9.30\n\n"), 0u) << help.out;
  EXPECT_EQ(help.err,
            "[NuvraWorkBarNative] The bridge address: the one in the bridge descriptor "
            "NUVRA_WORK_BAR_BRIDGE_DESCRIPTOR names; with neither that nor "
            "NUVRA_WORK_BAR_BRIDGE_URL set (a bar started by hand), the one in the descriptor the "
            "data directory's tavrel writes, <data directory>/state/runtime/"
            "native-work-bar-bridge.json; else NUVRA_WORK_BAR_BRIDGE_URL, else "
            "http://127.0.0.1:8787. --probe says which address calls go to and where it came "
            "from.\n");
}

// One running work bar on a port of its own.
class WorkBarProcessTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    if (getenv("NUVRA_XVFB_MISSING")) GTEST_SKIP() << "no Xvfb";
    port_ = testing::free_loopback_port();
    env_.set("NUVRA_WORK_BAR_IPC_ADDR", "127.0.0.1:" + std::to_string(port_));
    env_.set("NUVRA_STANDIN_ROOT", standin_root().string());
    env_.set("TMPDIR", (temp_path() / "tmp").string());
    fs::create_directories(temp_path() / "tmp");
    env_.set("FIXTURE_LOG", fixture_log().string());
  }
  void TearDown() override {
    for (pid_t pid : {bar_, fixture_}) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        testing::wait_exit_code(pid);
      }
    }
  }

  fs::path bar_log() const { return temp_path() / "work-bar.log"; }
  fs::path fixture_log() const { return temp_path() / "fixture.log"; }

  void start_bar(std::vector<std::string> args = {}) {
    bar_ = testing::spawn_program_logged(NUVRA_WORK_BAR_PROGRAM, args, bar_log().string());
    ASSERT_GT(bar_, 0);
    ASSERT_TRUE(testing::eventually([&] {
      return testing::read_file_if_present(bar_log()).value_or("").find(
                 "IPC listening on 127.0.0.1:") != std::string::npos;
    })) << testing::read_file_if_present(bar_log()).value_or("");
  }
  void start_fixture() {
    fixture_ = testing::spawn_program_logged(NUVRA_WORK_BAR_FIXTURE, {},
                                             (temp_path() / "fx.out").string());
    ASSERT_GT(fixture_, 0);
    ASSERT_TRUE(
        testing::eventually([&] { return fixture_lines().find("ready") != std::string::npos; }));
    // Mapped and known to the accessibility bus.
    ASSERT_TRUE(testing::eventually([&] {
      auto bound =
          driver("desktop.window.bind", bj::object{{"windowTitleHint", "work bar fixture"}});
      return bound.at("ok").as_bool();
    }));
    // GTK registers its widgets' interfaces with the accessibility bus after the window maps.
    ASSERT_TRUE(testing::eventually([&] {
      auto observed = driver("desktop.window.observe", fixture_target());
      for (const auto& c : observed.at("observation").at("uiaChildren").as_array())
        if (c.at("elementId") == "uia:50000:0:Press_Me" &&
            c.at("supportedPatterns").at("invoke").as_bool())
          return true;
      return false;
    }));
  }
  std::string fixture_lines() { return testing::read_file_if_present(fixture_log()).value_or(""); }

  std::string exchange(std::string_view bytes, bool close_write = true,
                       std::chrono::milliseconds limit = 20s) {
    const int fd = testing::connect_loopback(port_);
    EXPECT_GE(fd, 0);
    testing::send_all(fd, bytes);
    if (close_write) ::shutdown(fd, SHUT_WR);
    testing::Received r = testing::receive_until_closed(fd, limit);
    ::close(fd);
    // Every reply ends with an orderly close, also when the peer sent more than its line.
    EXPECT_FALSE(r.reset) << "reset after " << r.bytes;
    return r.bytes;
  }
  bj::value driver(std::string_view kind, bj::value payload = nullptr) {
    bj::object line{{"schemaVersion", 1}, {"command", kind}, {"payload", std::move(payload)}};
    const std::string reply = exchange(bj::serialize(line) + "\n", false);
    EXPECT_EQ(reply.find('\n'), reply.size() - 1) << reply;
    return bj::parse(reply);
  }
  bj::value fixture_target() { return bj::object{{"windowTitleHint", "Work Bar Fixture"}}; }
  bj::object with_target(bj::object extra) {
    extra["windowTitleHint"] = "Work Bar Fixture";
    return extra;
  }

  int port_ = 0;
  pid_t bar_ = -1;
  pid_t fixture_ = -1;
};

TEST_F(WorkBarProcessTest, ChannelLinesAndReplies) {
  start_bar();
  const std::pair<std::string, std::string> cases[] = {
      {"probe\n", R"({"ok":true,"schemaVersion":1,"status":"ready"})"},
      {" show \r\n", R"({"ok":true,"schemaVersion":1,"status":"show"})"},
      {"hide\n", R"({"ok":true,"schemaVersion":1,"status":"hide"})"},
      {"SHOW\n", R"({"error":"unknown_command","ok":false,"schemaVersion":1})"},
      {R"({"schemaVersion":1,"command":"show","payload":{"source":"nuvra-desktop","input":"hi"}})"
       "\n",
       R"({"ok":true,"schemaVersion":1,"status":"show"})"},
      {R"({"schemaVersion":2,"command":"probe"})"
       "\n",
       R"({"error":"unsupported_schema_version:2","ok":false,"schemaVersion":1})"},
      {R"({"schemaVersion":"1","command":"probe"})"
       "\n",
       R"({"ok":true,"schemaVersion":1,"status":"ready"})"},
      {R"({"command":"  "})"
       "\n",
       R"({"error":"missing_command","ok":false,"schemaVersion":1})"},
      {"", R"({"error":"empty_command","ok":false,"schemaVersion":1})"},
      {"probe\nquit\n", R"({"ok":true,"schemaVersion":1,"status":"ready"})"},
      {"hide\n" + std::string(100000, 'x') + "\n",
       R"({"ok":true,"schemaVersion":1,"status":"hide"})"},
  };
  for (const auto& [line, reply] : cases) EXPECT_EQ(exchange(line), reply + "\n") << line;
  EXPECT_EQ(exchange("{\n").rfind(R"({"error":"invalid_json: )", 0), 0u);
  // The second line of the two above was discarded: the work bar still runs.
  EXPECT_EQ(::kill(bar_, 0), 0);
}

TEST_F(WorkBarProcessTest, ASilentPeerIsCutOffAndLaterCommandsAreServed) {
  start_bar();
  const int silent = testing::connect_loopback(port_);
  testing::send_all(silent, "sho");
  std::string later;
  std::thread next([&] { later = exchange("probe\n"); });
  const testing::Received cut = testing::receive_until_closed(silent, 30s);
  ::close(silent);
  next.join();
  EXPECT_EQ(cut.bytes, "error read_failed\n");
  EXPECT_TRUE(cut.closed);
  EXPECT_EQ(later, "{\"ok\":true,\"schemaVersion\":1,\"status\":\"ready\"}\n");
}

TEST_F(WorkBarProcessTest, OnlyLoopbackAddressesAreBoundAndASecondCopyKeepsOff) {
  start_bar();
  const fs::path second = temp_path() / "second.log";
  const pid_t other = testing::spawn_program_logged(NUVRA_WORK_BAR_PROGRAM, {}, second.string());
  EXPECT_TRUE(testing::eventually([&] {
    return testing::read_file_if_present(second).value_or("").find(
               "[NuvraWorkBarNative] IPC bind failed on 127.0.0.1:" + std::to_string(port_) +
               ": ") != std::string::npos;
  }));
  EXPECT_EQ(::kill(other, 0), 0) << "a second copy keeps its window without a channel";
  ::kill(other, SIGKILL);
  testing::wait_exit_code(other);
  env_.set("NUVRA_WORK_BAR_IPC_ADDR", "0.0.0.0:" + std::to_string(testing::free_loopback_port()));
  const fs::path open = temp_path() / "open.log";
  const pid_t any = testing::spawn_program_logged(NUVRA_WORK_BAR_PROGRAM, {}, open.string());
  EXPECT_TRUE(testing::eventually([&] {
    return testing::read_file_if_present(open).value_or("").find("IPC bind failed on 0.0.0.0:") !=
           std::string::npos;
  }));
  ::kill(any, SIGKILL);
  testing::wait_exit_code(any);
  // "quit" ends the first one.
  EXPECT_EQ(exchange("quit\n"), "{\"ok\":true,\"schemaVersion\":1,\"status\":\"quit\"}\n");
  EXPECT_EQ(testing::wait_exit_code(bar_), 0);
  bar_ = -1;
}

// Started alone, with no session bus to join: neither the panel's tray icon nor the driver may
// start a bus of their own, which would outlive the bar. A stand-in dbus-launch first on the
// search path, where GLib looks for it, notes every call.
TEST_F(WorkBarProcessTest, WithoutASessionBusItStartsNoBusOfItsOwn) {
  const fs::path bin = temp_path() / "bin";
  const fs::path calls = temp_path() / "dbus-launch.calls";
  testing::write_file(bin / "dbus-launch",
                      "#!/bin/sh\necho \"$@\" >> '" + calls.string() + "'\nexit 1\n");
  fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
  env_.set("PATH", bin.string() + ":" + platform::env_text("PATH").value_or("/usr/bin:/bin"));
  env_.unset("DBUS_SESSION_BUS_ADDRESS");
  const struct {
    const char* name;
    bool runtime_folder;
  } cases[] = {{"no runtime folder", false}, {"a runtime folder without a bus", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.runtime_folder) {
      const fs::path runtime = temp_path() / "runtime";
      fs::create_directories(runtime);
      fs::permissions(runtime, fs::perms::owner_all);
      env_.set("XDG_RUNTIME_DIR", runtime.string());
    } else {
      env_.unset("XDG_RUNTIME_DIR");
    }
    fs::remove(bar_log());
    start_bar({"--show"});
    // The driver still reaches the accessibility bus the display names.
    EXPECT_TRUE(driver("desktop.window.list").at("windows").is_array());
    EXPECT_EQ(exchange("quit\n"), "{\"ok\":true,\"schemaVersion\":1,\"status\":\"quit\"}\n");
    EXPECT_EQ(testing::wait_exit_code(bar_), 0)
        << testing::read_file_if_present(bar_log()).value_or("");
    bar_ = -1;
    EXPECT_FALSE(fs::exists(calls)) << testing::read_file_if_present(calls).value_or("");
    fs::remove(calls);
  }
}

// A left click on the tray icon, as a tray host on the session bus reports it (the item's
// Activate), shows the hidden panel; the icon has no menu, and a middle click does nothing.
TEST_F(WorkBarProcessTest, ALeftClickOnTheTrayIconShowsThePanel) {
  testing::TrayHost host(temp_path() / "tray-host");
  ASSERT_FALSE(host.address().empty()) << "the session bus did not start";
  ASSERT_TRUE(host.watching()) << "the tray host did not get its name";
  env_.set("DBUS_SESSION_BUS_ADDRESS", host.address());
  start_bar();
  std::optional<testing::TrayHost::Item> item;
  ASSERT_TRUE(testing::eventually([&] { return (item = host.item()).has_value(); }))
      << testing::read_file_if_present(bar_log()).value_or("");
  const auto panel_shown = [] {
    for (platform::WindowHandle w : platform::top_level_windows()) {
      if (platform::window_title(w) == "Nuvra Work Bar" && platform::is_window_visible(w)) {
        return true;
      }
    }
    return false;
  };
  EXPECT_EQ(host.property(*item, "Menu"), std::optional<std::string>("'/'"));
  // The application's icon beside the program, the one the desktop's own tray icon shows.
  const fs::path icons = fs::path(NUVRA_WORK_BAR_PROGRAM).parent_path() / "resources" / "icons";
  ASSERT_TRUE(fs::is_regular_file(icons / "nuvra.png"));
  EXPECT_EQ(host.property(*item, "IconName"), std::optional<std::string>("'nuvra'"));
  EXPECT_EQ(host.property(*item, "IconThemePath"), "'" + icons.string() + "'");
  EXPECT_EQ(host.call(*item, "SecondaryActivate"), std::nullopt);
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(panel_shown()) << "a middle click showed the panel";
  EXPECT_EQ(host.call(*item, "Activate"), std::nullopt);
  EXPECT_TRUE(testing::eventually(panel_shown)) << "the click did not show the panel";
}

// Ended by SIGTERM while its tray icon is registered with a tray host on the session bus, the
// bar is gone at once: nothing it holds on the bus (its item, the host's watch) waits to be let
// go first. Half a second is a small part of the 1 to 1.5 s a bar left to the system's init
// to collect seems to take.
TEST_F(WorkBarProcessTest, SigtermEndsTheBarAtOnceBesideATrayHost) {
  testing::TrayHost host(temp_path() / "tray-host");
  ASSERT_FALSE(host.address().empty()) << "the session bus did not start";
  ASSERT_TRUE(host.watching()) << "the tray host did not get its name";
  env_.set("DBUS_SESSION_BUS_ADDRESS", host.address());
  start_bar({"--show"});
  ASSERT_TRUE(testing::eventually([&] { return host.item().has_value(); }))
      << testing::read_file_if_present(bar_log()).value_or("");
  // 128 + SIGTERM: ended by the signal itself, well before the SIGKILL that would follow.
  EXPECT_EQ(testing::stop_program(bar_, std::chrono::milliseconds(500)), 128 + SIGTERM);
  bar_ = -1;
}

TEST_F(WorkBarProcessTest, ProbeAndAbortTouchNoWindow) {
  start_bar();
  EXPECT_EQ(
      exchange("desktop.action.abort\n"),
      R"({"driverHost":"workbar_native","ok":true,"schemaVersion":1,"status":"aborted","substrateId":"windows_uia"})"
      "\n");
  const bj::value probe = driver("desktop.permissions.probe");
  EXPECT_EQ(probe.at("driver").at("inputDesktop").at("name"), "Default");
  EXPECT_EQ(probe.at("driver").at("inputDesktop").at("risk"), "normal");
  EXPECT_EQ(probe.at("capabilities").at("uiaObservation"), "root_and_children");
}

TEST_F(WorkBarProcessTest, WindowsAreListedBoundObservedAndActivated) {
  start_bar();
  start_fixture();
  const bj::value list = driver("desktop.window.list");
  const bj::array& windows = list.at("windows").as_array();
  ASSERT_FALSE(windows.empty());
  EXPECT_LE(windows.size(), 24u);
  const bj::value* fixture = nullptr;
  for (const auto& w : windows)
    if (w.at("title") == "Work Bar Fixture") fixture = &w;
  ASSERT_NE(fixture, nullptr) << bj::serialize(list);
  EXPECT_EQ(fixture->at("processId"), fixture_);
  EXPECT_EQ(fixture->at("driverSafety").at("risk"), "normal");
  const std::string hwnd(fixture->at("hwnd").as_string());
  EXPECT_EQ(str(fixture->at("windowSignature")),
            "windows:" + std::to_string(fixture_) + ":" + hwnd + ":Work_Bar_Fixture");

  const bj::value bound = driver("desktop.window.bind", bj::object{{"targetPid", fixture_}});
  EXPECT_EQ(bound.at("status"), "bound");
  EXPECT_EQ(str(bound.at("binding").at("hwnd")), hwnd);
  EXPECT_EQ(driver("desktop.window.bind", bj::object{{"hwnd", "+12345678"}}).at("error"),
            "window_not_found");

  const bj::value observed = driver("desktop.window.observe", bj::object{{"hwnd", hwnd}});
  const bj::value& o = observed.at("observation");
  EXPECT_EQ(o.at("kind"), "uia_window_root") << bj::serialize(observed);
  EXPECT_EQ(o.at("uiaRoot").at("controlType"), 50032);
  EXPECT_EQ(str(o.at("uiaRoot").at("nativeWindowHandle")), hwnd);
  const bj::array& children = o.at("uiaChildren").as_array();
  EXPECT_EQ(o.at("uiaChildCount"), children.size());
  EXPECT_LE(children.size(), 96u);
  bool entry = false, button = false;
  for (const auto& c : children) {
    entry |= c.at("elementId") == "uia:50004:0:name-field";
    button |= c.at("elementId") == "uia:50000:0:Press_Me";
  }
  EXPECT_TRUE(entry && button) << bj::serialize(o);

  const bj::value activated = driver("desktop.window.activate", bj::object{{"hwnd", hwnd}});
  EXPECT_EQ(activated.at("status"), "activated") << bj::serialize(activated);
  EXPECT_EQ(str(activated.at("receipt").at("postObservationRef")),
            "windows-work-bar://window/" + hwnd + "/foreground");
  EXPECT_EQ(activated.at("activation").at("targetRootHwnd"), std::stoll(hwnd));
}

TEST_F(WorkBarProcessTest, ElementActionsReachTheFixture) {
  start_bar();
  start_fixture();
  const bj::value observed = driver("desktop.window.observe", fixture_target());
  const std::string signature(
      observed.at("observation").at("window").at("windowSignature").as_string());
  auto element = [&](std::string_view kind, bj::object extra) {
    extra["expectedWindowSignature"] = signature;
    return driver(kind, std::move(extra));
  };
  const bj::value clicked =
      element("desktop.element.click", {{"elementId", "uia:50000:0:Press_Me"}});
  EXPECT_EQ(clicked.at("status"), "completed") << bj::serialize(clicked);
  EXPECT_EQ(str(clicked.at("elementAction").at("windowSignature")), signature);
  EXPECT_TRUE(
      testing::eventually([&] { return fixture_lines().find("clicked") != std::string::npos; }));

  const bj::value set =
      element("desktop.element.set_value",
              {{"elementId", "uia:50004:0:name-field"}, {"value", "Ada Lovelace"}});
  EXPECT_EQ(set.at("receipt").at("strategy"), "uia_value_set") << bj::serialize(set);
  EXPECT_TRUE(testing::eventually(
      [&] { return fixture_lines().find("entry Ada Lovelace") != std::string::npos; }));

  const bj::value focused =
      element("desktop.element.focus", {{"elementId", "uia:50004:0:name-field"}});
  EXPECT_EQ(focused.at("status"), "completed") << bj::serialize(focused);
  EXPECT_EQ(focused.at("elementAction").at("element").at("hasKeyboardFocus"), true);

  // The list's second row is selected, the scrolled pane moves down.
  const bj::array& children = observed.at("observation").at("uiaChildren").as_array();
  std::string second_row, pane;
  for (const auto& c : children) {
    if (c.at("controlType") == 50007 && c.at("supportedPatterns").at("selectionItem").as_bool())
      second_row = str(c.at("elementId"));  // the last of them
    if (c.at("supportedPatterns").at("scroll").as_bool() && pane.empty())
      pane = str(c.at("elementId"));
  }
  ASSERT_FALSE(second_row.empty());
  const bj::value selected = element("desktop.element.select", {{"elementId", second_row}});
  EXPECT_EQ(selected.at("elementAction").at("element").at("selected"), true)
      << bj::serialize(selected);
  EXPECT_TRUE(
      testing::eventually([&] { return fixture_lines().find("selected 1") != std::string::npos; }));
  ASSERT_FALSE(pane.empty());
  const bj::value scrolled = element("desktop.element.scroll", {{"elementId", pane}, {"pages", 2}});
  EXPECT_EQ(scrolled.at("elementAction").at("kind"), "element_scroll") << bj::serialize(scrolled);
  EXPECT_TRUE(
      testing::eventually([&] { return fixture_lines().find("scrolled ") != std::string::npos; }));

  // Refusals.
  EXPECT_EQ(element("desktop.element.click", {{"elementId", "uia:50004:0:name-field"}}).at("error"),
            "action_not_supported");
  EXPECT_EQ(
      element("desktop.element.set_value", {{"elementId", "uia:50004:0:name-field"}}).at("error"),
      "missing_value");
  EXPECT_EQ(element("desktop.element.click", {{"elementId", "uia:50000:0:Gone"}}).at("error"),
            "stale_element");
  EXPECT_EQ(element("desktop.element.scroll", {{"elementId", "uia:50000:0:Press_Me"}}).at("error"),
            "action_not_supported");
  EXPECT_EQ(driver("desktop.element.click", with_target({{"elementId", " "}})).at("error"),
            "element_action_target_invalid");
  const bj::value stale =
      driver("desktop.element.click", bj::object{{"elementId", "uia:50000:0:Press_Me"},
                                                 {"expectedWindowSignature", signature + "x"}});
  EXPECT_EQ(stale.at("error"), "stale_observation");
  EXPECT_NE(testing::read_file(bar_log()).find(
                "desktop.element.click target mismatch expected=" + signature + "x"),
            std::string::npos);
}

TEST_F(WorkBarProcessTest, TypedTextAndHotkeysArriveInTheFixture) {
  start_bar();
  start_fixture();
  const bj::value observed = driver("desktop.window.observe", fixture_target());
  const std::string signature(
      observed.at("observation").at("window").at("windowSignature").as_string());
  driver("desktop.element.focus", bj::object{{"elementId", "uia:50004:0:name-field"},
                                             {"expectedWindowSignature", signature}});
  const bj::value typed =
      driver("desktop.text.input",
             with_target({{"text", " Hi \xC3\xA9!"}, {"submitAfterInput", " Yes "}}));
  EXPECT_EQ(typed.at("status"), "completed") << bj::serialize(typed);
  EXPECT_EQ(typed.at("textInput").at("scalarCount"), 6);
  EXPECT_EQ(typed.at("textInput").at("submitAfterInput"), true);
  EXPECT_TRUE(testing::eventually([&] {
    return fixture_lines().find("entry  Hi \xC3\xA9!") != std::string::npos;
  })) << fixture_lines();
  EXPECT_TRUE(
      testing::eventually([&] { return fixture_lines().find("enter") != std::string::npos; }));

  const bj::value hotkey =
      driver("desktop.hotkey.send",
             with_target({{"key", " a "}, {"modifiers", bj::array{"ctrl", " Control ", 7, ""}}}));
  EXPECT_EQ(hotkey.at("hotkey").at("modifiers"), (bj::array{"ctrl", "control"}))
      << bj::serialize(hotkey);
  EXPECT_EQ(hotkey.at("receipt").at("targetSummary"), "hotkey:ctrl+control+a");
  EXPECT_TRUE(testing::eventually([&] {
    return fixture_lines().find("key a ctrl") != std::string::npos;
  })) << fixture_lines();

  const struct {
    const char* kind;
    bj::object args;
    const char* code;
  } refusals[] = {
      {"desktop.text.input", with_target({{"text", "   "}}), "missing_text"},
      {"desktop.text.input", with_target({{"text", std::string(4097, 'x')}}),
       "text_input_too_large"},
      {"desktop.text.input", {{"hwnd", 0}, {"text", "x"}}, "target_not_matched"},
      {"desktop.hotkey.send", with_target({}), "missing_key"},
      {"desktop.hotkey.send", with_target({{"key", "F5"}}), "hotkey_key_not_supported"},
      {"desktop.hotkey.send", with_target({{"key", "a"}, {"modifiers", bj::array{"win"}}}),
       "hotkey_modifier_not_supported"},
  };
  for (const auto& r : refusals) {
    const bj::value reply = driver(r.kind, r.args);
    EXPECT_EQ(reply.at("ok"), false) << r.code;
    EXPECT_EQ(reply.at("blockerCode"), r.code) << bj::serialize(reply);
  }
  EXPECT_EQ(fixture_lines().find(std::string(20, 'x')), std::string::npos)
      << "nothing of the refused text is typed";
}

TEST_F(WorkBarProcessTest, PointerActionsUseWindowLocalPoints) {
  start_bar();
  start_fixture();
  const bj::value bound = driver("desktop.window.bind", fixture_target());
  const bj::value rect = bound.at("binding").at("rect");
  const int width = static_cast<int>(rect.at("width").as_int64());
  const int height = static_cast<int>(rect.at("height").as_int64());
  // A point of the canvas near the bottom of the window.
  const int cx = 60, cy = height - 40;

  const bj::value outside = driver("desktop.hit_test", with_target({{"x", width + 50}, {"y", 5}}));
  EXPECT_EQ(outside.at("ok"), true);
  EXPECT_EQ(outside.at("status"), "blocked");
  EXPECT_EQ(outside.at("hitTest").at("blockerCode"), "hit_test_outside_target_rect");
  const bj::value inside =
      driver("desktop.hit_test", with_target({{"point", bj::object{{"x", cx}, {"y", cy}}}}));
  EXPECT_EQ(inside.at("status"), "passed") << bj::serialize(inside);

  const bj::value click = driver("desktop.coordinate.click",
                                 with_target({{"x", cx}, {"y", "  " + std::to_string(cy)}}));
  EXPECT_EQ(click.at("status"), "completed") << bj::serialize(click);
  EXPECT_EQ(str(click.at("receipt").at("targetSummary")),
            "coordinate_click:" + std::to_string(fixture_) + ":" + std::to_string(cx) + "," +
                std::to_string(cy));
  EXPECT_TRUE(testing::eventually([&] {
    return fixture_lines().find("release") != std::string::npos;
  })) << fixture_lines();

  const bj::value drag = driver("desktop.coordinate.drag",
                                with_target({{"fromPoint", bj::object{{"x", cx}, {"y", cy}}},
                                             {"to_x", cx + 100},
                                             {"to_y", cy - 10},
                                             {"durationMs", 10}}));
  EXPECT_EQ(drag.at("coordinateDrag").at("durationMs"), 50) << bj::serialize(drag);
  EXPECT_TRUE(testing::eventually([&] {
    const std::string l = fixture_lines();
    return l.find("motion") != std::string::npos && l.rfind("release ") > l.rfind("press ");
  }));
  // The button went down at the start and came up 100 right and 10 up from it.
  const std::string lines = fixture_lines();
  int px = 0, py = 0, rx = 0, ry = 0;
  const auto last_press = lines.rfind("press ");
  const auto last_release = lines.rfind("release ");
  ASSERT_NE(last_release, std::string::npos);
  ASSERT_EQ(std::sscanf(lines.c_str() + last_press, "press %d %d", &px, &py), 2);
  ASSERT_EQ(std::sscanf(lines.c_str() + last_release, "release %d %d", &rx, &ry), 2);
  EXPECT_EQ(rx - px, 100) << lines;
  EXPECT_EQ(ry - py, -10) << lines;
  EXPECT_GT(last_release, last_press);

  const struct {
    const char* kind;
    bj::object args;
    const char* code;
  } refusals[] = {
      {"desktop.coordinate.click",
       with_target({{"x", cx}, {"y", cy}, {"coordinateSpace", "Screen"}}),
       "coordinate_space_not_allowed"},
      {"desktop.coordinate.click", with_target({{"x", cx}}), "missing_point"},
      {"desktop.coordinate.click", with_target({{"x", cx}, {"y", cy}, {"button", "right"}}),
       "button_not_supported"},
      {"desktop.coordinate.click", with_target({{"x", -30}, {"y", cy}}),
       "hit_test_outside_target_rect"},
      {"desktop.coordinate.drag", with_target({{"fromPoint", bj::object{{"x", 1}, {"y", 1}}}}),
       "missing_point"},
      {"desktop.coordinate.drag",
       with_target(
           {{"fromPoint", bj::object{{"x", 1}, {"y", 1}, {"coordinateSpace", "screen_absolute"}}},
            {"toPoint", bj::object{{"x", 2}, {"y", 2}}}}),
       "coordinate_space_not_allowed"},
      {"desktop.hit_test", with_target({}), "missing_point"},
      {"desktop.hit_test", bj::object{{"hwnd", -5}, {"x", 1}, {"y", 1}}, "window_not_found"},
  };
  for (const auto& r : refusals) {
    const bj::value reply = driver(r.kind, r.args);
    EXPECT_EQ(reply.at("blockerCode"), r.code) << r.kind << " " << bj::serialize(reply);
  }
}

TEST_F(WorkBarProcessTest, AScreenshotIsAPngOfTheWindowsSize) {
  start_bar();
  start_fixture();
  const bj::value bound = driver("desktop.window.bind", fixture_target());
  const bj::value shot =
      driver("desktop.screenshot.capture",
             bj::object{{"targetPid", fixture_}, {"windowTitleHint", "work bar FIXTURE"}});
  ASSERT_EQ(shot.at("status"), "captured") << bj::serialize(shot);
  const std::string path(shot.at("screenshot").at("filePath").as_string());
  EXPECT_EQ(str(shot.at("receipt").at("postObservationRef")), path);
  EXPECT_EQ(fs::path(path).parent_path(), temp_path() / "tmp" / "Nuvra" / "work-bar-screenshots");
  EXPECT_EQ(fs::path(path).filename().string().rfind(
                "nuvra-window-" + std::to_string(fixture_) + "-WorkBarFixture-", 0),
            0u);
  const std::string bytes = testing::read_file(path);
  EXPECT_EQ(shot.at("screenshot").at("byteCount"), bytes.size());
  const auto size =
      image_codec::read_image_size(image_codec::byte_span(bytes), image_codec::ImageFormat::kPng);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, bound.at("binding").at("rect").at("width").as_int64());
  EXPECT_EQ(size->height, bound.at("binding").at("rect").at("height").as_int64());
  // Only finished pictures are left in the folder.
  for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path()))
    EXPECT_EQ(entry.path().extension(), ".png") << entry.path();
  // A title that only contains the hint does not match when a pid is given.
  EXPECT_EQ(driver("desktop.screenshot.capture",
                   bj::object{{"targetPid", fixture_}, {"windowTitleHint", "Fixture"}})
                .at("error"),
            "window_not_found");
}

// Everything under a folder, as bytes: what a program stored there, whatever the format.
std::string folder_bytes(const fs::path& root) {
  std::string all;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) all += testing::read_file_if_present(it->path()).value_or("");
  }
  return all;
}

// Sets `done` and joins the thread when it goes out of scope, however the test ends.
struct StopsAndJoins {
  std::atomic<bool>& done;
  std::thread& thread;
  ~StopsAndJoins() {
    done = true;
    if (thread.joinable()) thread.join();
  }
};

class QuickEntryProcessTest : public WorkBarProcessTest {
 protected:
  // Shift+Insert on the keyboard, as the X server hands it to the focused window.
  static void shift_insert() {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
    const KeyCode insert = XKeysymToKeycode(display, XK_Insert);
    XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, insert, True, CurrentTime);
    XTestFakeKeyEvent(display, insert, False, CurrentTime);
    XTestFakeKeyEvent(display, shift, False, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
  }

  void type_into_panel(const std::string& text) {
    ASSERT_EQ(exchange("show\n"), "{\"ok\":true,\"schemaVersion\":1,\"status\":\"show\"}\n");
    ASSERT_TRUE(testing::eventually(
        [&] { return !driver("desktop.window.list").at("windows").as_array().empty(); }));
    const bj::value typed =
        driver("desktop.text.input", bj::object{{"windowTitleHint", "Nuvra Work Bar"},
                                                {"text", text},
                                                {"submitAfterInput", true}});
    ASSERT_EQ(typed.at("status"), "completed") << bj::serialize(typed);
  }
  // A desktop-managed tavrel on the data directory, on a port of its own; it runs while its
  // owner's pipe on its standard input stays open, and has written its descriptor on return.
  void start_managed_tavrel() {
    env_.set("NUVRA_DATA_DIR", data_dir().string());
    env_.set("NUVRA_WORK_ROOT", work_root().string());
    env_.set("TAVREL_BIND", "127.0.0.1:0");
    env_.unset("TAVREL_TOKEN");
    int owner[2];
    ASSERT_EQ(::pipe(owner), 0);
    const std::string tavrel_log = (temp_path() / "tavrel.log").string();
    const testing::PreparedExec tavrel_exec(
        NUVRA_TAVREL_PROGRAM, {"--desktop-managed", "6a0b8a43-5d8e-4a4c-9a38-3f2b1c9d0e11"});
    tavrel_ = ::fork();
    if (tavrel_ == 0) {
      ::dup2(owner[0], 0);
      ::close(owner[1]);
      const int log = ::open(tavrel_log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      tavrel_exec.run();
    }
    ::close(owner[0]);
    tavrel_owner_ = owner[1];
    const fs::path descriptor = data_dir() / "state" / "runtime" / "native-work-bar-bridge.json";
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(descriptor); }))
        << testing::read_file_if_present(temp_path() / "tavrel.log").value_or("");
  }
  void stop_managed_tavrel() {
    if (tavrel_owner_ >= 0) ::close(tavrel_owner_);
    tavrel_owner_ = -1;
    if (tavrel_ > 0) {
      ::kill(tavrel_, SIGTERM);
      testing::wait_exit_code(tavrel_);
    }
    tavrel_ = -1;
  }
  void TearDown() override {
    stop_managed_tavrel();
    WorkBarProcessTest::TearDown();
  }
  pid_t tavrel_ = -1;
  int tavrel_owner_ = -1;

  std::string opened() {
    return testing::read_file_if_present(standin_root() / "shell" / "opened.jsonl").value_or("");
  }
  // Whether a pixel of the panel's box left..right, top..bottom has about this colour.
  bool panel_shows(int left, int top, int right, int bottom, std::uint32_t rgb) {
    const bj::value shot =
        driver("desktop.screenshot.capture", bj::object{{"windowTitleHint", "Nuvra Work Bar"}});
    if (shot.at("status") != "captured") return false;
    const std::string png = testing::read_file(str(shot.at("screenshot").at("filePath")));
    auto image = image_codec::decode_rgba(image_codec::byte_span(png),
                                          [](std::uint64_t, std::uint64_t) { return true; });
    if (!image) return false;
    const auto near = [](int a, std::uint32_t b) { return std::abs(a - static_cast<int>(b)) < 24; };
    for (int y = top; y < bottom && y < static_cast<int>(image->height); ++y) {
      for (int x = left; x < right && x < static_cast<int>(image->width); ++x) {
        const std::uint8_t* p =
            &image->pixels[(static_cast<std::size_t>(y) * image->width + x) * 4];
        if (near(p[0], rgb >> 16 & 0xFF) && near(p[1], rgb >> 8 & 0xFF) && near(p[2], rgb & 0xFF))
          return true;
      }
    }
    return false;
  }
  // The words of one band of the panel (rows top..bottom), read from a screenshot taken
  // through the driver, enlarged for the reader; light text on dark is turned over first.
  std::string panel_words(int top, int bottom, bool light_on_dark = false) {
    const bj::value shot =
        driver("desktop.screenshot.capture", bj::object{{"windowTitleHint", "Nuvra Work Bar"}});
    if (shot.at("status") != "captured") return "<no screenshot: " + bj::serialize(shot) + ">";
    const std::string png = testing::read_file(str(shot.at("screenshot").at("filePath")));
    auto image = image_codec::decode_rgba(image_codec::byte_span(png),
                                          [](std::uint64_t, std::uint64_t) { return true; });
    if (!image) return "<undecodable>";
    constexpr int kScale = 3;
    image_codec::RgbaImage band;
    band.width = image->width * kScale;
    band.height = static_cast<std::uint32_t>(bottom - top) * kScale;
    band.pixels.resize(static_cast<std::size_t>(band.width) * band.height * 4);
    for (std::uint32_t y = 0; y < band.height; ++y) {
      for (std::uint32_t x = 0; x < band.width; ++x) {
        const std::uint8_t* from =
            &image
                 ->pixels[(static_cast<std::size_t>(top + y / kScale) * image->width + x / kScale) *
                          4];
        std::uint8_t* to = &band.pixels[(static_cast<std::size_t>(y) * band.width + x) * 4];
        for (int c = 0; c < 3; ++c) to[c] = light_on_dark ? 255 - from[c] : from[c];
        to[3] = 255;
      }
    }
    auto encoded = image_codec::encode_png(band);
    if (!encoded) return "<unencodable>";
    const fs::path file = temp_path() / "band.png";
    testing::write_file(file, std::string(encoded->begin(), encoded->end()));
    auto read = platform::tesseract_text_recognition().call(
        "recognize_text_png",
        bj::object{{"path", file.string()}, {"languages", bj::array{"en"}}, {"maxRegions", 40}});
    if (!read) return "<unread>";
    std::string words;
    for (const bj::value& region : read->at("regions").as_array()) {
      words += str(region.at("text")) + "\n";
    }
    return words;
  }
};

// What the panel says when its bridge fails, in words a newcomer can act on: nothing listens
// (the desktop is not running, and how to start it), or the bridge at the address refuses this
// bar (another user's desktop on the default port). No raw failure text is shown.
TEST_F(QuickEntryProcessTest, ABridgeThatFailsIsNamedInWords) {
  struct Row {
    std::string name;
    std::string reply;  // empty: nothing listens at the address
    std::vector<std::string> status_words;
    std::string notice_words;
  };
  // Enter hands the line to a desktop it starts, so that is what a bar with no desktop says.
  const Row rows[] = {
      {"desktop down",
       "",
       {"Nuvra Desktop is not running", "Enter starts it"},
       "press Enter to start Nuvra Desktop"},
      {"another user's bridge",
       "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\n\r\nno",
       {"Not your Nuvra Desktop", "Start your own Nuvra Desktop"},
       "belongs to another Nuvra Desktop"},
  };
  env_.unset("NUVRA_WORK_BAR_BRIDGE_DESCRIPTOR");
  env_.unset("NUVRA_WORK_BAR_STARTED_BY_NUVRA");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const testing::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    std::atomic<bool> done{false};
    std::thread service;
    // The service ends with the row, whichever way the row ends.
    const StopsAndJoins joined{done, service};
    // Nothing listens on a free port.
    int bridge_port = testing::free_loopback_port();
    if (!row.reply.empty()) {
      bridge_port = listener.port();
      service = std::thread([&] {
        while (!done.load()) {
          pollfd p{listener.fd(), POLLIN, 0};
          if (::poll(&p, 1, 50) != 1) continue;
          const int c = ::accept(listener.fd(), nullptr, nullptr);
          if (c < 0) continue;
          char buffer[4096];
          (void)::read(c, buffer, sizeof buffer);
          (void)::write(c, row.reply.data(), row.reply.size());
          ::close(c);
        }
      });
    }
    env_.set("NUVRA_WORK_BAR_BRIDGE_URL", "http://127.0.0.1:" + std::to_string(bridge_port));
    if (bar_ > 0) {
      ::kill(bar_, SIGKILL);
      testing::wait_exit_code(bar_);
      bar_ = -1;
      fs::remove(bar_log());
    }
    port_ = testing::free_loopback_port();
    env_.set("NUVRA_WORK_BAR_IPC_ADDR", "127.0.0.1:" + std::to_string(port_));
    start_bar();
    ASSERT_EQ(exchange("show\n"), "{\"ok\":true,\"schemaVersion\":1,\"status\":\"show\"}\n");
    std::string status;
    const bool said = testing::eventually([&] {
      status = panel_words(112, 166);
      for (const std::string& w : row.status_words)
        if (status.find(w) == std::string::npos) return false;
      return true;
    });
    EXPECT_TRUE(said) << status;
    EXPECT_EQ(status.find("warming"), std::string::npos) << status;
    // The dot before the line is green only for a bridge that answers; here it is red.
    EXPECT_TRUE(panel_shows(44, 112, 66, 142, 0xD64545)) << "the dot is not red";
    EXPECT_FALSE(panel_shows(44, 112, 66, 142, 0x00C496)) << "the dot is green";
    const std::string notice = panel_words(386, 430, true);
    EXPECT_NE(notice.find(row.notice_words), std::string::npos) << notice;
    // The notice names the bridge's address, whose port may hold the digits of a status code
    // (and be read a digit off), so a code counts only where it stands as a number of its own.
    static const std::regex raw_text(R"(bridge_|(^|[^0-9])401([^0-9]|$)|Unauthorized)");
    EXPECT_FALSE(std::regex_search(notice, raw_text)) << notice;
  }
}

// A driver request runs on the channel's thread: while a long drag is carried out, the panel
// still takes the status its refresh brings and repaints it.
TEST_F(QuickEntryProcessTest, ThePanelRepaintsWhileADriverRequestRuns) {
  const testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  env_.unset("NUVRA_WORK_BAR_BRIDGE_DESCRIPTOR");
  env_.set("NUVRA_WORK_BAR_BRIDGE_URL", "http://127.0.0.1:" + std::to_string(listener.port()));
  // Holds the show's status refresh until the drag is under way.
  std::atomic<bool> release{false}, held{false}, done{false};
  std::thread service([&] {
    int c = -1;
    while (!done.load() && c < 0) {
      pollfd p{listener.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) == 1) c = ::accept(listener.fd(), nullptr, nullptr);
    }
    if (c < 0) return;
    char buffer[4096];
    (void)::read(c, buffer, sizeof buffer);
    held = true;
    while (!release.load() && !done.load()) std::this_thread::sleep_for(10ms);
    const std::string reply =
        "HTTP/1.1 200 OK\r\n\r\n{\"runtime\":{\"label\":\"Runtime steady now\"}}";
    (void)::write(c, reply.data(), reply.size());
    ::close(c);
  });
  const StopsAndJoins joined{done, service};
  start_bar();
  ASSERT_EQ(exchange("show\n"), "{\"ok\":true,\"schemaVersion\":1,\"status\":\"show\"}\n");
  ASSERT_TRUE(testing::eventually([&] { return held.load(); }));
  std::optional<platform::ScreenRect> panel;
  ASSERT_TRUE(testing::eventually([&] {
    for (platform::WindowHandle w : platform::top_level_windows()) {
      if (platform::window_title(w) == "Nuvra Work Bar" && platform::is_window_visible(w)) {
        panel = platform::window_rect(w);
      }
    }
    return panel.has_value();
  }));
  const platform::ScreenRect status_band{panel->x + 72, panel->y + 112, 378, 54};
  const auto band_now = [&] {
    auto image = platform::capture_screen_rect(status_band);
    return image ? image->pixels : std::vector<std::uint8_t>();
  };
  // The panel as first painted: the same twice over, and not blank.
  std::vector<std::uint8_t> before;
  ASSERT_TRUE(testing::eventually([&] {
    before = band_now();
    std::this_thread::sleep_for(200ms);
    const bool blank =
        std::adjacent_find(before.begin(), before.end(), std::not_equal_to<>()) == before.end();
    return !before.empty() && !blank && band_now() == before;
  }));
  const platform::ScreenPoint start{panel->x + 600, panel->y + 320};
  std::atomic<bool> dragged{false};
  std::thread drag([&] {
    const bj::value reply = driver("desktop.coordinate.drag",
                                   bj::object{{"windowTitleHint", "Nuvra Work Bar"},
                                              {"fromPoint", bj::object{{"x", 600}, {"y", 320}}},
                                              {"toPoint", bj::object{{"x", 700}, {"y", 330}}},
                                              {"durationMs", 2000}});
    EXPECT_EQ(reply.at("status"), "completed") << bj::serialize(reply);
    dragged = true;
  });
  // The drag is under way once the pointer has left its start: only then does the refresh end.
  ASSERT_TRUE(testing::eventually([&] {
    const auto at = platform::cursor_position();
    return at && at->x > start.x && at->x <= start.x + 100 && at->y >= start.y &&
           at->y <= start.y + 10;
  }));
  release = true;
  bool repainted_while_dragging = false;
  while (!dragged.load()) {
    if (band_now() != before) {
      repainted_while_dragging = !dragged.load();
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  drag.join();
  EXPECT_TRUE(repainted_while_dragging)
      << "the panel repainted only after the driver request had ended";
}

TEST_F(QuickEntryProcessTest, PlainTextIsHandedToTheDesktopThroughItsLink) {
  testing::FakeDesktopInstance desktop;
  ASSERT_TRUE(desktop.listening());
  start_bar();
  type_into_panel("  plan the week & call Ada ");
  ASSERT_TRUE(testing::eventually([&] { return !opened().empty(); }));
  const bj::value record = bj::parse(opened().substr(0, opened().find('\n')));
  const std::string link = str(record.at("path"));
  const std::string prefix =
      "nuvra://workspace/"
      "personalAgent?mode=compose&text=plan%20the%20week%20%26%20call%20Ada&handoffId=workbar-" +
      std::to_string(bar_) + "-";
  EXPECT_EQ(link.rfind(prefix, 0), 0u) << link;
  // The running desktop got the link as a second launch.
  const bj::value launch = bj::parse(desktop.line());
  EXPECT_EQ(str(launch.at("argv").at(1)), link);
  // A successful hand-off hides the panel.
  EXPECT_TRUE(testing::eventually(
      [&] { return driver("desktop.window.list").at("windows").as_array().empty(); }));
}

// A bar the user started while no desktop ran ends once the desktop its hand-off reached
// listens, since that desktop runs a work bar of its own; a bar started beside a running desktop
// stays (the case above).
TEST_F(QuickEntryProcessTest, ABarStartedAloneEndsOnceTheDesktopItHandedOffToListens) {
  start_bar();
  testing::FakeDesktopInstance desktop;
  ASSERT_TRUE(desktop.listening());
  type_into_panel("plan the week");
  EXPECT_NE(desktop.line().find("plan%20the%20week"), std::string::npos);
  int status = 0;
  const bool ended = testing::eventually([&] { return ::waitpid(bar_, &status, WNOHANG) == bar_; });
  ASSERT_TRUE(ended) << "the lone bar still runs beside the desktop";
  bar_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The panel's line takes what any line of text takes: Ctrl+A selects it, so what is typed next
// replaces it, and Ctrl+V and Shift+Insert paste the clipboard's text (its line break as a
// space). The hand-off then carries the line as it was edited.
TEST_F(QuickEntryProcessTest, ThePanelsLineTakesSelectAllAndPaste) {
  testing::FakeDesktopInstance desktop;
  ASSERT_TRUE(desktop.listening());
  start_bar();
  ASSERT_EQ(exchange("show\n"), "{\"ok\":true,\"schemaVersion\":1,\"status\":\"show\"}\n");
  ASSERT_TRUE(testing::eventually(
      [&] { return !driver("desktop.window.list").at("windows").as_array().empty(); }));
  const bj::object panel{{"windowTitleHint", "Nuvra Work Bar"}};
  auto type = [&](std::string text, bool submit = false) {
    bj::object args = panel;
    args["text"] = std::move(text);
    args["submitAfterInput"] = submit;
    const bj::value typed = driver("desktop.text.input", args);
    ASSERT_EQ(typed.at("status"), "completed") << bj::serialize(typed);
  };
  auto hotkey = [&](std::string key, bj::array modifiers) {
    bj::object args = panel;
    args["key"] = std::move(key);
    args["modifiers"] = std::move(modifiers);
    const bj::value sent = driver("desktop.hotkey.send", args);
    ASSERT_EQ(sent.at("status"), "completed") << bj::serialize(sent);
  };
  // The clipboard held by xclip until one paste has taken it.
  auto offer_clipboard = [&](const std::string& text) {
    const fs::path file = temp_path() / "clipboard.txt";
    testing::write_file(file, text);
    const pid_t xclip = testing::spawn_program_logged(
        "/usr/bin/xclip", {"-selection", "clipboard", "-loops", "1", "-quiet", file.string()},
        (temp_path() / "xclip.log").string());
    EXPECT_GT(xclip, 0);
    return xclip;
  };
  auto taken = [&](pid_t xclip) {
    const bool ended =
        testing::eventually([&] { return ::waitpid(xclip, nullptr, WNOHANG) == xclip; });
    if (!ended) {
      ::kill(xclip, SIGKILL);
      ::waitpid(xclip, nullptr, 0);
    }
    return ended;
  };

  type("old words");
  hotkey("a", bj::array{"ctrl"});
  type("new");
  // xclip reports its selection taken once it is serving it.
  const pid_t first = offer_clipboard(" pasted\ntext");
  std::this_thread::sleep_for(300ms);
  hotkey("v", bj::array{"ctrl"});
  EXPECT_TRUE(taken(first)) << "Ctrl+V asked the clipboard for nothing";
  const pid_t second = offer_clipboard(" and more");
  std::this_thread::sleep_for(300ms);
  shift_insert();
  EXPECT_TRUE(taken(second)) << "Shift+Insert asked the clipboard for nothing";
  type(" end", true);
  ASSERT_TRUE(testing::eventually([&] { return !opened().empty(); }));
  const bj::value record = bj::parse(opened().substr(0, opened().find('\n')));
  const std::string link = str(record.at("path"));
  EXPECT_EQ(link.rfind("nuvra://workspace/personalAgent?mode=compose&text="
                       "new%20pasted%20text%20and%20more%20end&handoffId=",
                       0),
            0u)
      << link;
}

TEST_F(QuickEntryProcessTest, WithoutADesktopThePanelKeepsTheText) {
  start_bar();
  type_into_panel("a thought for later");
  ASSERT_TRUE(testing::eventually([&] { return !opened().empty(); }));
  // Nothing took the link: the panel stays up with the text for a retry.
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(driver("desktop.window.list").at("windows").as_array().empty());
  // Its notice is told in full inside its dark pill: no white text spills onto the light footer.
  const bj::value shot =
      driver("desktop.screenshot.capture", bj::object{{"windowTitleHint", "Nuvra Work Bar"}});
  ASSERT_EQ(shot.at("status"), "captured") << bj::serialize(shot);
  const std::string png = testing::read_file(str(shot.at("screenshot").at("filePath")));
  const auto image = image_codec::decode_rgba(image_codec::byte_span(png),
                                              [](std::uint64_t, std::uint64_t) { return true; });
  ASSERT_TRUE(image);
  ASSERT_EQ(image->width, 760u);
  auto pixel = [&](int x, int y) {
    const std::uint8_t* p = &image->pixels[(static_cast<std::size_t>(y) * image->width + x) * 4];
    return (p[0] << 16) | (p[1] << 8) | p[2];
  };
  // The pill's extent, read on its top row above the text.
  int left = -1, right = -1;
  for (int x = 0; x < 760; ++x) {
    if (pixel(x, 392) == 0x404448) {
      if (left < 0) left = x;
      right = x;
    }
  }
  ASSERT_GE(left, 0) << "no notice pill";
  int white = 0, outside = 0;
  for (int y = 390; y < 426; ++y) {
    for (int x = 0; x < 760; ++x) {
      const int c = pixel(x, y);
      if (((c >> 16) & 0xFF) > 0xF0 && ((c >> 8) & 0xFF) > 0xF0 && (c & 0xFF) > 0xF0) {
        ++white;
        if (x < left || x > right) ++outside;
      }
    }
  }
  EXPECT_GT(white, 0) << "the notice is not drawn";
  EXPECT_EQ(outside, 0) << "the notice runs out of its pill " << left << ".." << right;
}

TEST_F(QuickEntryProcessTest, ASlashCommandReachesTavrelWithTheDescriptorsToken) {
  ASSERT_NO_FATAL_FAILURE(start_managed_tavrel());
  const fs::path descriptor = data_dir() / "state" / "runtime" / "native-work-bar-bridge.json";
  env_.set("NUVRA_WORK_BAR_BRIDGE_DESCRIPTOR", descriptor.string());
  // The configured address is wrong on purpose: the descriptor's own address must be used.
  env_.set("NUVRA_WORK_BAR_BRIDGE_URL", "http://127.0.0.1:1");
  start_bar();
  type_into_panel("/capture the orchid note 7731");
  const bool stored = testing::eventually(
      [&] { return folder_bytes(work_root()).find("the orchid note 7731") != std::string::npos; });
  stop_managed_tavrel();
  EXPECT_TRUE(stored) << testing::read_file_if_present(temp_path() / "tavrel.log").value_or("");
  EXPECT_EQ(testing::read_file(bar_log()).find(
                str(bj::parse(testing::read_file(descriptor)).at("token"))),
            std::string::npos)
      << "the token is never logged";
}

// A bar started by hand, with neither a descriptor nor a bridge given, reads the descriptor of
// its data directory: tavrel took a port of its own (as it does when 8787 is taken), and the
// bar reaches it there with the descriptor's token.
TEST_F(QuickEntryProcessTest, ABarStartedByHandFindsItsDataDirectorysBridge) {
  ASSERT_NO_FATAL_FAILURE(start_managed_tavrel());
  env_.unset("NUVRA_WORK_BAR_BRIDGE_DESCRIPTOR");
  env_.unset("NUVRA_WORK_BAR_BRIDGE_URL");
  env_.unset("NUVRA_WORK_BAR_STARTED_BY_NUVRA");
  start_bar();
  type_into_panel("/capture the heron note 5108");
  const bool stored = testing::eventually(
      [&] { return folder_bytes(work_root()).find("the heron note 5108") != std::string::npos; });
  stop_managed_tavrel();
  EXPECT_TRUE(stored) << testing::read_file_if_present(temp_path() / "tavrel.log").value_or("")
                      << testing::read_file_if_present(bar_log()).value_or("");
}

TEST_F(QuickEntryProcessTest, ABadDescriptorFallsBackToTheConfiguredUrl) {
  // A one-shot service at the configured address records what reaches it.
  std::string request;
  std::thread service;
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    env_.set("NUVRA_WORK_BAR_BRIDGE_URL", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    service = std::thread([fd, &request] {
      // The show's status refresh comes first, then the command.
      for (int i = 0; i < 2; ++i) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) break;
        char buffer[4096];
        std::string one;
        while (one.find("\r\n\r\n") == std::string::npos || one.back() != '}') {
          const ssize_t n = ::read(c, buffer, sizeof buffer);
          if (n <= 0) break;
          one.append(buffer, static_cast<std::size_t>(n));
        }
        request += one + "\n----\n";
        const std::string reply = "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"captured\"}";
        (void)::write(c, reply.data(), reply.size());
        ::close(c);
      }
      ::close(fd);
    });
  }
  const fs::path descriptor = temp_path() / "bridge.json";
  testing::write_file(
      descriptor,
      R"({"schemaVersion":1,"baseURL":"http://localhost:9","token":"0f2b6c1e-5d3a-4c8b-9e7f-1a2b3c4d5e6f"})");
  env_.set("NUVRA_WORK_BAR_BRIDGE_DESCRIPTOR", descriptor.string());
  start_bar();
  type_into_panel("/capture fallback note");
  service.join();
  EXPECT_NE(request.find("POST /__api/quick_entry_snapshot HTTP/1.1"), std::string::npos)
      << request;
  EXPECT_NE(request.find("POST /native/work-bar/capture-context HTTP/1.1"), std::string::npos)
      << request;
  EXPECT_NE(request.find(R"("text":"fallback note")"), std::string::npos) << request;
  EXPECT_EQ(request.find("Authorization"), std::string::npos) << request;
}

// Quitting while the status refresh and a quick-entry job still wait on a bridge that never
// answers, and a silent peer has just connected to the channel: their waits are stopped and
// joined, and the program ends at once and cleanly, each call's connection closed.
TEST_F(QuickEntryProcessTest, QuitEndsAtOnceWhileBridgeCallsWait) {
  const testing::LoopbackListener listener;
  ASSERT_TRUE(listener.ok());
  env_.unset("NUVRA_WORK_BAR_BRIDGE_DESCRIPTOR");
  env_.set("NUVRA_WORK_BAR_BRIDGE_URL", "http://127.0.0.1:" + std::to_string(listener.port()));
  // Takes each request and holds its connection without a reply.
  std::mutex mutex;
  std::vector<int> held;
  std::string requests;
  std::atomic<bool> done{false};
  std::thread silent([&] {
    while (!done.load()) {
      pollfd p{listener.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int c = ::accept(listener.fd(), nullptr, nullptr);
      if (c < 0) continue;
      std::string one;
      char buffer[4096];
      while (one.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buffer, sizeof buffer);
        if (n <= 0) break;
        one.append(buffer, static_cast<std::size_t>(n));
      }
      std::lock_guard lock(mutex);
      held.push_back(c);
      requests += one;
    }
  });
  auto seen = [&](std::string_view route) {
    std::lock_guard lock(mutex);
    return requests.find(route) != std::string::npos;
  };
  start_bar();
  type_into_panel("/capture a held note");
  const bool waiting = testing::eventually([&] {
    return seen("/__api/quick_entry_snapshot") && seen("/native/work-bar/capture-context");
  });
  EXPECT_EQ(exchange("quit\n"), "{\"ok\":true,\"schemaVersion\":1,\"status\":\"quit\"}\n");
  // A peer that connects after the quit and sends nothing does not hold the end either (a bar
  // that has already closed its listener takes no such peer at all).
  const int late_peer = testing::connect_loopback(port_);
  const bool exited = testing::eventually([&] {
    int status = 0;
    const pid_t got = ::waitpid(bar_, &status, WNOHANG);
    if (got != bar_) return false;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    bar_ = -1;
    return true;
  });
  done = true;
  silent.join();
  EXPECT_TRUE(waiting) << "the bridge calls never arrived";
  EXPECT_TRUE(exited) << "the work bar did not end after quit while its bridge calls waited";
  if (late_peer >= 0) {
    char byte;
    EXPECT_LE(::read(late_peer, &byte, 1), 0) << "the late peer was answered instead of let go";
    ::close(late_peer);
  }
  for (int c : held) {
    char byte;
    if (exited) {
      EXPECT_EQ(::read(c, &byte, 1), 0) << "a bridge connection was left open";
    }
    ::close(c);
  }
}

}  // namespace
}  // namespace nuvra
