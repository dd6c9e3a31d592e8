// `hub_plugin_release_prepare_install`: the signed descriptor of one plugin release fetched with
// a client of its own (no redirects, the install proxy settings, 10 s to connect, 20 s in all),
// held to 96 KiB, bound to its ETag and verified. Nothing is downloaded or written.
#pragma once

#include <string_view>

#include "domain/plugin_hub/hub_client.h"
#include "domain/plugins/hub_release.h"
#include "utils/error.h"
#include "utils/http_client/http_client.h"
#include "utils/time.h"

namespace nuvra::commands::hub {

inline constexpr std::size_t kHubDescriptorLimit = 98304;

// "HTTP proxy invalid (<text>): ...", "HTTPS proxy invalid (<text>): ...".
Result<utils::http_client::HttpRequest> build_hub_descriptor_http_client();

// The steps after the login check, on a context whose client is the descriptor client.
Result<domain::plugins::HubPluginInstallPreparation> prepare_hub_plugin_install(
    const domain::plugin_hub::HubCloudContext& context, std::string_view release_id, Timestamp now);

}  // namespace nuvra::commands::hub
