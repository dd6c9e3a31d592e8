// `nuvra update`: whether a newer release is published for this installation. It reads the
// release manifests and compares versions; it never downloads or installs anything.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aux_bins/cli/output.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::aux_bins::cli {

struct AppSelfUpdateInfo {
  bool configured = false;
  bool update_available = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  std::optional<std::string> download_url;
  std::optional<std::string> release_notes;
  std::map<std::string, std::string> release_notes_localized;
  std::optional<std::string> release_date;
  std::optional<std::string> error;
  std::optional<std::string> update_source;
  bool portable_mode = false;
  bool install_supported = false;
  std::optional<std::string> action_hint;
};
NUVRA_RECORD(AppSelfUpdateInfo, "AppSelfUpdateInfo", field("configured", &T::configured),
             field("updateAvailable", &T::update_available),
             field("currentVersion", &T::current_version),
             field("latestVersion", &T::latest_version), field("downloadUrl", &T::download_url),
             field("releaseNotes", &T::release_notes),
             field("releaseNotesLocalized", &T::release_notes_localized).omit_if_empty(),
             field("releaseDate", &T::release_date), field("error", &T::error),
             field("updateSource", &T::update_source), field("portableMode", &T::portable_mode),
             field("installSupported", &T::install_supported), field("actionHint", &T::action_hint))

struct UpdateInstallSupport {
  bool portable_mode = false;
  bool install_supported = true;
  std::optional<std::string> hint;
};

// The global download host of the update service (a build setting).
std::string_view update_global_host();
AppSelfUpdateInfo store_update_info(std::string_view current_version);
UpdateInstallSupport update_install_support();
// NUVRA_UPDATE_ENDPOINTS (comma-separated, read at each call) when set, else the built-in list.
std::vector<std::string> update_channel_endpoints();
std::optional<std::vector<std::string>> portable_update_endpoints();

// True when `candidate` is greater than `current` by semantic-version precedence, both trimmed
// and stripped of leading "v"; a text that does not parse is never greater.
bool is_newer_version(std::string_view candidate, std::string_view current);

struct UpdateFetchReply {
  long status = 0;
  std::string body;
  std::optional<std::string> failure;  // transport failure text
};
using UpdateFetch = std::function<UpdateFetchReply(const std::string& url)>;

struct UpdateCheckSetup {
  bool packaged = false;
  UpdateInstallSupport support;
  std::vector<std::string> endpoints;
  std::optional<std::vector<std::string>> portable_endpoints;
  std::string global_host;
};
AppSelfUpdateInfo check_app_update(const UpdateCheckSetup& setup, const UpdateFetch& fetch,
                                   std::string_view current_version);
// The check on this installation with the HTTP client (15 s a request).
Result<AppSelfUpdateInfo> check_cli_app_update();

int run_update_command(const OutputContext& ctx);

}  // namespace nuvra::aux_bins::cli
