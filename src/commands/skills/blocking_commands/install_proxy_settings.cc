// Reading the installer's proxy settings.
#include "commands/skills/blocking_commands/install_proxy_settings.h"

#include "storage/atomic_file.h"
#include "storage_plane/roots.h"

namespace nuvra::commands::skills::blocking_commands {

InstallProxySettings load_install_proxy_settings() {
  auto text = storage::read_file_if_exists(storage_plane::state_dir() / "install-settings.json");
  // The first test catches a failed read and the second a file that does not exist; both must pass
  // before the double dereference below is valid.
  if (!text || !*text) return {};
  auto settings = from_json_text<InstallProxySettings>(**text);
  if (!settings) return {};
  return *settings;
}

}  // namespace nuvra::commands::skills::blocking_commands
