// Which credential a connection test presents: the configured key, else the key a provider
// sign-in stored, else for the OpenAI Codex provider the access token and ChatGPT account id of
// the OpenAI sign-in. No secret value is logged or put into a message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace nuvra::commands::diagnostics {

struct ProbeCredential {
  std::string token;
  std::optional<std::string> account_id;
};

// Nothing when no step yields a credential; an error when a step refuses (a broken sign-in
// binding, a Codex sign-in that is missing or not usable). Other name: resolve_probe_credentials.
Result<std::optional<ProbeCredential>> resolve_probe_credential(
    std::string_view provider_id, const std::optional<std::string>& configured_key,
    std::string_view api_type);

}  // namespace nuvra::commands::diagnostics
