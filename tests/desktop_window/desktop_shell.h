// What the window tests share: the web view's folders kept inside the test's own, and the
// desktop program's windowed shell built as the program builds it, over a given command table.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "invoke/command_table.h"
#include "main/assets/embedded_assets.h"
#include "main/context/application_context.h"
#include "main/context/grants.h"
#include "main/desktop_main.h"
#include "main/setup_hook.h"
#include "main/shell/shell.h"
#include "testing/test_environment.h"
#include "utils/error.h"
#include "utils/runtime.h"
#include "wiring/program_wiring.h"

namespace nuvra::desktop {

// The web view keeps its data under these, and the autostart entry goes there too.
inline void keep_web_view_data_in(const std::filesystem::path& folder,
                                  nuvra::testing::ScopedEnv& env) {
  for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    const std::filesystem::path place = folder / name;
    std::filesystem::create_directories(place);
    env.set(name, place.string());
  }
}

struct DesktopShell {
  std::unique_ptr<shell::Shell> shell;
  // Filled by the setup hook; detach it once the loop has ended.
  std::shared_ptr<std::shared_ptr<ShellAppHandle>> app;
};

// The windowed shell with the program's managed states, grants, setup hook, window-event
// handler and invoke handler; `on_setup` runs first in the setup hook. `launch_args` are the
// program's arguments (its path first), as the system gives them to a desktop it starts for a link.
inline Result<DesktopShell> build_desktop_shell(invoke::CommandTable& table,
                                                std::function<void(shell::Shell&)> on_setup = {},
                                                std::vector<std::string> launch_args = {}) {
  auto context = context::build_application_context(assets::embedded_asset_provider());
  if (!context) return std::unexpected(context.error());
  const context::GrantTable& grants =
      context->grants != nullptr ? *context->grants : context::application_grants();

  shell::ShellBuilder builder;
  register_managed_states(builder, wiring::create_managed_states());
  const DesktopLaunchOptions options{.started_at = std::chrono::steady_clock::now()};
  auto app = std::make_shared<std::shared_ptr<ShellAppHandle>>();
  // The autostart entry lands in the test's own XDG_CONFIG_HOME (keep_web_view_data_in).
  builder.autostart(shell::AutostartConfig{{std::string(kLaunchAtLoginFlag)}});
  if (!launch_args.empty()) builder.launch_args(std::move(launch_args));
  // The window's close button does what the program's does (hiding it to the background).
  builder.on_window_event([app](shell::Shell&, shell::WindowEvent& event) {
    on_application_window_event(
        [app](shell::WindowEvent& e) { handle_desktop_window_event(*app, e); }, event);
  });
  builder.kind(shell::ShellKind::kWindowed)
      .config(shell_config(*context))
      .assets(std::make_shared<const assets::AssetResolver>(context->asset_resolver()))
      .access_check(context::invoke_access_check(grants))
      .setup([app, options, on_setup = std::move(on_setup)](shell::Shell& shell) {
        if (on_setup) on_setup(shell);
        *app = std::make_shared<ShellAppHandle>(shell);
        return run_desktop_setup(shell, *app, options);
      })
      .invoke_handler(make_invoke_handler([app] { return *app; }, table, runtime::Runtime::shared(),
                                          std::string(context::kApplicationScheme)));
  NUVRA_TRY_LET(std::unique_ptr<shell::Shell> shell, builder.build());
  return DesktopShell{std::move(shell), std::move(app)};
}

}  // namespace nuvra::desktop
