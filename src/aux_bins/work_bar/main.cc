// NuvraWorkBarNative: the desktop's quick-entry panel and desktop-control driver.
#include <cstdio>
#include <string>
#include <vector>

#include "aux_bins/work_bar/config.h"
#include "aux_bins/work_bar/panel.h"
#include "aux_bins/work_bar/quick_entry.h"

int main(int argc, char** argv) {
  using namespace nuvra::work_bar;
  const WorkBarConfig config = resolve_work_bar_config();
  std::vector<std::string> args(argv + 1, argv + argc);
  FlagOutcome outcome = decide_work_bar_flags(config, args);
  if (outcome.exit_code) {
    // The probe's lines name the configured bridge_url; calls go to a bridge descriptor's
    // address when one is readable, so the log line after them says which and why.
    if (outcome.asked == FlagAsk::kProbe) outcome.err = bridge_address_note(config.bridge_url);
    if (outcome.asked == FlagAsk::kHelp) outcome.err = bridge_address_help();
    if (outcome.asked == FlagAsk::kUnknown) std::fputs(outcome.err.c_str(), stderr);
    std::fputs(outcome.out.c_str(), stdout);
    std::fflush(stdout);
    if (outcome.asked != FlagAsk::kUnknown) std::fputs(outcome.err.c_str(), stderr);
    return *outcome.exit_code;
  }
  if (auto error = run_work_bar_window(config, outcome.show)) {
    std::fprintf(stderr, "%s%s\n", std::string(kLogPrefix).c_str(), error->c_str());
    return 1;
  }
  return 0;
}
