// The update check: which release sources an installation asks (global download host first,
// the cn mirror only for a mainland installation), the updater manifest and the portable
// manifest, how a store-managed or portable installation answers, and the release document.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/app_update/self_update_state.h"
#include "domain/app_update/update_records.h"
#include "utils/error.h"

namespace nuvra::commands::app_update {

using domain::app_update::AppSelfUpdateInfo;
using domain::app_update::PortableReleaseManifest;
using domain::app_update::ReleaseIdentity;

inline constexpr std::string_view kLogTarget = "nuvra::commands::app_update";
inline constexpr std::string_view kAllEndpointsUnreachable =
    "Update check failed: all update endpoints were unreachable. Configure HTTP/HTTPS proxy and "
    "try again.";
inline constexpr std::string_view kStoreHint =
    "Updates are managed by Microsoft Store. Open Microsoft Store > Library > Get updates.";
inline constexpr std::string_view kPortableHint =
    "Portable mode detected. Download the latest Nuvra portable package and replace the current "
    "folder.";

// Deployment settings read at each use: NUVRA_ENDPOINT_UPDATE_GLOBAL, NUVRA_ENDPOINT_UPDATE_CN
// (download hosts) and NUVRA_ENDPOINT_NUVRA_CLOUD (release document), as base URLs.
struct UpdateHosts {
  std::string global;
  std::string cn;
  std::string cloud;
};
UpdateHosts update_hosts();

// Whether `url` is on the global download host (scheme, host and port alike).
bool is_global_channel(std::string_view url, const UpdateHosts& hosts);

struct SelfUpdateRestriction {
  bool portable_mode = false;
  bool install_supported = true;
  std::optional<std::string> action_hint;
};
SelfUpdateRestriction self_update_restriction();
// An info that only names the running version and the restriction; nothing checked.
AppSelfUpdateInfo restricted_update_info(std::string_view running_version,
                                         const SelfUpdateRestriction& restriction);
AppSelfUpdateInfo store_managed_update_info(std::string_view running_version, bool macos);

std::vector<std::string> update_manifest_urls(std::string_view os_name, bool mainland,
                                              const UpdateHosts& hosts);
// "latest-<os key>-<arch key>.json", none for a platform without a portable package.
std::optional<std::string> portable_manifest_name(std::string_view os_name,
                                                  std::string_view arch_name);

// The explicit proxy of update requests from the install settings, when it is an absolute URL.
std::optional<std::string> updater_proxy_url();

std::optional<std::map<std::string, std::string>> normalize_localized_notes(
    const boost::json::value* value);
bool accept_mirror_result(const AppSelfUpdateInfo& next,
                          const std::optional<AppSelfUpdateInfo>& previous);
// An RFC 3339 date-time as "2026-01-02 3:04:05.5 +01:00:00"; none when it does not parse.
std::optional<std::string> render_release_date(std::string_view rfc3339);

// What an installed-copy check found: the release the package download then fetches.
struct PendingUpdate {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;
  std::string download_url;
  std::string signature;
  std::optional<std::string> notes;
  std::string raw_manifest;
  std::string target;  // the updater target name, "windows"
  std::optional<std::string> proxy;
  friend bool operator==(const PendingUpdate&, const PendingUpdate&) = default;
};
ReleaseIdentity release_identity(const PendingUpdate& pending);

// One updater manifest read from a 2xx body: none when the release is not newer; an error for
// a manifest the updater would refuse (no usable platform entry, a bad date).
Result<std::optional<PendingUpdate>> read_updater_manifest(std::string_view body,
                                                           std::string_view running_version);

std::optional<AppSelfUpdateInfo> portable_update_info(
    const std::string& manifest_url, std::string_view running_version,
    const PortableReleaseManifest& manifest, const std::optional<AppSelfUpdateInfo>& previous,
    const UpdateHosts& hosts);

struct UpdateCheckOutcome {
  AppSelfUpdateInfo info;
  std::optional<PendingUpdate> pending;
};
// `previous` is the info the update state holds; mirrors offering less than it are skipped.
Result<UpdateCheckOutcome> check_app_update(std::string_view running_version,
                                            const std::optional<AppSelfUpdateInfo>& previous);

// Whether `url` is an https package address on one of the two download hosts, without port,
// user, query or fragment, under "/desktop/update/" (then "linux-beta/" for the Linux target),
// the version and "/".
bool is_release_package_url(std::string_view url, std::string_view version,
                            std::string_view target, const UpdateHosts& hosts);
// The announcement of the release document when it describes exactly this release. Given the
// document's text, the announcement is read from its own text there, so that a key it names
// twice refuses it, where the parsed document kept only the last value.
std::optional<domain::app_update::AppSelfUpdateAnnouncement> validate_release_announcement(
    const boost::json::value& document, const ReleaseIdentity& identity, const UpdateHosts& hosts,
    std::optional<std::string_view> document_text = std::nullopt);

// The text of the product cloud's release document (5 s, no redirects, at most 64 KiB), or
// none.
std::optional<std::string> fetch_release_document();

}  // namespace nuvra::commands::app_update
