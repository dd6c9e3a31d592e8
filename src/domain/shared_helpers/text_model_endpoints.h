// A text-model endpoint from the AI provider configuration (the agent gateway's format): the
// provider's base URL, key and API kind for one candidate, or nothing for a model that is not
// a usable text model. The knowledge answers resolve their candidates with it.
#pragma once

#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

namespace nuvra::domain::shared_helpers {

struct GatewayTextModelCandidate {
  std::string provider_id;
  std::string model_id;
};

struct GatewayTextModelEndpoint {
  std::string provider_id;
  std::string model_id;
  std::string base_url;  // trimmed, no trailing "/"
  std::string api_kind;  // "openai-completions" unless the model or provider names one
  std::string api_key;
  friend bool operator==(const GatewayTextModelEndpoint&, const GatewayTextModelEndpoint&) =
      default;
};

std::optional<GatewayTextModelEndpoint> resolve_gateway_text_model(
    const boost::json::value& config, GatewayTextModelCandidate candidate);

}  // namespace nuvra::domain::shared_helpers
