/*
 * Forwards the start-up's load, save and capability view refresh to the config and connection
 * functions, and turns their results into plain values. It holds no state, so each call stands
 * alone. A failed load fills the string side of the variant.
 */
#include "commands/connectors/desktop_configuration_source.h"

#include "commands/config/app_config.h"
#include "commands/connectors/projection_reads.h"

namespace nuvra::commands::connectors {

namespace {
// Success becomes an empty optional, so a caller must test for presence.
std::optional<std::string> failure_text(const Status& status) {
  if (status) return std::nullopt;
  return status.error().text();
}
}  // namespace

std::variant<boost::json::value, std::string> AppDesktopConfigurationSource::load_settings(
    bool allow_managed_refresh) {
  Result<boost::json::value> loaded = config::load_app_config(allow_managed_refresh);
  if (!loaded) return loaded.error().text();
  return std::move(*loaded);
}

std::optional<std::string> AppDesktopConfigurationSource::store_settings(
    const boost::json::value& document) {
  return failure_text(config::save_app_config(document));
}

std::optional<std::string> AppDesktopConfigurationSource::refresh_capability_view() {
  return failure_text(load_connection_capability_view());
}

}  // namespace nuvra::commands::connectors
