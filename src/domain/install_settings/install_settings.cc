/*
 * Keeps the package install settings (npm registry, proxies and the like) in a JSON file under the
 * state directory and puts the proxies into the process environment. A load parses the text into
 * an input record, turns it into settings, normalizes them and writes them back only if that
 * changed something; without a readable file it returns the defaults. Writes render the JSON, take
 * a lock beside the file and replace it atomically. A second, lighter load reads just the proxy
 * fields and never writes. Loading does not touch the environment: that takes a separate call with
 * the loaded settings.
 */
#include "domain/install_settings/install_settings.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/environment.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "storage_plane/roots.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::domain::install_settings {

namespace {

// A variable that is set but empty counts as unset and gives the fallback.
std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

}  // namespace

// Any id that is not matched here gets the npmmirror address. The variables are read on each call,
// so a changed override shows up at the next normalization.
std::string preset_registry_url(std::string_view preset) {
  if (preset == "tencent") {
    return env_or("NUVRA_ENDPOINT_NPM_TENCENT", "https://mirrors.cloud.tencent.com/npm/");
  }
  if (preset == "tsinghua") {
    return env_or("NUVRA_ENDPOINT_NPM_TSINGHUA", "https://mirrors.tuna.tsinghua.edu.cn/npm/");
  }
  if (preset == "npmjs") return env_or("NUVRA_ENDPOINT_NPM_NPMJS", "https://registry.npmjs.org");
  return env_or("NUVRA_ENDPOINT_NPM_NPMMIRROR", "https://registry.npmmirror.com");
}

std::filesystem::path install_settings_file() {
  return storage_plane::state_dir() / "install-settings.json";
}

InstallSettings default_install_settings() {
  InstallSettings settings;
  settings.registry_url = preset_registry_url(kDefaultPreset);
  return settings;
}

// Changes the settings in place. The URL depends on the preset, so a blank preset is replaced
// first.
void normalize_install_settings(InstallSettings& settings) {
  // Compared trimmed, so the pinned name with spaces around it is left as it stands.
  if (trim(settings.package_name) != kPinnedPackageSpec) {
    settings.package_name = std::string(kPinnedPackageSpec);
  }
  if (trim(settings.registry_preset).empty()) settings.registry_preset = std::string(kDefaultPreset);
  // "custom" is matched untrimmed; every other id is looked up trimmed, and the stored id
  // itself is kept as it is.
  if (settings.registry_preset == kCustomPreset) {
    if (trim(settings.registry_url).empty()) {
      settings.registry_url = preset_registry_url(kDefaultPreset);
    }
  } else {
    // Overwrites whatever URL was stored, since only the custom preset owns its URL. " custom "
    // with spaces lands here too, matches no known id and gets the fallback registry.
    settings.registry_url = preset_registry_url(trim(settings.registry_preset));
  }
}

Result<InstallSettings> parse_install_settings(std::string_view text) {
  auto read = from_json_text<InstallSettingsInput>(text);
  if (!read) return fail(read.error());
  return from_input(std::move(*read));
}

// Copies the fields without checking them. A missing URL gets the default preset's address even if
// another preset is named; normalize_install_settings then sets the one that fits.
InstallSettings from_input(InstallSettingsInput stored) {
  InstallSettings settings;
  settings.package_name = std::move(stored.package_name);
  settings.registry_preset = std::move(stored.registry_preset);
  settings.registry_url = stored.registry_url ? std::move(*stored.registry_url)
                                              : preset_registry_url(kDefaultPreset);
  settings.proxy = std::move(stored.proxy);
  settings.https_proxy = std::move(stored.https_proxy);
  settings.no_proxy = std::move(stored.no_proxy);
  settings.strict_ssl = stored.strict_ssl;
  settings.offline_package_path = std::move(stored.offline_package_path);
  settings.auto_region_profile_applied = stored.auto_region_profile_applied;
  settings.region_hint_country = std::move(stored.region_hint_country);
  settings.region_hint_mainland_china = stored.region_hint_mainland_china;
  return settings;
}

std::string render_install_settings(const InstallSettings& settings) {
  return to_json_text(settings, json::Style::kPretty);
}

// Stores the settings as given, without normalizing them. The directory must exist before the lock
// and the file can be created in it, and the text is rendered before the lock is taken.
Status write_install_settings(const InstallSettings& settings) {
  const std::filesystem::path file = install_settings_file();
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail(fmt::format("创建配置目录失败: {}", ec.message()));
  const std::string bytes = render_install_settings(settings);
  // The desktop, `nuvra` and `tavrel` all write this file; the lock keeps their
  // temporary-file-and-rename writes one after the other.
  auto lock = storage::wait_lock_file(storage::lock_path_beside(file));
  if (!lock) return fail(fmt::format("写入安装配置失败: {}", lock.error().text()));
  if (Status written = storage::write_file_atomic(file, bytes); !written) {
    return fail(fmt::format("写入安装配置失败: {}", written.error().text()));
  }
  return ok();
}

// Does not report errors: a file that is missing, unreadable or not parseable gives the defaults
// and is left as it is.
InstallSettings load_install_settings() {
  auto text = storage::read_file_if_exists(install_settings_file());
  // The outer test catches a failed read, the inner one a file that does not exist.
  if (!text || !*text) return default_install_settings();
  auto read = parse_install_settings(**text);
  if (!read) return default_install_settings();
  InstallSettings normalized = *read;
  normalize_install_settings(normalized);
  // Compares with the parsed values, so a file already in normal form causes no write. If the
  // write fails, the caller still gets the normalized settings and the next load tries again.
  if (!(normalized == *read)) {
    if (Status written = write_install_settings(normalized); !written) {
      NUVRA_LOG_WARN(kLogTarget, "[安装设置] 规范化后写回 install-settings.json 失败: {}",
                     written.error().text());
    }
  }
  return normalized;
}

// Skips normalization, which does not change the proxy fields. A failed read or parse gives
// default values.
InstallProxySettings load_install_proxy_settings() {
  auto text = storage::read_file_if_exists(install_settings_file());
  if (!text || !*text) return {};
  auto settings = from_json_text<InstallProxySettings>(**text);
  if (!settings) return {};
  return *settings;
}

InstallProxySettings proxy_view(const InstallSettings& settings) {
  return InstallProxySettings{.proxy = settings.proxy,
                              .https_proxy = settings.https_proxy,
                              .no_proxy = settings.no_proxy,
                              .strict_ssl = settings.strict_ssl,
                              .region_hint_mainland_china = settings.region_hint_mainland_china};
}

void apply_install_proxy_env(const InstallSettings& settings) {
  apply_proxy_environment(proxy_view(settings));
}

namespace {

// Sets all the names to the trimmed value, or removes them all when it is absent or blank, so a
// proxy deleted from the settings does not linger in the environment.
void set_or_remove(std::initializer_list<const char*> names,
                   const std::optional<std::string>& value) {
  std::optional<std::string> kept;
  if (value && !is_blank(*value)) kept = std::string(trim(*value));
  // Children are started on other threads from a copy of the environment block.
  const auto lock = platform::lock_environment();
  for (const char* name : names) {
    if (kept) {
      ::setenv(name, kept->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
}

}  // namespace

// Sets both spellings of each name, because programs differ in which one they read.
void apply_proxy_environment(const InstallProxySettings& settings) {
  set_or_remove({"HTTP_PROXY", "http_proxy"}, settings.proxy);
  // Only an absent HTTPS proxy falls back to the plain one. A blank one counts as given, so
  // set_or_remove then clears the HTTPS and ALL_PROXY names.
  const std::optional<std::string>& secure = settings.https_proxy ? settings.https_proxy
                                                                  : settings.proxy;
  set_or_remove({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}, secure);
  set_or_remove({"NO_PROXY", "no_proxy"}, settings.no_proxy);
}

}  // namespace nuvra::domain::install_settings
