#include "aux_bins/work_bar/config.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "platform/session_bus.h"
#include "testing/test_environment.h"

namespace nuvra::work_bar {
namespace {

namespace fs = std::filesystem;

// The same reading the program uses: trimmed, blank counts as unset.
EnvReader env_from(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    std::string v = it->second;
    const auto first = v.find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    v = v.substr(first, v.find_last_not_of(" \t") - first + 1);
    return v;
  };
}

WorkBarConfig config_from(std::map<std::string, std::string> values) {
  return resolve_work_bar_config(env_from(std::move(values)));
}

TEST(WorkBarConfig, StartedByTheDesktopOnlyForTheFourWords) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},  {" TRUE ", true}, {"Yes", true},         {"oN", true},   {"0", false},
      {"2", false}, {"yess", false},  {"yes please", false}, {"off", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(config_from({{"NUVRA_WORK_BAR_STARTED_BY_NUVRA", text}}).started_by_nuvra, expected)
        << text;
  }
  EXPECT_FALSE(config_from({}).started_by_nuvra);
}

TEST(WorkBarConfig, ProbeLinesShowDefaultsAndResolvedValues) {
  EXPECT_EQ(work_bar_probe_text(config_from({})),
            "NuvraWorkBarNative 2.9.30\n"
            "bridge_url=http://127.0.0.1:8787\n"
            "ipc_addr=127.0.0.1:48783\n"
            "desktop_exe=(unset)\n"
            "started_by_nuvra=false\n");
  const WorkBarConfig c = config_from({{"NUVRA_WORK_BAR_BRIDGE_URL", "  http://127.0.0.1:9000 "},
                                       {"NUVRA_WORK_BAR_IPC_ADDR", "\t127.0.0.1:5000"},
                                       {"NUVRA_WORK_BAR_DESKTOP_EXE", "/opt/nuvra/desktop"},
                                       {"NUVRA_WORK_BAR_STARTED_BY_NUVRA", "   "}});
  EXPECT_EQ(work_bar_probe_text(c),
            "NuvraWorkBarNative 2.9.30\n"
            "bridge_url=http://127.0.0.1:9000\n"
            "ipc_addr=127.0.0.1:5000\n"
            "desktop_exe=/opt/nuvra/desktop\n"
            "started_by_nuvra=false\n");
}

TEST(WorkBarConfig, HelpTextColumns) {
  EXPECT_EQ(work_bar_help_text(),
            "NuvraWorkBarNative 2.9.30\n\nWindows Nuvra Work Bar helper.\n\nFlags:\n"
            "--show             Show the panel after startup\n"
            "--version          Print version and exit\n"
            "--probe            Print resolved launch config and exit\n"
            "--help             Print this help and exit\n\nEnvironment:\n"
            "NUVRA_WORK_BAR_BRIDGE_URL       tavrel bridge URL, default http://127.0.0.1:8787\n"
            "NUVRA_WORK_BAR_IPC_ADDR         local helper IPC address, default 127.0.0.1:48783\n"
            "NUVRA_WORK_BAR_DESKTOP_EXE      Nuvra Desktop executable path\n"
            "NUVRA_WORK_BAR_STARTED_BY_NUVRA Set to 1 when launched by Desktop\n");
}

class SessionBusTest : public testing::TestEnvironment {};

// Only a bus that is really there keeps the libraries' own start of one allowed.
TEST_F(SessionBusTest, ABusIsGivenByItsAddressOrBySocketInTheRuntimeFolder) {
  const fs::path listening = temp_path() / "listening";
  const fs::path plain_file = temp_path() / "plain-file";
  const fs::path empty = temp_path() / "empty";
  for (const fs::path& dir : {listening, plain_file, empty}) fs::create_directories(dir);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string bus = (listening / "bus").string();
  ASSERT_LT(bus.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, bus.c_str(), bus.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::ofstream(plain_file / "bus") << "not a socket";

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool given;
  };
  const Case cases[] = {
      {"an address", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}}, true},
      {"a socket in the runtime folder", {{"XDG_RUNTIME_DIR", listening.string()}}, true},
      {"a runtime folder without one", {{"XDG_RUNTIME_DIR", empty.string()}}, false},
      {"a plain file named bus", {{"XDG_RUNTIME_DIR", plain_file.string()}}, false},
      {"a blank address", {{"DBUS_SESSION_BUS_ADDRESS", "  "}}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::session_bus_given(env_from(c.env)), c.given) << c.name;
  ::close(fd);
}

TEST(WorkBarFlags, TheFirstCheckAnyArgumentMeetsWins) {
  const WorkBarConfig c;
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit;
    std::string out_start;
    std::string err;
    bool show;
  };
  const Case cases[] = {
      {{"--probe", "--version"}, 0, "2.9.30\n", "", false},
      {{"--show", "--version"}, 0, "2.9.30\n", "", false},
      {{"-h", "--probe"}, 0, "NuvraWorkBarNative 2.9.30\nbridge_url=", "", false},
      {{"--bogus", "--help"}, 0, "NuvraWorkBarNative 2.9.30\n\nWindows", "", false},
      {{"--show", "--Show"},
       2,
       "NuvraWorkBarNative 2.9.30\n\nWindows",
       "Unknown NuvraWorkBarNative flag: --Show\n",
       false},
      {{"--show=1"}, 2, "NuvraWorkBarNative", "Unknown NuvraWorkBarNative flag: --show=1\n", false},
      {{"--show", "--show"}, std::nullopt, "", "", true},
      {{}, std::nullopt, "", "", false},
  };
  for (const Case& k : cases) {
    const FlagOutcome o = decide_work_bar_flags(c, k.args);
    EXPECT_EQ(o.exit_code, k.exit) << k.args.size();
    EXPECT_EQ(o.out.substr(0, k.out_start.size()), k.out_start);
    EXPECT_EQ(o.err, k.err);
    EXPECT_EQ(o.show, k.show);
  }
}

TEST(WorkBarFlags, AnArgumentThatIsNotUtf8IsReportedNotFatal) {
  const FlagOutcome o = decide_work_bar_flags(WorkBarConfig{}, {std::string("--\xff")});
  EXPECT_EQ(o.exit_code, 2);
  EXPECT_EQ(o.err.rfind("Unknown NuvraWorkBarNative flag: --", 0), 0u);
}

}  // namespace
}  // namespace nuvra::work_bar
