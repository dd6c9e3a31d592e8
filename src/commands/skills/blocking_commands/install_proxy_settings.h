// The installer's proxy settings, <data>/state/install-settings.json, as the skill installs
// read them; a missing, unreadable or unparsable file gives every field absent.
#pragma once

#include <optional>
#include <string>

#include "utils/record.h"

namespace nuvra::commands::skills::blocking_commands {

struct InstallProxySettings {
  std::optional<std::string> proxy;
  std::optional<std::string> https_proxy;
  std::optional<std::string> no_proxy;
  std::optional<bool> strict_ssl;
  std::optional<bool> region_hint_mainland_china;
  friend bool operator==(const InstallProxySettings&, const InstallProxySettings&) = default;
};

NUVRA_RECORD(InstallProxySettings, "InstallProxySettings", field("proxy", &T::proxy),
             field("httpsProxy", &T::https_proxy), field("noProxy", &T::no_proxy),
             field("strictSsl", &T::strict_ssl),
             field("regionHintMainlandChina", &T::region_hint_mainland_china));

InstallProxySettings load_install_proxy_settings();

}  // namespace nuvra::commands::skills::blocking_commands
