// The status row of one OpenClaw runtime plugin: what the application configuration says of
// it, what the runtime's plugin lock records, and what its extensions folder holds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "tool_launch/runtime_plugins.h"
#include "utils/record.h"

namespace nuvra::tool_launch {

struct LocalRuntimePluginStatus {
  std::string name;
  std::string status_text;
  std::optional<std::string> version;
  std::optional<std::string> source;
  bool enabled = false;
  bool allowed = false;
  bool installed = false;
  friend bool operator==(const LocalRuntimePluginStatus&, const LocalRuntimePluginStatus&) = default;
};
NUVRA_RECORD(LocalRuntimePluginStatus, "LocalRuntimePluginStatus", field("name", &T::name),
             field("statusText", &T::status_text), field("version", &T::version),
             field("source", &T::source), field("enabled", &T::enabled),
             field("allowed", &T::allowed), field("installed", &T::installed))

// `allow` is the configuration's "/plugins/allow" and `entries` its "/plugins/entries" (any
// other JSON counts as empty). Installed: a lock entry, else a folder in `extensions_dir` that
// holds both package manifests. Never fails.
LocalRuntimePluginStatus local_runtime_plugin_status_row(std::string_view name,
                                                         const boost::json::value& allow,
                                                         const boost::json::value& entries,
                                                         const RuntimePluginLock& lock,
                                                         const std::filesystem::path& extensions_dir);

}  // namespace nuvra::tool_launch
