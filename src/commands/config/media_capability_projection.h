// One provider preset projected into the media it can make: capabilities, one profile per
// generation mode, one offer per model; and the suggested models beside that projection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/config/media_offer_vocabulary.h"
#include "commands/config/provider_presets.h"
#include "domain/media_records/media_offers.h"
#include "utils/record.h"

namespace nuvra::commands::config {

// The projection is made of the media catalogue's own records.
using domain::media_records::MediaCapabilityProjection;
using domain::media_records::MediaCapabilityProjectionEnvelope;
using domain::media_records::MediaExecutionOffer;
using domain::media_records::MediaOfferAvailability;
using domain::media_records::MediaOfferPricing;
using domain::media_records::MediaOfferRouteHint;
using domain::media_records::MediaProfileProjection;

struct ProjectedModel {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool recommended = false;
  std::optional<std::string> capability_type;
  std::optional<std::vector<std::string>> profile_ids;
  std::optional<std::vector<std::string>> offer_ids;
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> max_tokens;
};
NUVRA_RECORD(ProjectedModel, "ProjectedModel", field("id", &T::id), field("name", &T::name),
             field("description", &T::description), field("recommended", &T::recommended),
             field("capabilityType", &T::capability_type), field("profileIds", &T::profile_ids),
             field("offerIds", &T::offer_ids), field("contextWindow", &T::context_window),
             field("maxTokens", &T::max_tokens))

// The title of a generation mode's profile (the mode itself for an unknown one).
std::string media_profile_title(std::string_view mode);

// Nothing when no model of the preset makes an offer.
std::optional<MediaCapabilityProjectionEnvelope> project_media_capabilities(
    const ProviderPreset& preset, std::string_view source_kind, std::string_view source_id);

std::vector<ProjectedModel> project_suggested_media_models(
    const ProviderPreset& preset, std::string_view source_kind, std::string_view source_id,
    const MediaCapabilityProjectionEnvelope* envelope);

}  // namespace nuvra::commands::config
