// The ordered fallback of text-model routes: the configured primary model, then the fallback
// models, each resolved to an available route with the NUVRA_RUNTIME_TEXT_MODEL_* environment
// that configures the runtime worker for it, or to an unavailable entry with a reason code.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "runtime/nuvra_runtime/model_route_candidates.h"
#include "runtime/nuvra_runtime/model_route_health.h"
#include "utils/error.h"
#include "utils/time.h"

namespace nuvra::runtime::nuvra_runtime {

inline constexpr std::string_view kOrderedFallbackSource = "ai_config_ordered_fallback";
inline constexpr std::string_view kLocalProviderCredential = "nuvra-local-provider";

struct OrderedModelRoute {
  std::string model_ref;
  ModelRouteCandidate candidate;
  std::string fingerprint;
  std::map<std::string, std::string> environment;
  std::uint64_t position = 0;
};

struct UnavailableModelRoute {
  std::string model_ref;
  std::string reason;
  std::optional<std::string> connection_id, resource_id, provider_id, model_id;
  std::uint64_t position = 0;
  // For a route parked by its stored health: when that cool-down ends and the route may be
  // chosen again.
  std::optional<Timestamp> until;
};

struct OrderedFallbackRoutes {
  std::vector<OrderedModelRoute> routes;
  std::vector<UnavailableModelRoute> unavailable;
  std::optional<std::string> primary_model_ref;
  std::string source = std::string(kOrderedFallbackSource);
};

// The claims of a JSON Web Token: the part between its first and second "." decoded as
// URL-safe base64 (padded as needed) and parsed as JSON; nothing when any step fails. The
// signature is not checked: the desktop only reads what its own sign-in stored.
std::optional<boost::json::value> jwt_payload_claims(std::string_view token);
// The key of OpenAI's namespaced auth claim object.
inline constexpr std::string_view kOpenAiAuthClaim = "https://api.openai.com/auth";

// The ChatGPT account id in the access token's namespaced auth claim; nothing when any step
// fails or the id is blank.
std::optional<std::string> chatgpt_account_id_from_token(std::string_view token);

// Trimmed and kept when not empty; otherwise the "/v1" API root of the base.
std::string ensure_v1_base_url(std::string_view base_url);
// SHA-256 (lower-case hex) over the candidate's identity, wire and endpoint and the credential,
// each followed by a zero byte.
std::string model_route_fingerprint(const ModelRouteCandidate& candidate,
                                    std::string_view credential);
// "cooldown_active" / "requires_action" while the stored row's cool-down lies after `now`.
std::optional<std::string> route_health_reason_code(const std::optional<RouteHealthRecord>& record,
                                                    Timestamp now);

// The API key of a provider connected in api_key mode, read from the vault once its secret
// reference is bound to that provider and sign-in generation; nothing when there is no such
// connection or its secret holds no key.
Result<std::optional<std::string>> read_provider_auth_status(std::string_view provider_id);

// Never fails: an unusable reference becomes an unavailable entry; a plan without a route is a
// valid answer that the caller judges. With `consult_health` the stored route health of
// app.db can park a route.
OrderedFallbackRoutes resolve_model_route_fallback(const boost::json::value& config,
                                                   bool consult_health);

// Whether the stored health of the route "provider/model" lets it be chosen now: false only
// while a recorded cool-down or parking of its current configuration lasts; true also when the
// route, its credential or its health is unknown.
bool model_route_health_allows(const boost::json::value& config, std::string_view provider_id,
                               std::string_view model_id, const boost::json::object& provider);

}  // namespace nuvra::runtime::nuvra_runtime
