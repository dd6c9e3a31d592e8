// A plugin package archive kept in the plugin state folder under its content's digest, stored
// under the plugin lockfile lock that serialises every change of plugin state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::domain::company {

struct StoredPluginArchive {
  std::filesystem::path path;
  std::string sha256;
};

// <folder>/packages/sha256/<hex digest>.nuvra-plugin, written through a sealed staging file;
// the same bytes again give the same file.
Result<StoredPluginArchive> store_plugin_package_archive(const std::filesystem::path& folder,
                                                         std::string_view bytes);

// In the lockfile's folder; a lockfile path without a parent: "plugin_lockfile_parent_missing".
Result<StoredPluginArchive> store_plugin_package_archive_beside_lockfile(
    std::string_view bytes, const std::filesystem::path& lockfile);

// The same, holding the process mutex and the lock file of the plugin lockfile throughout.
Result<StoredPluginArchive> store_plugin_package_archive_locked(std::string_view bytes);

}  // namespace nuvra::domain::company
