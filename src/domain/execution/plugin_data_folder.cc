// Plugin data folder names.
#include "domain/execution/plugin_data_folder.h"

#include "storage_plane/roots.h"
#include "utils/text.h"

namespace nuvra::domain::execution {

// Turns a plugin identifier into a single folder name and places it under the state directory.
// Path separators are not among the kept characters, so the name is one path component.
std::string plugin_data_folder_name(std::string_view plugin_id) {
  std::string out;
  for (std::size_t i = 0; i < plugin_id.size();) {
    const char c = plugin_id[i];
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    if (kept) {
      out.push_back(c);
      ++i;
      continue;
    }
    (void)next_utf8_scalar(plugin_id, i);
    // One dash per decoded character, however many bytes it took.
    out.push_back('-');
  }
  return out;
}

std::optional<std::filesystem::path> plugin_data_folder(std::string_view plugin_id) {
  const std::string name = plugin_data_folder_name(plugin_id);
  // Dots are kept, so these names would otherwise resolve to the data folder or its parent.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return storage_plane::state_dir() / "plugins" / "data" / name;
}

}  // namespace nuvra::domain::execution
