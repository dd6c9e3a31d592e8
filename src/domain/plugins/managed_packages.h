// The managed plugin package store ("components/plugin-packages"): staged and installed
// packages, their "source.json" records, the "nuvra-package://<ecosystem>/<installId>" names of
// installed ones, listing, discarding and the removal that follows a plugin's uninstall.
// Failures are bare codes ("plugin_package_unavailable").
#pragma once

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::plugins {

inline constexpr std::string_view kManagedPackageScheme = "nuvra-package://";

struct PackageOrigin {
  std::string url;
  std::optional<std::string> commit;
};
NUVRA_RECORD(PackageOrigin, "PackageOrigin", field("url", &T::url), field("commit", &T::commit))

struct FetchedPackage {
  std::string install_id;
  std::string ecosystem;  // "codex", "claude" or "agent"
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> version;
  PackageOrigin origin;
  std::optional<std::string> icon_src;
};
NUVRA_RECORD(FetchedPackage, "FetchedPackage", field("installId", &T::install_id),
             field("ecosystem", &T::ecosystem), field("name", &T::name),
             field("displayName", &T::display_name), field("version", &T::version),
             field("origin", &T::origin), field("iconSrc", &T::icon_src))

struct SourceRecord {
  FetchedPackage package;
  std::string digest;  // the installed version's tree digest, 64 hex digits
};
NUVRA_RECORD(SourceRecord, "SourceRecord", field("package", &T::package),
             field("digest", &T::digest))

// <data>/components/plugin-packages.
std::filesystem::path managed_package_root();
// "nuvra-package://<ecosystem>/<installId>".
std::string managed_package_url(std::string_view ecosystem, std::string_view install_id);
// 1 to 96 bytes of "-", digits and lower-case ASCII letters; else "plugin_package_unavailable".
Result<std::string> validate_managed_package_id(std::string_view install_id);

// <folder>/source.json; none when it cannot be read or does not parse.
std::optional<SourceRecord> read_managed_package_source(const std::filesystem::path& folder);
// Through "source.json.tmp" renamed over it; the earlier file stays whole on a failure.
Status write_managed_package_source(const std::filesystem::path& folder,
                                    const SourceRecord& record);

struct InstalledManagedPackage {
  SourceRecord record;
  std::filesystem::path folder;
};
// The first ecosystem (codex, claude, agent) holding the id.
std::optional<InstalledManagedPackage> find_installed_managed_package(std::string_view install_id);
// Every installed package in ecosystem order; unreadable ones are left out. Never fails.
std::vector<FetchedPackage> list_managed_packages();
// A staged package goes; one that is not there is no error.
Status discard_staged_managed_package(std::string_view install_id);
// Removes the installed package a plugin's source names; any other source is left alone.
void remove_managed_package_for_source(std::string_view source);
// How a fetch reaches the network: the commit of a GitHub reference, and an archive download.
struct PackageSource {
  std::function<Result<std::string>(std::string_view owner, std::string_view repository,
                                    std::string_view reference)>
      resolve_commit;
  std::function<Status(std::string_view url, const std::filesystem::path& destination)> download;
};
// The GitHub lookup and the guarded download over the system's resolver.
PackageSource system_package_source();

// "<slug of name>-<16 hex of the key's SHA-256>", or the hash part alone.
std::string managed_package_install_id(std::string_view source_key, std::string_view name);
// A GitHub repository or tree link, or an https link to a ".zip", fetched, extracted, recognised
// as a Codex, Claude or Agent Plugins package and left in staging under its install id.
Result<FetchedPackage> fetch_managed_package(std::string_view link, const PackageSource& source);

// The 64 hex digits of SHA-256 over every non-folder entry below `directory` in byte order of
// its "/"-joined relative path: path length and size as big-endian u64, path, content.
Result<std::string> digest_managed_package_tree(const std::filesystem::path& directory);

// What one promotion changed, for its one commit or rollback.
struct ManagedPackageInstall {
  std::filesystem::path package_directory;
  std::optional<std::string> new_digest;  // the version folder this promotion created
  std::optional<SourceRecord> previous_record;
};
// The staged package becomes the installed version named by its tree digest; an id that is
// only installed is taken as it is.
Result<ManagedPackageInstall> promote_staged_managed_package(std::string_view install_id);
// The import went through: an older version folder goes. Errors are ignored.
void commit_managed_package_install(ManagedPackageInstall install);
// The import failed: back to the previous record and version, or no package at all after a
// first install. Errors are ignored.
void rollback_managed_package_install(ManagedPackageInstall install);

// The staged package folder when one is staged, else the installed version's folder.
Result<std::filesystem::path> managed_package_content_dir(std::string_view install_id);
// The ecosystem of the staged record, else of the installed one.
Result<std::string> managed_package_ecosystem(std::string_view install_id);
// A "data:" URL of the package's icon: an SVG or PNG asset of the projection, else the
// Codex manifest's interface icon; none when neither reads.
std::optional<std::string> plugin_icon_data_url(const std::filesystem::path& directory,
                                                const boost::json::value& projection);

// None for a source that is not a package reference; else the installed content folder.
Result<std::optional<std::filesystem::path>> resolve_managed_package_url(std::string_view source);

}  // namespace nuvra::domain::plugins
