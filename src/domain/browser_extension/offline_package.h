// The browser extension shipped as an offline package: its manifest of SHA-256 digests, the
// check of every listed file, the install into <work root>/Extensions/Nuvra Browser Use through
// a staging sibling swapped in by rename, the update when the shipped copy is newer, the
// guarded removal, and the channel an extension id came from.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::browser_extension {

// The two published store builds, then the offline package's own id.
inline constexpr std::array<std::string_view, 2> kStoreExtensionIds = {
    "coglalioniiggoadkolmhmmpkdimohbj", "megdaeeikppkklnfmgddieenghhbndla"};
inline constexpr std::string_view kOfflineExtensionId = "jogpnhpnadmfncgfniphjkaniahihbpl";

// offline-manifest.json: the version and, by relative path, the lower-case hex SHA-256 of each
// file under package/. Paths are handled in ascending order.
struct BundleManifest {
  std::string version;
  std::map<std::string, std::string> files;
};
NUVRA_RECORD(BundleManifest, "BundleManifest", field("version", &T::version),
             field("files", &T::files))

struct BrowserExtensionOfflineStatus {
  std::optional<std::string> bundled_version;
  std::optional<std::string> installed_version;
  std::string path;
};
NUVRA_RECORD(BrowserExtensionOfflineStatus, "BrowserExtensionOfflineStatus",
             field("bundledVersion", &T::bundled_version),
             field("installedVersion", &T::installed_version), field("path", &T::path))

std::filesystem::path offline_package_folder();
bool is_offline_package_source(const std::filesystem::path& folder);
// resources/browser-extension, else browser-extension, of the resource folder
// (NUVRA_RESOURCE_DIR, else the program's own folder); the first holding the manifest.
std::optional<std::filesystem::path> find_shipped_offline_package();

Result<BundleManifest> read_offline_manifest(const std::filesystem::path& source);
std::optional<std::string> shipped_offline_version(const std::filesystem::path& source);
std::optional<std::string> installed_offline_version(const std::filesystem::path& target);
// Dotted numbers compared part by part; equal versions are not newer.
bool offline_version_is_newer(std::string_view candidate, std::string_view installed);
// Every listed file is a plain relative name inside `folder`, reached without a symbolic link,
// with exactly its digest.
Status verify_offline_package(const std::filesystem::path& folder, const BundleManifest& manifest);
// The installed version.
Result<std::string> install_offline_package(const std::filesystem::path& source,
                                            const std::filesystem::path& target);
// Replaces an installed copy with a newer shipped one; never makes a first installation.
Result<std::optional<std::string>> update_offline_package_if_newer(
    const std::filesystem::path& source, const std::filesystem::path& target);
Status remove_offline_package(const std::filesystem::path& target);

BrowserExtensionOfflineStatus offline_package_status();
// "store", "offline" or none.
std::optional<std::string> extension_channel(std::string_view extension_id);

}  // namespace nuvra::domain::browser_extension
