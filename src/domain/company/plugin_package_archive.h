// A plugin package archive kept in the plugin state folder under its content's digest, stored
// under the plugin lockfile lock that serialises every change of plugin state.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::domain::company {

struct StoredPluginArchive {
  std::filesystem::path path;
  std::string sha256;
};

// A store folder `name` inside `parent`, created when missing: a plain folder reached without a
// link, else "plugin_package_store_directory_invalid".
Result<std::filesystem::path> open_plugin_package_store_dir(const std::filesystem::path& parent,
                                                            std::string_view name);

// A sealed archive is a regular file without any write permission (the read-only attribute);
// anything else is "plugin_package_store_digest_mismatch".
Status check_sealed_package_file(const struct stat& metadata);

enum class ArchiveCommit { kCommitted, kAlreadyPresent };
// Moves the staging file to its final name, written through, never replacing an archive that is
// already there (the staging file then stays for the caller to remove).
Result<ArchiveCommit> commit_plugin_package_archive(const std::filesystem::path& staging,
                                                    const std::filesystem::path& archive);

enum class ArchiveCheck { kVerified, kMissing };
// The archive at its place is the sealed file holding exactly `expected`, read through a handle
// that did not follow a link and still names the file at the path.
Result<ArchiveCheck> verify_stored_plugin_package_archive(const std::filesystem::path& archive,
                                                          std::string_view expected);

// <folder>/packages/sha256/<hex digest>.nuvra-plugin, written through a sealed staging file;
// the same bytes again give the same file, verified, never replaced.
Result<StoredPluginArchive> store_plugin_package_archive(const std::filesystem::path& folder,
                                                         std::string_view bytes);

// In the lockfile's folder; a lockfile path without a parent: "plugin_lockfile_parent_missing".
Result<StoredPluginArchive> store_plugin_package_archive_beside_lockfile(
    std::string_view bytes, const std::filesystem::path& lockfile);

// The same, holding the process mutex and the lock file of the plugin lockfile throughout.
Result<StoredPluginArchive> store_plugin_package_archive_locked(std::string_view bytes);

}  // namespace nuvra::domain::company
