// Model discovery for the provider form: asks an OpenAI-compatible service, Ollama or
// ElevenLabs which models it offers, before the provider is saved.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::invoke {
class CommandTable;
}

namespace nuvra::commands::config {

enum class ModelDiscoveryKind { kOpenAiCompatible, kOllama, kElevenLabs };

// The provider name wins over the API type: "elevenlabs" is ElevenLabs whatever the type.
ModelDiscoveryKind model_discovery_kind(std::string_view provider_name, std::string_view api_type);

// The listing URL of the service: Ollama's "/api/tags", otherwise the base path + "/models"
// ("/v1/models" for an empty one). "Invalid model service URL" for anything but a plain
// http(s) URL with a host.
Result<std::string> normalize_model_service_url(std::string_view base_url,
                                                ModelDiscoveryKind kind);

// The identifiers of a listing body, trimmed, 1 to 512 bytes, sorted and de-duplicated.
Result<std::vector<std::string>> read_model_list_ids(const boost::json::value& body,
                                                     ModelDiscoveryKind kind);

// Whether the endpoint is a local service of a provider the policy lists as local.
bool lookup_local_endpoint(std::string_view provider_id, std::string_view base_url);

// The endpoint policy check and the key to send (the typed one, else the saved one while the
// saved base URL is the same endpoint, unless the user cleared the field). Writes nothing.
Result<std::optional<std::string>> prepare_provider_model_discovery(
    std::string_view provider_id, std::string_view base_url,
    const std::optional<std::string>& typed_key, std::optional<bool> clear_key);

// "Accept" and, for a non-blank key, "xi-api-key".
Result<std::vector<std::pair<std::string, std::string>>> elevenlabs_model_headers(
    const std::optional<std::string>& key);

struct FetchProviderModelsInput {
  std::string provider_name;
  std::string base_url;
  std::optional<std::string> api_key;
  std::string api_type;
  std::optional<bool> clear_api_key;
};

Result<std::vector<std::string>> fetch_provider_models(const FetchProviderModelsInput& input);

Status register_provider_model_discovery_command(invoke::CommandTable& table);

}  // namespace nuvra::commands::config
