// The managed OpenClaw brought to the version the install settings name: the version check
// against the pinned or the registry's version, and the update through npm (never in a
// portable installation, which is replaced as a whole).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/openclaw_install/install_failure_report.h"
#include "utils/record.h"

namespace nuvra::domain::toolchain {

struct OpenClawUpdatePolicy {
  bool portable_mode = false;
  bool update_supported = true;
  std::optional<std::string> action_hint;
};
OpenClawUpdatePolicy openclaw_update_policy();

struct OpenClawUpdateCheck {
  bool update_available = false;
  std::optional<std::string> current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> error;
  bool portable_mode = false;
  bool update_supported = true;
  std::optional<std::string> action_hint;
};
NUVRA_RECORD(OpenClawUpdateCheck, "OpenClawUpdateCheck",
             field("update_available", &T::update_available),
             field("current_version", &T::current_version),
             field("latest_version", &T::latest_version), field("error", &T::error),
             field("portable_mode", &T::portable_mode),
             field("update_supported", &T::update_supported),
             field("action_hint", &T::action_hint));

// From the first ASCII digit, the run of digits and dots.
std::optional<std::string> extract_version_digits(std::string_view text);
// The version digits after the spec's last "@" ("openclaw@2026.3.13", "@scope/pkg@^1.2.0").
std::optional<std::string> pinned_version_from_spec(std::string_view spec);
// The package name of a spec without its version; none for an unusable spec.
std::optional<std::string> package_name_from_spec(std::string_view spec);
// The first three numeric components compared, a missing one counting as 0.
bool is_version_newer(std::string_view current, std::string_view latest);

// The pinned version of the settings' package, else "npm view <name> version".
std::optional<std::string> resolve_openclaw_target_version();

OpenClawUpdateCheck check_openclaw_update();
// npm into the gateway runtime folder, one run, taking turns with installs there.
openclaw_install::InstallResult update_openclaw_managed();
// The command body after the read-only guard: policy, gateway stop, update, log and audit.
openclaw_install::InstallResult update_openclaw();

}  // namespace nuvra::domain::toolchain
