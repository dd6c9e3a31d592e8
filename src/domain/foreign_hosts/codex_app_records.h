// The Codex app server's answers about its apps ("app/installed" and "app/read"), read
// strictly: a key the system does not know makes the answer unreadable, so a changed wire is
// noticed instead of half understood. Only read, never written.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/record.h"

namespace nuvra::domain::foreign_hosts {

// Describes the app answers as plain structs, each followed by a record that ties its members to
// the wire keys. An answer may be an object or an array; in an array the order of the fields in
// the record gives the positions, so reordering them changes what is read. The installed answer
// wraps a list of installed apps, and the read answer holds app metadata with nested tool
// summaries.
struct CodexInstalledApp {
  std::string id;
  std::optional<std::string> runtime_name;
  bool enabled = false;
  bool callable = false;
};
NUVRA_RECORD(CodexInstalledApp, "InstalledApp", field("id", &T::id),
             field("runtimeName", &T::runtime_name).defaulted(), field("enabled", &T::enabled),
             field("callable", &T::callable), deny_unknown_fields())

struct InstalledAppsResponse {
  std::vector<CodexInstalledApp> apps;
};
NUVRA_RECORD(InstalledAppsResponse, "InstalledAppsResponse", field("apps", &T::apps),
             deny_unknown_fields())

struct AppToolSummary {
  std::string name;
  std::optional<std::string> title;
  std::string description;
  // Stays false when the key is absent, but a null is refused.
  bool is_enabled = false;
  std::optional<std::string> disabled_reason;
  bool is_read_only = false;
};
// In an array only the trailing read-only flag may be left out: five elements read, four do not,
// because the disabled reason needs its place even when null.
NUVRA_RECORD(AppToolSummary, "AppToolSummary", field("name", &T::name), field("title", &T::title),
             field("description", &T::description), field("isEnabled", &T::is_enabled).defaulted(),
             field("disabledReason", &T::disabled_reason),
             field("isReadOnly", &T::is_read_only).defaulted(), deny_unknown_fields())

struct ConnectorMetadata {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> icon_url;
  std::optional<std::string> icon_url_dark;
  std::optional<std::string> distribution_channel;
  std::optional<std::string> install_url;
  std::vector<std::string> plugin_display_names;
  // Null and absence both leave this empty, unlike the display names, where null is an error.
  std::optional<std::vector<AppToolSummary>> tool_summaries;
};
NUVRA_RECORD(ConnectorMetadata, "ConnectorMetadata", field("id", &T::id), field("name", &T::name),
             field("description", &T::description), field("iconUrl", &T::icon_url),
             field("iconUrlDark", &T::icon_url_dark),
             field("distributionChannel", &T::distribution_channel),
             field("installUrl", &T::install_url),
             field("pluginDisplayNames", &T::plugin_display_names).defaulted(),
             field("toolSummaries", &T::tool_summaries).defaulted(), deny_unknown_fields())

struct AppsReadResponse {
  std::vector<ConnectorMetadata> apps;
  // Required even when nothing is missing: an answer without the key is refused, an empty list is
  // accepted.
  std::vector<std::string> missing_app_ids;
};
NUVRA_RECORD(AppsReadResponse, "AppsReadResponse", field("apps", &T::apps),
             field("missingAppIds", &T::missing_app_ids), deny_unknown_fields())

}  // namespace nuvra::domain::foreign_hosts
