// The installer's settings, <data>/state/install-settings.json: how OpenClaw is installed from
// npm and how the program reaches the network. Writes go through a temporary file renamed into
// place under a lock file that every program of the installation shares, so a reader never
// sees a torn file; the last writer still wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::install_settings {

inline constexpr std::string_view kLogTarget = "nuvra::commands::installer";
inline constexpr std::string_view kPinnedPackageSpec = "openclaw@2026.3.13";
inline constexpr std::string_view kDefaultPreset = "npmmirror";
inline constexpr std::string_view kCustomPreset = "custom";

struct InstallSettings {
  std::string package_name{kPinnedPackageSpec};
  std::string registry_preset{kDefaultPreset};
  std::string registry_url;  // the "npmmirror" URL once read or made by default_install_settings
  std::optional<std::string> proxy;
  std::optional<std::string> https_proxy;
  std::optional<std::string> no_proxy;
  bool strict_ssl = true;
  std::optional<std::string> offline_package_path;
  bool auto_region_profile_applied = false;
  std::optional<std::string> region_hint_country;
  std::optional<bool> region_hint_mainland_china;
  friend bool operator==(const InstallSettings&, const InstallSettings&) = default;
};

NUVRA_RECORD(InstallSettings, "InstallSettings", field("packageName", &T::package_name),
             field("registryPreset", &T::registry_preset),
             field("registryUrl", &T::registry_url), field("proxy", &T::proxy),
             field("httpsProxy", &T::https_proxy), field("noProxy", &T::no_proxy),
             field("strictSsl", &T::strict_ssl),
             field("offlinePackagePath", &T::offline_package_path),
             field("autoRegionProfileApplied", &T::auto_region_profile_applied),
             field("regionHintCountry", &T::region_hint_country),
             field("regionHintMainlandChina", &T::region_hint_mainland_china));

// The stored form, also the save command's argument: an absent registryUrl reads as the default preset's registry, which is
// only known at run time (its endpoint override), so it is filled in after reading.
struct InstallSettingsInput {
  std::string package_name{kPinnedPackageSpec};
  std::string registry_preset{kDefaultPreset};
  std::optional<std::string> registry_url;
  std::optional<std::string> proxy;
  std::optional<std::string> https_proxy;
  std::optional<std::string> no_proxy;
  bool strict_ssl = true;
  std::optional<std::string> offline_package_path;
  bool auto_region_profile_applied = false;
  std::optional<std::string> region_hint_country;
  std::optional<bool> region_hint_mainland_china;
};
NUVRA_RECORD(InstallSettingsInput, "InstallSettings",
             field("packageName", &T::package_name).defaulted(),
             field("registryPreset", &T::registry_preset).defaulted(),
             field("registryUrl", &T::registry_url).omissible(), field("proxy", &T::proxy),
             field("httpsProxy", &T::https_proxy), field("noProxy", &T::no_proxy),
             field("strictSsl", &T::strict_ssl).defaulted(),
             field("offlinePackagePath", &T::offline_package_path),
             field("autoRegionProfileApplied", &T::auto_region_profile_applied).defaulted(),
             field("regionHintCountry", &T::region_hint_country),
             field("regionHintMainlandChina", &T::region_hint_mainland_china));

// The network view of the same file, read as stored (no normalisation, other keys ignored).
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

// The registry of a named preset ("npmmirror", "tencent", "tsinghua", "npmjs"); any other id,
// "custom" included, gives the "npmmirror" registry. Each has a NUVRA_ENDPOINT_NPM_* override.
std::string preset_registry_url(std::string_view preset);

std::filesystem::path install_settings_file();  // <data>/state/install-settings.json

InstallSettings default_install_settings();
void normalize_install_settings(InstallSettings& settings);

// The record by the file's reading rules (absent keys default, null only for the optional
// keys, unknown keys ignored); an error for anything else.
Result<InstallSettings> parse_install_settings(std::string_view text);
InstallSettings from_input(InstallSettingsInput input);
// Two-space pretty JSON with the eleven keys in order, no trailing line break.
std::string render_install_settings(const InstallSettings& settings);

// The normalised settings; never fails. A missing or unreadable file gives the defaults and
// is left alone; a readable one is written back when normalisation changed it.
InstallSettings load_install_settings();
// Errors: "创建配置目录失败: ", "序列化安装配置失败: ", "写入安装配置失败: " + the cause.
Status write_install_settings(const InstallSettings& settings);

// Never fails and logs nothing: an unreadable file gives every field absent.
InstallProxySettings load_install_proxy_settings();

InstallProxySettings proxy_view(const InstallSettings& settings);
// Sets the process's proxy variables from the settings.
void apply_install_proxy_env(const InstallSettings& settings);

// The update subsystem's application of a network view to the process's proxy variables:
// HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy/ALL_PROXY/all_proxy, NO_PROXY/no_proxy.
void apply_proxy_environment(const InstallProxySettings& settings);

}  // namespace nuvra::domain::install_settings
