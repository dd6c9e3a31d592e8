// NuvraWorkBarNative's start-up: the configuration from its NUVRA_WORK_BAR_ variables and the
// command-line flags (version, probe, help), decided before any window exists.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvra::work_bar {

inline constexpr std::string_view kWorkBarVersion = "2.9.30";
inline constexpr std::string_view kDefaultBridgeUrl = "http://127.0.0.1:8787";
inline constexpr std::string_view kDefaultIpcAddr = "127.0.0.1:48783";
inline constexpr std::string_view kLogPrefix = "[NuvraWorkBarNative] ";

struct WorkBarConfig {
  std::string bridge_url{kDefaultBridgeUrl};
  std::string ipc_addr{kDefaultIpcAddr};
  std::optional<std::string> desktop_exe;
  bool started_by_nuvra = false;
};

// A variable's trimmed value, none when unset, not UTF-8 or blank.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
WorkBarConfig resolve_work_bar_config(const EnvReader& env);
WorkBarConfig resolve_work_bar_config();

std::string work_bar_help_text();
std::string work_bar_probe_text(const WorkBarConfig& config);

// What the arguments ask for: an exit with texts for the two streams, or a run of the window.
enum class FlagAsk { kRun, kVersion, kProbe, kHelp, kUnknown };
struct FlagOutcome {
  FlagAsk asked = FlagAsk::kRun;
  std::optional<int> exit_code;  // none: run the window
  std::string out;
  std::string err;
  bool show = false;
};
FlagOutcome decide_work_bar_flags(const WorkBarConfig& config,
                                  const std::vector<std::string>& args);

}  // namespace nuvra::work_bar
