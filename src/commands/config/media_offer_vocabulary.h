// The small rules behind media offers: which kind of model a preset model is, which generation
// modes it offers and the capability of each mode, who runs a provider, how an offer is named,
// and the capabilities and defaults an offer of a mode starts from. Also the mock switches.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/config/provider_presets.h"
#include "domain/media_records/media_offers.h"
#include "utils/record.h"

namespace nuvra::commands::config {

inline constexpr std::string_view kManagedGatewaySource = "nuvra_managed_gateway";
inline constexpr std::string_view kLocalRuntimeSource = "local_runtime";
inline constexpr std::string_view kUserManagedSource = "user_managed_provider";
// The managed gateway's domain name: the source id of its offers and the host of its API base.
inline constexpr std::string_view kManagedGatewayDomain = "gateway.velkora.ai";
inline constexpr std::string_view kManagedGatewayApiBase = "https://gateway.velkora.ai/v1";

// The offer components are the media catalogue's own records.
using domain::media_records::MediaOfferDefaults;
using domain::media_records::MediaOfferSupports;

// On when the variable, trimmed and ASCII-lower-cased, is "1", "on", "yes" or "true".
bool env_flag_enabled(const char* name);
// NUVRA_ENABLE_DEV_MOCK_PROVIDERS, else NUVRA_ENABLE_MOCK_PROVIDERS (declared in provider_policy.h).
bool mock_providers_enabled();

// Byte order ascending; nothing for an empty set.
std::optional<std::vector<std::string>> sorted_vec_from_string_set(
    const std::set<std::string>& texts);

std::string media_offer_id(std::string_view source_kind, std::string_view provider_id,
                           std::string_view model_id, std::string_view mode);
bool is_mock_seedance_api_type(std::string_view api_type);

std::optional<MediaOfferDefaults> baseline_offer_defaults(std::string_view mode);
MediaOfferSupports baseline_offer_supports(std::string_view mode);

// "llm", "image", "video", "audio" or "embedding".
std::string model_capability_kind(std::string_view provider_id, const PresetModel& model);
std::vector<std::string> media_model_generation_modes(std::string_view provider_id,
                                                      const PresetModel& model);

std::string media_source_kind(const ProviderPreset& preset);
std::string media_source_id(const ProviderPreset& preset, std::string_view source_kind);
std::optional<std::string> generation_mode_capability_id(std::string_view mode);

}  // namespace nuvra::commands::config
