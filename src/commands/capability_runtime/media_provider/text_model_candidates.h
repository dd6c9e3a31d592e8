// Which configured text models media writing may ask, best first: the agents' allow-list with
// the default model and its fallbacks in front, else every configured provider model; routes
// switched off, failing, without a base URL or made for images, video or speech are left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "commands/capability_runtime/media_provider/text_model_client.h"
#include "utils/error.h"

namespace nuvra::commands::capability_runtime::media_provider {

// (provider id, model id), never blank.
using ProviderModelRef = std::pair<std::string, std::string>;

// Never fails: an empty list means no text model is available.
std::vector<MediaPolishCandidate> collect_media_polish_model_candidates(
    const boost::json::value& config);

std::vector<ProviderModelRef> read_default_model_refs(const boost::json::value& config);
std::vector<ProviderModelRef> collect_configured_provider_models(const boost::json::value& config);
std::optional<ProviderModelRef> split_provider_model_ref(std::string_view text);
void push_unique_provider_model(std::vector<ProviderModelRef>& list, std::string_view provider_id,
                                std::string_view model_id);

// Switched off or failed: false, {"disabled": true}, {"enabled": false}, {"available": false},
// or a status-like member naming a failure.
bool is_config_entry_disabled(const boost::json::value& entry);
bool is_polish_text_model(const boost::json::value* model_entry, std::string_view model_id,
                          std::string_view protocol);

struct ProviderCredential {
  std::optional<std::string> api_key;
  std::optional<std::string> account_id;
};
// The configured key, else the stored one; "openai-codex" without either falls back to the
// ChatGPT sign-in's access token and account id. A failing stored-credential read is the error.
Result<ProviderCredential> media_provider_api_key(std::string_view provider_id,
                                                  const boost::json::value& provider_entry);

}  // namespace nuvra::commands::capability_runtime::media_provider
