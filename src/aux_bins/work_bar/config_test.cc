#include "aux_bins/work_bar/config.h"

#include <map>

#include <gtest/gtest.h>

namespace nuvra::work_bar {
namespace {

WorkBarConfig config_from(std::map<std::string, std::string> values) {
  // The same reading the program uses: trimmed, blank counts as unset.
  return resolve_work_bar_config([&](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    std::string v = it->second;
    const auto first = v.find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    v = v.substr(first, v.find_last_not_of(" \t") - first + 1);
    return v;
  });
}

TEST(WorkBarConfig, StartedByTheDesktopOnlyForTheFourWords) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},      {" TRUE ", true}, {"Yes", true}, {"oN", true},  {"0", false},
      {"2", false},     {"yess", false},  {"yes please", false}, {"off", false},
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
      {{"--show", "--Show"}, 2, "NuvraWorkBarNative 2.9.30\n\nWindows",
       "Unknown NuvraWorkBarNative flag: --Show\n", false},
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
