// The install checklist: an npm ping of the configured registry, the certificate-error test and
// the nine preflight checks built from the environment, the settings and the ping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/install_settings/install_settings.h"
#include "domain/toolchain/environment_check.h"
#include "utils/record.h"

namespace nuvra::domain::toolchain {

struct InstallNetworkCheck {
  std::string registry_url;
  bool reachable = false;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> error;
  std::optional<std::string> suggestion;
};
NUVRA_RECORD(InstallNetworkCheck, "InstallNetworkCheck", field("registryUrl", &T::registry_url),
             field("reachable", &T::reachable), field("latencyMs", &T::latency_ms),
             field("error", &T::error), field("suggestion", &T::suggestion));

struct InstallPreflightCheck {
  std::string id;
  std::string title;
  bool passed = false;
  bool required = false;
  std::string message;
  std::optional<std::string> action_hint;
  bool auto_fix_supported = false;
  friend bool operator==(const InstallPreflightCheck&, const InstallPreflightCheck&) = default;
};
NUVRA_RECORD(InstallPreflightCheck, "InstallPreflightCheck", field("id", &T::id),
             field("title", &T::title), field("passed", &T::passed),
             field("required", &T::required), field("message", &T::message),
             field("actionHint", &T::action_hint),
             field("autoFixSupported", &T::auto_fix_supported));

struct InstallPreflight {
  std::vector<InstallPreflightCheck> checks;
  bool ready = false;
};
NUVRA_RECORD(InstallPreflight, "InstallPreflight", field("checks", &T::checks),
             field("ready", &T::ready));

// Loads the settings, applies their proxies to the process, and pings the registry once
// (no retries, 8 s fetch time-out). An unreachable registry is a result, not an error.
InstallNetworkCheck test_install_network();

bool is_certificate_error(std::string_view text);

// The nine checks in their fixed order and the verdict over the required ones.
InstallPreflight build_install_preflight(const EnvironmentStatus& environment,
                                         const install_settings::InstallSettings& settings,
                                         const InstallNetworkCheck& network);

}  // namespace nuvra::domain::toolchain
