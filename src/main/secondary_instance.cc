/*
 * Logs a second launch's arguments and working directory, offers its links to the deep-link
 * handler in argument order, and falls back to a focused wake of the main window.
 */
#include "main/secondary_instance.h"

#include "desktop_lifecycle/background_wake.h"
#include "desktop_lifecycle/deep_link.h"
#include "main/setup_hook.h"
#include "utils/json_writer.h"
#include "utils/logging.h"

namespace nuvra::desktop {

namespace dl = desktop_lifecycle;

bool is_product_url(std::string_view arg) { return arg.starts_with("nuvra://"); }

void forward_secondary_instance(std::shared_ptr<invoke::AppHandle> app,
                                const std::vector<std::string>& argv, const std::string& cwd) {
  std::string list = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) list += ", ";
    list += json::string_text(argv[i]);
  }
  list += "]";
  NUVRA_LOG_INFO(kDesktopLogTarget, "[SingleInstance] secondary instance argv={} cwd={}", list,
                 cwd);
  bool handled = false;
  for (const std::string& arg : argv) {
    if (!is_product_url(arg)) continue;
    // The call stands left of the ||, so it runs for every link even after one was handled, and a
    // later refusal cannot clear the flag.
    handled = dl::handle_deep_link(app, arg) == dl::DeepLinkOutcome::kHandled || handled;
  }
  // Reached with false both when there was no link and when every link was refused.
  if (!handled) {
    dl::spawn_background_wake(app,
                              dl::NuvraWakeIntent{.source = dl::NuvraWakeSource::kSingleInstance,
                                                  .target = dl::NuvraWakeTarget::kMain,
                                                  .focus = true});
  }
}

}  // namespace nuvra::desktop
