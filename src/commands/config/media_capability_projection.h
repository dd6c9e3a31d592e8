// One provider preset projected into the media it can make: capabilities, one profile per
// generation mode, one offer per model; and the suggested models beside that projection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <map>

#include <boost/json/value.hpp>

#include "commands/config/media_offer_vocabulary.h"
#include "commands/config/provider_presets.h"
#include "domain/media_records/media_offers.h"
#include "utils/record.h"

namespace nuvra::commands::config {

struct MediaOfferPricing {
  std::string pricing_model;
  std::string currency;
  std::optional<double> amount;
  std::optional<std::string> price_version;
  std::optional<std::string> credit_policy_version;
  std::optional<double> quota_amount;
  std::string unit_label;
  std::optional<std::string> billing_notes;
};
NUVRA_RECORD(MediaOfferPricing, "MediaOfferPricing", field("pricingModel", &T::pricing_model),
             field("currency", &T::currency), field("amount", &T::amount),
             field("priceVersion", &T::price_version),
             field("creditPolicyVersion", &T::credit_policy_version),
             field("quotaAmount", &T::quota_amount), field("unitLabel", &T::unit_label),
             field("billingNotes", &T::billing_notes))

// The availability and route hint are the media catalogue's own records.
using domain::media_records::MediaOfferAvailability;
using domain::media_records::MediaOfferRouteHint;

struct MediaExecutionOffer {
  std::string offer_id;
  std::string media_source_kind;
  std::string source_id;
  std::string capability_id;
  std::string profile_id;
  std::string provider_id;
  std::string model_id;
  std::string label;
  std::optional<std::string> subtitle;
  std::optional<std::string> quality_tier;
  std::optional<std::string> latency_class;
  MediaOfferPricing pricing;
  MediaOfferSupports supports;
  std::optional<MediaOfferDefaults> defaults;
  MediaOfferAvailability availability;
  std::optional<MediaOfferRouteHint> route_hint;
};
NUVRA_RECORD(MediaExecutionOffer, "MediaExecutionOffer", field("offerId", &T::offer_id),
             field("mediaSourceKind", &T::media_source_kind), field("sourceId", &T::source_id),
             field("capabilityId", &T::capability_id), field("profileId", &T::profile_id),
             field("providerId", &T::provider_id), field("modelId", &T::model_id),
             field("label", &T::label), field("subtitle", &T::subtitle),
             field("qualityTier", &T::quality_tier), field("latencyClass", &T::latency_class),
             field("pricing", &T::pricing), field("supports", &T::supports),
             field("defaults", &T::defaults), field("availability", &T::availability),
             field("routeHint", &T::route_hint))

struct MediaProfileProjection {
  std::string profile_id;
  std::string title;
  std::vector<MediaExecutionOffer> offers;
};
NUVRA_RECORD(MediaProfileProjection, "MediaProfileProjection", field("profileId", &T::profile_id),
             field("title", &T::title), field("offers", &T::offers))

struct MediaCapabilityProjection {
  std::string capability_id;
  std::vector<MediaProfileProjection> profiles;
};
NUVRA_RECORD(MediaCapabilityProjection, "MediaCapabilityProjection",
             field("capabilityId", &T::capability_id), field("profiles", &T::profiles))

struct MediaCapabilityProjectionEnvelope {
  std::map<std::string, boost::json::value> model_defaults;
  std::string media_source_kind;
  std::string source_id;
  std::optional<std::string> gateway_provider_id;
  std::string updated_at;
  std::vector<MediaCapabilityProjection> capabilities;
};
NUVRA_RECORD(MediaCapabilityProjectionEnvelope, "MediaCapabilityProjectionEnvelope",
             field("modelDefaults", &T::model_defaults).defaulted(),
             field("mediaSourceKind", &T::media_source_kind), field("sourceId", &T::source_id),
             field("gatewayProviderId", &T::gateway_provider_id),
             field("updatedAt", &T::updated_at), field("capabilities", &T::capabilities))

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
