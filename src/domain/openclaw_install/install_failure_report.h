// The result of an install step as the interface sees it, and the JSON report every failed
// managed OpenClaw install leaves in <data>/reports, with the reader the interface uses.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/install_settings/install_settings.h"
#include "utils/error.h"
#include "utils/record.h"
#include "utils/time.h"

namespace nuvra::domain::openclaw_install {

struct InstallResult {
  bool success = false;
  std::string message;
  std::optional<std::string> error;
  friend bool operator==(const InstallResult&, const InstallResult&) = default;
};
NUVRA_RECORD(InstallResult, "InstallResult", field("success", &T::success),
             field("message", &T::message), field("error", &T::error));

// One npm run of the attempt chain.
struct InstallAttemptLog {
  std::string registry_preset;
  std::string registry_url;
  std::vector<std::string> npm_args;
  bool success = false;
  std::optional<std::string> mapped_error;
  std::optional<std::string> raw_error;
  std::optional<std::string> raw_output;
  friend bool operator==(const InstallAttemptLog&, const InstallAttemptLog&) = default;
};
NUVRA_RECORD(InstallAttemptLog, "InstallAttemptLog", field("registryPreset", &T::registry_preset),
             field("registryUrl", &T::registry_url), field("npmArgs", &T::npm_args),
             field("success", &T::success), field("mappedError", &T::mapped_error),
             field("rawError", &T::raw_error), field("rawOutput", &T::raw_output));

// The settings in force, without the proxies.
struct InstallFailureReportSettings {
  std::string package_name;
  std::string registry_preset;
  std::string registry_url;
  bool strict_ssl = true;
  std::optional<std::string> offline_package_path;
  friend bool operator==(const InstallFailureReportSettings&,
                         const InstallFailureReportSettings&) = default;
};
NUVRA_RECORD(InstallFailureReportSettings, "InstallFailureReportSettings",
             field("packageName", &T::package_name), field("registryPreset", &T::registry_preset),
             field("registryUrl", &T::registry_url), field("strictSsl", &T::strict_ssl),
             field("offlinePackagePath", &T::offline_package_path));

struct InstallFailureReport {
  std::string generated_at;
  std::string message;
  std::string os;
  std::string runtime_dir;
  std::string managed_path;
  std::string package_spec;
  bool using_offline_package = false;
  InstallFailureReportSettings settings;
  std::vector<InstallAttemptLog> attempts;
  friend bool operator==(const InstallFailureReport&, const InstallFailureReport&) = default;
};
NUVRA_RECORD(InstallFailureReport, "InstallFailureReport", field("generatedAt", &T::generated_at),
             field("message", &T::message), field("os", &T::os),
             field("runtimeDir", &T::runtime_dir), field("managedPath", &T::managed_path),
             field("packageSpec", &T::package_spec),
             field("usingOfflinePackage", &T::using_offline_package),
             field("settings", &T::settings), field("attempts", &T::attempts));

std::filesystem::path reports_dir();  // <data>/reports

// A "--proxy=" or "--https-proxy=" argument with the user information of its URL replaced
// by "[redacted-secret]"; every other argument, and the rest of the value, unchanged.
std::string redact_npm_proxy_arg(std::string_view arg);
// The same for a bare URL.
std::string redact_url_user_info(std::string_view value);

// "%Y%m%d%H%M%S" in UTC, the stamp of report file names.
std::string compact_utc_stamp(Timestamp t);
// Creates "<stem>.json" in `folder`, or "<stem>-2.json", "<stem>-3.json" … when taken, written
// completely before it appears, and returns its path; an earlier report is never replaced.
Result<std::filesystem::path> create_report_file(const std::filesystem::path& folder,
                                                 std::string_view stem, std::string_view bytes);

InstallFailureReportSettings report_settings(const install_settings::InstallSettings& settings);

struct InstallFailure {
  std::string headline;
  std::string detail;
  install_settings::InstallSettings settings;
  std::string package_spec;
  bool using_offline_package = false;
  std::filesystem::path runtime_dir;
  std::filesystem::path managed_path;
  std::vector<InstallAttemptLog> attempts;
};

// Writes the report and returns the failed result: its error is the detail (when not blank)
// and a line naming the report, or why it could not be written. Never fails itself. A report
// never replaces an earlier one: a second in the same second is "...-2.json", "...-3.json".
InstallResult write_install_failure_report(const InstallFailure& failure);

// A report under reports_dir() (after resolving links and ".."), read by the record's rules.
Result<InstallFailureReport> read_install_openclaw_failure_report(std::string_view report_path);

}  // namespace nuvra::domain::openclaw_install
