// The gateway plugin section of the configuration document: plugin availability, the allow
// list and entries, load paths, and removal of plugins that are no longer installed.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::commands::config {

// Same components after rebuilding both (separators and "." parts do not matter).
bool paths_equal(std::string_view a, std::string_view b);

bool is_plugin_available(const boost::json::value& document, std::string_view id);
// A missing `enabled` reads as disabled here.
bool ensure_plugin_entry(boost::json::value& document, std::string_view id,
                         std::optional<bool> enabled);
// A missing `enabled` reads as enabled here.
bool set_plugin_allowed(boost::json::value& document, std::string_view id, bool enabled);
bool ensure_plugin_load_path(boost::json::value& document, const std::filesystem::path& folder);
bool normalize_plugin_load_paths(boost::json::value& document);
bool remove_unavailable_plugins(boost::json::value& document);
Status create_plugin_load_dirs(const boost::json::value& document);

// Load, change and save: the registration steps of the Feishu, QQ bot and WeChat plugins.
Status register_gateway_extensions_path();
Status register_qqbot_plugin_config();

}  // namespace nuvra::commands::config
