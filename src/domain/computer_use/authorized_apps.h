// The applications the user authorized for computer use (<data>/state/computer-use/
// authorized-apps.json), and whether an observed window's or a target's application is one of
// them. Reads only: every problem with the file means that no application is authorized.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::computer_use {

struct ComputerUseAuthorizedApp {
  std::string app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> path;
  bool authorized = false;
  std::optional<std::string> authorized_at;
};
// Absent optional keys read as null; the array form still needs all five values.
NUVRA_RECORD(ComputerUseAuthorizedApp, "ComputerUseAuthorizedApp", field("appName", &T::app_name),
             field("bundleId", &T::bundle_id), field("path", &T::path),
             field("authorized", &T::authorized), field("authorizedAt", &T::authorized_at))

struct ComputerUseAuthorizedApps {
  std::uint32_t schema_version = 1;
  std::vector<ComputerUseAuthorizedApp> apps;
};
NUVRA_RECORD(ComputerUseAuthorizedApps, "ComputerUseAuthorizedApps",
             field("schemaVersion", &T::schema_version), field("apps", &T::apps))

std::filesystem::path computer_use_authorized_apps_path();

// "bundle:", "path:" or "name:" and the trimmed, lower-cased text ("unknown" for no name).
std::string computer_use_app_key(std::optional<std::string_view> bundle_id,
                                 std::optional<std::string_view> name,
                                 std::optional<std::string_view> path);

// Names trimmed, empty optional texts missing, a nameless entry named after its bundle id or
// path (else "Unknown app"), one entry per app key.
ComputerUseAuthorizedApps normalize_computer_use_authorized_apps(ComputerUseAuthorizedApps apps);
ComputerUseAuthorizedApps load_computer_use_authorized_apps();
// Normalises and writes the list whole (a temporary file renamed over the old one, so a crash
// never leaves a cut file that would read as no app at all); the normalised record.
Result<ComputerUseAuthorizedApps> save_computer_use_authorized_apps(
    std::vector<ComputerUseAuthorizedApp> apps);

bool is_computer_use_app_authorized(std::string_view key, std::optional<std::string_view> app_name);

// An observed window or an action target.
struct ComputerUseTarget {
  // Kinds without an owner application (the screen, a region) are judged by their metadata.
  bool has_owner_application = true;
  std::optional<std::string> owner_bundle_id;
  std::optional<std::string> owner_app_name;
  boost::json::value metadata;
};
bool is_computer_use_target_authorized(const ComputerUseTarget& target);

}  // namespace nuvra::domain::computer_use
