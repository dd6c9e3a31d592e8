// The managed media capability catalogue: the envelope, its capabilities and profiles, the
// execution offers with their pricing, supports, defaults, availability and route hint, and the
// walk that finds an offer again by its three identifiers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_runtime/sidecar_api.h"
#include "utils/record.h"

namespace nuvra::domain::media_records {

// Describes the media catalogue as nested value records: an envelope holds capabilities, these
// hold profiles, and these hold the offers with their details. Each record has a field list that
// fixes its JSON names and order, and a memberwise equality that takes in nested records and list
// order. Optional members keep "not stated" apart from false, zero or an empty list. The lookups
// at the end return pointers into an envelope that the caller owns.
struct MediaOfferPricing {
  std::string pricing_model;
  std::string currency;
  // Read as floating point, so an integer 12 in the input is written back as 12.0.
  std::optional<double> amount;
  std::optional<std::string> price_version;
  std::optional<std::string> credit_policy_version;
  // Signed whole number: -5 is read, 2.5 is refused, and so is 9223372036854775808, one above the
  // int64 maximum.
  std::optional<std::int64_t> quota_amount;
  std::optional<std::string> unit_label;
  std::optional<std::string> billing_notes;
  // Absent and present values differ, so a missing amount is not equal to an amount of 0.
  friend bool operator==(const MediaOfferPricing&, const MediaOfferPricing&) = default;
};
// The list order is also the position when the record is given as an array, which must then supply
// all eight values, nulls included.
NUVRA_RECORD(MediaOfferPricing, "MediaOfferPricing", field("pricingModel", &T::pricing_model),
             field("currency", &T::currency), field("amount", &T::amount),
             field("priceVersion", &T::price_version),
             field("creditPolicyVersion", &T::credit_policy_version),
             field("quotaAmount", &T::quota_amount), field("unitLabel", &T::unit_label),
             field("billingNotes", &T::billing_notes))

struct MediaOfferSupports {
  // Three states: true, false and not stated. A reader that treats them as a plain bool loses the
  // difference between a refusal and silence.
  std::optional<bool> reference_image;
  std::optional<bool> reference_video;
  std::optional<bool> first_frame;
  std::optional<bool> last_frame;
  std::optional<bool> style_reference;
  std::optional<bool> character_reference;
  std::optional<bool> audio_output;
  std::optional<bool> voice_selection;
  // Accepts up to 4294967295; 4294967296 is refused, and so is 3.0 because it is written as
  // floating point.
  std::optional<std::uint32_t> max_reference_images;
  std::optional<std::uint32_t> max_duration_seconds;
  std::optional<std::uint32_t> min_duration_seconds;
  // An empty list and an absent one are kept apart and written as [] and null.
  std::optional<std::vector<std::string>> supported_aspect_ratios;
  std::optional<std::vector<std::string>> supported_resolutions;
  std::optional<std::vector<std::string>> native_video_controls;
  // The one member here that is left out of the JSON when absent, where its neighbours are written
  // as null.
  std::optional<audio_runtime::AudioModelCapabilities> audio;
  friend bool operator==(const MediaOfferSupports&, const MediaOfferSupports&) = default;
};
// Because audio is last and defaulted, an array of 14 values is still accepted while 13 are too
// few. A field added after it or in between would change which arrays can be read.
NUVRA_RECORD(MediaOfferSupports, "MediaOfferSupports",
             field("referenceImage", &T::reference_image),
             field("referenceVideo", &T::reference_video), field("firstFrame", &T::first_frame),
             field("lastFrame", &T::last_frame), field("styleReference", &T::style_reference),
             field("characterReference", &T::character_reference),
             field("audioOutput", &T::audio_output),
             field("voiceSelection", &T::voice_selection),
             field("maxReferenceImages", &T::max_reference_images),
             field("maxDurationSeconds", &T::max_duration_seconds),
             field("minDurationSeconds", &T::min_duration_seconds),
             field("supportedAspectRatios", &T::supported_aspect_ratios),
             field("supportedResolutions", &T::supported_resolutions),
             field("nativeVideoControls", &T::native_video_controls),
             field("audio", &T::audio).defaulted().omit_if_none())

struct MediaOfferDefaults {
  // Each default stands on its own, so a duration may be given without a ratio, a resolution or a
  // count.
  std::optional<std::uint32_t> duration_seconds;
  std::optional<std::string> aspect_ratio;
  std::optional<std::string> resolution;
  std::optional<std::uint32_t> count;
  friend bool operator==(const MediaOfferDefaults&, const MediaOfferDefaults&) = default;
};
// An empty object is valid, yet the array form needs all four positions: [null,null,null] is
// refused.
NUVRA_RECORD(MediaOfferDefaults, "MediaOfferDefaults",
             field("durationSeconds", &T::duration_seconds),
             field("aspectRatio", &T::aspect_ratio), field("resolution", &T::resolution),
             field("count", &T::count))

struct MediaOfferAvailability {
  // Required once the record is present, but its text is not checked on reading; an empty string
  // passes.
  std::string status;
  std::optional<std::string> disabled_reason;
  std::optional<std::string> quota_scope;
  friend bool operator==(const MediaOfferAvailability&, const MediaOfferAvailability&) = default;
};
// Only the status can be reported as missing; the other two turn into empty optionals.
NUVRA_RECORD(MediaOfferAvailability, "MediaOfferAvailability", field("status", &T::status),
             field("disabledReason", &T::disabled_reason), field("quotaScope", &T::quota_scope))

struct MediaOfferRouteHint {
  // May be empty in all three members, which still differs from an offer that has no route hint.
  std::optional<std::string> route_id;
  std::optional<std::string> binding_id;
  std::optional<std::string> execution_target_id;
  friend bool operator==(const MediaOfferRouteHint&, const MediaOfferRouteHint&) = default;
};
NUVRA_RECORD(MediaOfferRouteHint, "MediaOfferRouteHint", field("routeId", &T::route_id),
             field("bindingId", &T::binding_id),
             field("executionTargetId", &T::execution_target_id))

struct MediaExecutionOffer {
  std::string offer_id;
  std::string media_source_kind;
  std::string source_id;
  // Repeats the key of the enclosing capability, as profile_id does for the profile, but reading
  // does not check that they agree and the lookups go by the enclosing ones.
  std::string capability_id;
  std::string profile_id;
  std::string provider_id;
  std::string model_id;
  std::string label;
  std::optional<std::string> subtitle;
  std::optional<std::string> quality_tier;
  std::optional<std::string> latency_class;
  // Pricing and supports are plain members and so must be objects in the input: a null pricing is
  // refused, while an empty supports object is enough.
  MediaOfferPricing pricing;
  MediaOfferSupports supports;
  // From here on a missing or null member is read as absent, and it is written as null.
  std::optional<MediaOfferDefaults> defaults;
  std::optional<MediaOfferAvailability> availability;
  std::optional<MediaOfferRouteHint> route_hint;
  friend bool operator==(const MediaExecutionOffer&, const MediaExecutionOffer&) = default;
};
// Members of the input that are not named here are dropped on reading, so they are gone once the
// offer is written again.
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
  // Order matters, as the lookups return the first match; ids may repeat since nothing here makes
  // them unique.
  std::vector<MediaExecutionOffer> offers;
  friend bool operator==(const MediaProfileProjection&, const MediaProfileProjection&) = default;
};
// All three fields are required, so a profile with nothing to offer still needs an empty list.
NUVRA_RECORD(MediaProfileProjection, "MediaProfileProjection", field("profileId", &T::profile_id),
             field("title", &T::title), field("offers", &T::offers))

struct MediaCapabilityProjection {
  std::string capability_id;
  // A vector and not a map: the order of the input is kept and a repeated profile id is possible.
  std::vector<MediaProfileProjection> profiles;
  friend bool operator==(const MediaCapabilityProjection&,
                         const MediaCapabilityProjection&) = default;
};
// This field name and the one inside each offer are both capabilityId; this is the one the lookup
// by path compares.
NUVRA_RECORD(MediaCapabilityProjection, "MediaCapabilityProjection",
             field("capabilityId", &T::capability_id), field("profiles", &T::profiles))

struct MediaCapabilityProjectionEnvelope {
  // A key given twice keeps its last value: "a" followed by "b" reads as "b".
  std::map<std::string, std::string> model_defaults;  // written in ascending key order
  std::string media_source_kind;
  std::string source_id;
  std::optional<std::string> gateway_provider_id;
  std::string updated_at;
  // Must be a sequence in the input, where an empty one is fine and null is refused.
  std::vector<MediaCapabilityProjection> capabilities;
  friend bool operator==(const MediaCapabilityProjectionEnvelope&,
                         const MediaCapabilityProjectionEnvelope&) = default;
};
// modelDefaults may be missing and then becomes an empty map, but an explicit null is an error.
// Being first, it is also written first wherever the input had it.
NUVRA_RECORD(MediaCapabilityProjectionEnvelope, "MediaCapabilityProjectionEnvelope",
             field("modelDefaults", &T::model_defaults).defaulted(),
             field("mediaSourceKind", &T::media_source_kind), field("sourceId", &T::source_id),
             field("gatewayProviderId", &T::gateway_provider_id),
             field("updatedAt", &T::updated_at), field("capabilities", &T::capabilities))

// The first offer `offer_id` under a profile `profile_id` of a capability `capability_id`,
// compared byte for byte; the offer's own capability and profile keys take no part.
const MediaExecutionOffer* find_media_offer(const MediaCapabilityProjectionEnvelope& envelope,
                                            std::string_view capability_id,
                                            std::string_view profile_id,
                                            std::string_view offer_id);
// The first offer `offer_id` of any capability and profile, compared byte for byte.
const MediaExecutionOffer* find_managed_media_offer(
    const MediaCapabilityProjectionEnvelope& envelope, std::string_view offer_id);

}  // namespace nuvra::domain::media_records
