// A writer that a test kills at random moments: "settings" saves two background settings
// values by turns; "plugin <a> <b>" installs the runtime plugin "feishu" from two bundle folders
// by turns. It prints "ready" once the first write is done.
#include <cstdio>
#include <cstring>
#include <string>

#include "desktop_lifecycle/background_settings.h"
#include "tool_launch/runtime_plugins.h"

namespace dl = nuvra::desktop_lifecycle;

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "settings") == 0) {
    dl::DesktopBackgroundSettings a;
    dl::DesktopBackgroundSettings b;
    b.launch_at_login = true;
    b.global_shortcut = std::string(2000, 'x');  // a longer file, so a torn one would show
    for (long i = 0;; ++i) {
      if (!dl::write_desktop_background_settings(i % 2 == 0 ? a : b)) return 2;
      if (i == 0) {
        std::puts("ready");
        std::fflush(stdout);
      }
    }
  }
  if (argc >= 4 && std::strcmp(argv[1], "plugin") == 0) {
    for (long i = 0;; ++i) {
      auto installed =
          nuvra::tool_launch::install_resource_runtime_plugin(argv[2 + i % 2], "feishu");
      if (!installed) {
        std::fprintf(stderr, "%s\n", installed.error().text().c_str());
        return 2;
      }
      if (i == 0) {
        std::puts("ready");
        std::fflush(stdout);
      }
    }
  }
  return 1;
}
