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
#include "domain/app_update/self_update_state.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::aux_bins::cli {

using domain::app_update::AppSelfUpdateInfo;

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
