#include "aux_bins/work_bar/config.h"

#include <algorithm>

#include "platform/environment.h"
#include "utils/text.h"

namespace nuvra::work_bar {

WorkBarConfig resolve_work_bar_config(const EnvReader& env) {
  WorkBarConfig config;
  if (auto v = env("NUVRA_WORK_BAR_BRIDGE_URL")) config.bridge_url = *v;
  if (auto v = env("NUVRA_WORK_BAR_IPC_ADDR")) config.ipc_addr = *v;
  config.desktop_exe = env("NUVRA_WORK_BAR_DESKTOP_EXE");
  if (auto v = env("NUVRA_WORK_BAR_STARTED_BY_NUVRA")) {
    const std::string word = ascii_lowercase(*v);
    config.started_by_nuvra = word == "1" || word == "on" || word == "yes" || word == "true";
  }
  return config;
}

WorkBarConfig resolve_work_bar_config() {
  return resolve_work_bar_config([](const char* name) { return platform::env_text(name); });
}

std::string work_bar_help_text() {
  const std::string version(kWorkBarVersion);
  return "NuvraWorkBarNative " + version +
         "\n"
         "\n"
         "Windows Nuvra Work Bar helper.\n"
         "\n"
         "Flags:\n"
         "--show             Show the panel after startup\n"
         "--version          Print version and exit\n"
         "--probe            Print resolved launch config and exit\n"
         "--help             Print this help and exit\n"
         "\n"
         "Environment:\n"
         "NUVRA_WORK_BAR_BRIDGE_URL       tavrel bridge URL, default " +
         std::string(kDefaultBridgeUrl) +
         "\n"
         "NUVRA_WORK_BAR_IPC_ADDR         local helper IPC address, default " +
         std::string(kDefaultIpcAddr) +
         "\n"
         "NUVRA_WORK_BAR_DESKTOP_EXE      Nuvra Desktop executable path\n"
         "NUVRA_WORK_BAR_STARTED_BY_NUVRA Set to 1 when launched by Desktop\n";
}

std::string work_bar_probe_text(const WorkBarConfig& config) {
  return "NuvraWorkBarNative " + std::string(kWorkBarVersion) +
         "\nbridge_url=" + config.bridge_url + "\nipc_addr=" + config.ipc_addr +
         "\ndesktop_exe=" + config.desktop_exe.value_or("(unset)") +
         "\nstarted_by_nuvra=" + (config.started_by_nuvra ? "true" : "false") + "\n";
}

FlagOutcome decide_work_bar_flags(const WorkBarConfig& config,
                                  const std::vector<std::string>& args) {
  auto any = [&](std::initializer_list<std::string_view> names) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
      return std::find(names.begin(), names.end(), a) != names.end();
    });
  };
  FlagOutcome outcome;
  if (any({"--version"})) {
    outcome.asked = FlagAsk::kVersion;
    outcome.exit_code = 0;
    outcome.out = std::string(kWorkBarVersion) + "\n";
  } else if (any({"--probe"})) {
    outcome.asked = FlagAsk::kProbe;
    outcome.exit_code = 0;
    outcome.out = work_bar_probe_text(config);
  } else if (any({"--help", "-h"})) {
    outcome.asked = FlagAsk::kHelp;
    outcome.exit_code = 0;
    outcome.out = work_bar_help_text();
  } else if (auto unknown = std::find_if(args.begin(), args.end(),
                                         [](const std::string& a) { return a != "--show"; });
             unknown != args.end()) {
    outcome.asked = FlagAsk::kUnknown;
    outcome.exit_code = 2;
    // An argument that is not UTF-8 is shown with replacement characters.
    outcome.err = "Unknown NuvraWorkBarNative flag: " + utf8_lossy(*unknown) + "\n";
    outcome.out = work_bar_help_text();
  } else {
    outcome.show = !args.empty();
  }
  return outcome;
}

}  // namespace nuvra::work_bar
