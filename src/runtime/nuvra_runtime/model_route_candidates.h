// Model route candidates: one model reference ("provider/model") of the configuration document
// resolved to its provider, protocol, endpoint, credential source, capabilities and a status
// that says whether the route can be used now. The ChatGPT account route and the official
// DeepSeek route take their readiness from the provider auth registry.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "runtime/nuvra_runtime/provider_auth_registry.h"

namespace nuvra::runtime::nuvra_runtime {

// The official DeepSeek API base, the one endpoint its auth-managed key may be sent to.
inline constexpr std::string_view kDeepseekOfficialApiBase = "https://api.deepseek.com";

enum class RouteCandidateStatus : std::uint8_t {
  kReady = 0,
  kProtocolUnsupported = 1,
  kOAuthExpired = 2,
  kEntitlementUnavailable = 3,
  kQuotaExhausted = 4,
  kUnavailable = 5,
  kNotVerified = 6,
};

struct ModelRouteCandidate {
  std::string connection_id;
  std::string resource_id;
  std::string provider_id;
  std::string route_family;  // "chatgpt_codex" or "api_platform"
  std::string model_id;
  std::vector<std::string> capabilities;
  std::string transport = "direct_http";
  std::string protocol;
  std::string endpoint;
  std::string credential_ref;
  std::optional<std::string> state_detail;
  RouteCandidateStatus status = RouteCandidateStatus::kReady;
};

using ProviderAuthSnapshotMap = std::map<std::string, ProviderCapabilityState>;

struct RouteStateResult {
  RouteCandidateStatus status = RouteCandidateStatus::kReady;
  std::optional<std::string> detail;
};

// Letters and digits kept, every other character "-", runs collapsed, ends trimmed.
std::string slugify_identifier(std::string_view name);
// "deepseek" or "deepseek-official", ASCII case ignored.
bool is_deepseek_provider(std::string_view provider_id);
// One of the five admitted DeepSeek model ids, exactly.
bool deepseek_model_alias(std::string_view model_id);
// "deepseek-official" for an admitted DeepSeek model of a DeepSeek provider.
std::optional<std::string> deepseek_official_admitted_model(std::string_view provider_id,
                                                            std::string_view model_id);

const boost::json::object* find_provider_model_entry(const boost::json::value& config,
                                                     std::string_view provider_id,
                                                     std::string_view model_id);
// The text items of the model's "input", ASCII lower-cased, in order; nothing when "input" is
// missing or not an array.
std::vector<std::string> model_input_modalities(const boost::json::object& model);
std::string model_search_text(std::string_view provider_id, const boost::json::object& model);
// Text and image input, a provider key, and an API (trimmed) that takes images (Responses,
// Gemini, Anthropic messages or chat completions).
bool model_supports_visual_review(std::string_view provider_id, const boost::json::object& provider,
                                  const boost::json::object& model);
std::vector<std::string> route_candidate_capabilities(std::string_view provider_id,
                                                      const boost::json::object& provider,
                                                      const boost::json::object& model);

RouteStateResult codex_route_state(const ProviderAuthSnapshotMap* registry);
RouteStateResult deepseek_official_route_state(const boost::json::object& provider,
                                               std::string_view model_id, std::string_view base_url,
                                               std::optional<std::string_view> raw_protocol,
                                               const ProviderAuthSnapshotMap* registry);

// Nothing when the reference names no configured provider model.
std::optional<ModelRouteCandidate> resolve_model_route_candidate(
    const boost::json::value& config, std::string_view model_ref,
    const ProviderAuthSnapshotMap* registry);

// Why the candidate cannot be used, or nothing.
std::optional<std::string> route_candidate_readiness(const ModelRouteCandidate& candidate);

}  // namespace nuvra::runtime::nuvra_runtime
