// Where the desktop start-up reads and writes its configuration: the settings document, a save
// of it, and the connection capability view refresh. Each answers a failure as its text, so
// the start-up can show or log it without knowing the store behind it.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <boost/json/value.hpp>

namespace nuvra::commands::connectors {

class DesktopConfigurationSource {
 public:
  virtual ~DesktopConfigurationSource() = default;
  // The settings document, or the load's error text. `allow_managed_refresh` as the load's.
  virtual std::variant<boost::json::value, std::string> load_settings(
      bool allow_managed_refresh) = 0;
  // Stores `document` whole; the error text, or nothing when it was stored.
  virtual std::optional<std::string> store_settings(const boost::json::value& document) = 0;
  // Rebuilds the connection capability view; the error text, or nothing when it stands.
  virtual std::optional<std::string> refresh_capability_view() = 0;
};

// Over the settings file and the connection store of the data directory.
class AppDesktopConfigurationSource final : public DesktopConfigurationSource {
 public:
  std::variant<boost::json::value, std::string> load_settings(bool allow_managed_refresh) override;
  std::optional<std::string> store_settings(const boost::json::value& document) override;
  std::optional<std::string> refresh_capability_view() override;
};

}  // namespace nuvra::commands::connectors
