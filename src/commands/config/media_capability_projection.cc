// Media capability projection of provider presets.
#include "commands/config/media_capability_projection.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "commands/config/comfyui_models.h"
#include "commands/config/media_route_kinds.h"
#include "domain/connectors/adapters/audio/audio_capability_guard.h"
#include "domain/connectors/adapters/audio/audio_provider_adapter.h"
#include "utils/time.h"

namespace nuvra::commands::config {
namespace {

// Turns a provider preset into media offers and into a model list that refers to them by id.
// project_media_capabilities() takes the generation modes of each suggested model, has
// build_offer() make one offer per mode that maps to a capability, and groups the offers by
// capability and mode. ComfyUI offers get their limits from the mode and the model id, others from
// the baseline of the mode. project_suggested_media_models() then merges an envelope, which may be
// null, into the preset's models. Both build offer ids with media_offer_id() from the same four
// values, so ids agree whichever path produced them.
bool is_video_mode(std::string_view mode) {
  return mode == "text_to_video" || mode == "image_to_video" || mode == "reference_to_video";
}

namespace audio = domain::connectors::adapters::audio;

// What the speech adapter of the preset says of the model, cut to the part the mode uses: a
// speech offer shows only how the model synthesizes, a transcription offer only how it
// transcribes. Other modes, presets without a speech adapter and models the adapter does not
// describe have no audio description.
std::optional<audio::AudioModelCapabilities> speech_audio_description(std::string_view provider_id,
                                                                      std::string_view model_id,
                                                                      std::string_view mode) {
  // Tested before the lookup, so no adapter is consulted for image or video modes.
  if (mode != "audio_speech" && mode != "audio_transcribe") return std::nullopt;
  const audio::AudioProviderAdapter* adapter = audio::find_audio_provider_adapter(provider_id);
  if (adapter == nullptr) return std::nullopt;
  const std::optional<audio::AudioModelCapabilities> described =
      audio::model_capabilities_for(*adapter, model_id);
  if (!described) return std::nullopt;
  // Both sides start unset, so the side that the mode does not use stays out even when the adapter
  // describes both.
  audio::AudioModelCapabilities part;
  if (mode == "audio_speech") {
    // A model described only for transcription yields nullopt here, not a description with nothing
    // in it. The offer itself is still made.
    if (!described->synthesize) return std::nullopt;
    part.synthesize = described->synthesize;
  } else {
    if (!described->transcribe) return std::nullopt;
    part.transcribe = described->transcribe;
  }
  return part;
}

// Replaces the supports and defaults of the offer and touches nothing else. Upscale models are
// settled first and return; the rest start from a baseline that the mode, and then the model id,
// override.
void comfyui_supports_and_defaults(const PresetModel& model, std::string_view mode,
                                   MediaExecutionOffer& offer) {
  // Any kind other than image upscale is treated as video. An image upscaler gets reference_image
  // and a limit of 1; a video one gets reference_video and a limit of 0 images. The opposite flag
  // keeps its baseline value.
  if (auto finishing = parse_upscale_profile_id(model.id)) {
    const bool image = finishing->kind == FinishingProfile::kImageUpscale;
    MediaOfferSupports s = baseline_offer_supports(mode);
    s.reference_image = image ? true : s.reference_image;
    s.reference_video = image ? s.reference_video : true;
    s.style_reference = false;
    s.max_reference_images = image ? 1u : 0u;
    offer.supports = std::move(s);
    offer.defaults = baseline_offer_defaults(mode);
    return;
  }
  // An image edit starts from the text_to_image baseline, and its defaults below come from the
  // same place; the two should change together.
  const std::string_view base = mode == "image_to_image" ? "text_to_image" : mode;
  MediaOfferSupports s = baseline_offer_supports(base);
  // These flags are assigned outright, so a baseline value is overridden in both directions. For
  // example, image_to_video ends with first_frame true and both reference flags false.
  s.reference_image = mode == "image_to_image" || mode == "reference_to_video";
  s.reference_video = mode == "reference_to_video";
  s.first_frame = mode == "image_to_video";
  s.style_reference = false;
  if (mode == "image_to_image") {
    // Only image edits have a limit that depends on the model. Video from an image or reference
    // takes one image, and the remaining modes take none.
    s.max_reference_images = comfyui_image_reference_limit(model.id);
  } else if (mode == "image_to_video" || mode == "reference_to_video") {
    s.max_reference_images = 1;
  } else {
    s.max_reference_images = 0;
  }
  // The prefix includes the colon, so whatever follows it, such as a weights file name, does not
  // affect the match.
  const bool ti2v = model.id.starts_with("wan2.2-ti2v-5b:");
  // The order of the branches matters. The ti2v model also runs in video modes, so it must be
  // caught before the general video case, which would give it 4 to 5 seconds and other
  // resolutions. Here reset() leaves the ratios unstated, which differs from an empty list.
  if (model.id.starts_with("qwen-image-edit-2509:")) {
    s.supported_aspect_ratios.reset();
  } else if (ti2v) {
    s.audio_output = false;
    s.min_duration_seconds = 2;
    s.max_duration_seconds = 5;
    s.supported_aspect_ratios = std::vector<std::string>{"16:9", "9:16"};
    s.supported_resolutions = std::vector<std::string>{"720p"};
  } else if (is_video_mode(mode)) {
    s.audio_output = true;
    s.min_duration_seconds = 4;
    s.max_duration_seconds = 5;
    s.supported_aspect_ratios = std::vector<std::string>{"16:9"};
    s.supported_resolutions = std::vector<std::string>{"480p", "768p"};
  }
  offer.supports = std::move(s);
  // Each default has to lie within the limits set above: 5 seconds at 720p for ti2v (2 to 5
  // seconds), 4 seconds at 480p for other video (4 to 5 seconds). Change both together.
  if (is_video_mode(mode)) {
    offer.defaults =
        ti2v ? MediaOfferDefaults{5, "16:9", "720p", 1} : MediaOfferDefaults{4, "16:9", "480p", 1};
  } else if (mode == "image_to_image") {
    offer.defaults = baseline_offer_defaults("text_to_image");
  } else {
    offer.defaults = baseline_offer_defaults(mode);
  }
}

// The caller has already mapped the mode to capability; it is not checked again here. The offer
// owns copies of its strings, so it may outlive the preset and the views.
MediaExecutionOffer build_offer(const ProviderPreset& preset, const PresetModel& model,
                                std::string_view mode, const std::string& capability,
                                std::string_view source_kind, std::string_view source_id) {
  const bool comfyui = preset.id == "comfyui";
  MediaExecutionOffer offer;
  offer.offer_id = media_offer_id(source_kind, preset.id, model.id, mode);
  offer.media_source_kind = std::string(source_kind);
  offer.source_id = std::string(source_id);
  offer.capability_id = capability;
  offer.profile_id = std::string(mode);
  offer.provider_id = preset.id;
  offer.model_id = model.id;
  // Only the image_to_video offer of such a model is relabelled; its other modes keep the model's
  // name.
  offer.label = comfyui && mode == "image_to_video" && is_minimax_hailuo_model(model.id)
                    ? "MiniMax H3 I2V"
                    : model.name;
  offer.subtitle = model.description;
  // Left unset for other models, so no tier is shown rather than a lower one.
  if (model.recommended) offer.quality_tier = "standard";
  // The source kind alone decides this, not the preset id. Price model, currency, unit, billing
  // note and quota scope all follow from it.
  const bool local = source_kind == kLocalRuntimeSource;
  offer.pricing.pricing_model = local ? "not_metered" : "provider_billed";
  offer.pricing.currency = local ? "LOCAL" : "PROVIDER";
  offer.pricing.unit_label = local ? "local runtime" : "provider account";
  if (!local) {
    offer.pricing.billing_notes = "Billing is handled by the user's upstream provider account.";
  }
  if (comfyui) {
    comfyui_supports_and_defaults(model, mode, offer);
  } else {
    // The baseline replaces the whole supports record, so the audio description must be added
    // after it.
    offer.supports = baseline_offer_supports(mode);
    offer.supports.audio = speech_audio_description(preset.id, model.id, mode);
    offer.defaults = baseline_offer_defaults(mode);
  }
  offer.availability =
      MediaOfferAvailability{"available", std::nullopt, local ? "device" : "provider"};
  // For preset "openai" and capability "image.generate" the binding is "openai.image.generate" and
  // the execution target "openai.image.generate.default". The route id stays unset.
  const std::string binding = preset.id + "." + capability;
  offer.route_hint = MediaOfferRouteHint{std::nullopt, binding, binding + ".default"};
  return offer;
}

}  // namespace

std::string media_profile_title(std::string_view mode) {
  // Built once, on the first call. The views point at string literals, so they stay valid for the
  // whole run.
  static const std::map<std::string_view, std::string_view> kTitles = {
      {"text_to_image", "Text to Image"},   {"image_to_image", "Image to Image"},
      {"image_upscale", "Image Upscale"},   {"text_to_video", "Text to Video"},
      {"image_to_video", "Image to Video"}, {"reference_to_video", "Reference to Video"},
      {"video_upscale", "Video Upscale"},   {"video_interpolation", "Frame Interpolation"},
      {"audio_speech", "Audio Speech"},     {"audio_transcribe", "Audio Transcribe"},
  };
  auto it = kTitles.find(mode);
  return std::string(it == kTitles.end() ? mode : it->second);
}

std::optional<MediaCapabilityProjectionEnvelope> project_media_capabilities(
    const ProviderPreset& preset, std::string_view source_kind, std::string_view source_id) {
  // mode -> offers in the order made; ordered maps give the byte-order sorting of the result.
  std::map<std::string, std::map<std::string, std::vector<MediaExecutionOffer>>> by_capability;
  bool any = false;
  for (const PresetModel& model : preset.suggested_models) {
    for (const std::string& mode : media_model_generation_modes(preset.id, model)) {
      std::optional<std::string> capability = generation_mode_capability_id(mode);
      if (!capability) continue;
      // Groups come into being only when an offer is added, so no capability or profile in the
      // result is empty.
      by_capability[*capability][mode].push_back(
          build_offer(preset, model, mode, *capability, source_kind, source_id));
      any = true;
    }
  }
  if (!any) return std::nullopt;
  MediaCapabilityProjectionEnvelope envelope;
  envelope.media_source_kind = std::string(source_kind);
  envelope.source_id = std::string(source_id);
  envelope.updated_at = format_rfc3339(now());
  for (auto& [capability, modes] : by_capability) {
    MediaCapabilityProjection projection{capability, {}};
    // The offers are moved out of the map, which must not be read after this loop. The mode is a
    // map key and therefore copied.
    for (auto& [mode, offers] : modes) {
      projection.profiles.push_back({mode, media_profile_title(mode), std::move(offers)});
    }
    envelope.capabilities.push_back(std::move(projection));
  }
  return envelope;
}

// Returns the preset's models in their own order, then those found only in the envelope in the
// order first met. With a null envelope every model takes the preset path.
std::vector<ProjectedModel> project_suggested_media_models(
    const ProviderPreset& preset, std::string_view source_kind, std::string_view /*source_id*/,
    const MediaCapabilityProjectionEnvelope* envelope) {
  // Collects all offers of one model across capabilities and profiles. The sets drop repeats and
  // keep the ids sorted.
  struct Group {
    std::string capability_type;
    std::string name;
    std::optional<std::string> description;
    std::set<std::string> profiles, offers;
  };
  std::map<std::string, Group> groups;
  // Keeps the order of first appearance, which the map, sorted by id, would lose.
  std::vector<std::string> group_order;
  if (envelope) {
    for (const MediaCapabilityProjection& capability : envelope->capabilities) {
      for (const MediaProfileProjection& profile : capability.profiles) {
        for (const MediaExecutionOffer& offer : profile.offers) {
          auto [it, fresh] = groups.try_emplace(offer.model_id);
          Group& g = it->second;
          if (fresh) {
            group_order.push_back(offer.model_id);
            // "video.generate" gives "video". Without a dot, find() returns npos and the whole id
            // is taken; an empty id or a leading dot gives "media". The first offer of a model
            // fixes its type and name.
            std::string head = offer.capability_id.substr(0, offer.capability_id.find('.'));
            g.capability_type = head.empty() ? "media" : head;
            g.name = offer.label;
          }
          // The first non-empty subtitle wins, even if it comes from a later offer than the name.
          if (!g.description && offer.subtitle && !offer.subtitle->empty()) {
            g.description = offer.subtitle;
          }
          g.profiles.insert(offer.profile_id);
          g.offers.insert(offer.offer_id);
        }
      }
    }
  }
  std::vector<ProjectedModel> out;
  std::set<std::string> preset_ids;
  for (const PresetModel& model : preset.suggested_models) {
    preset_ids.insert(model.id);
    ProjectedModel entry;
    entry.id = model.id;
    entry.name = model.name;
    entry.recommended = model.recommended;
    entry.context_window = model.context_window;
    entry.max_tokens = model.max_tokens;
    auto it = groups.find(model.id);
    if (it != groups.end()) {
      // Presence decides, not content: a preset description that is an empty string still wins
      // over the envelope's.
      entry.description = model.description ? model.description : it->second.description;
      entry.capability_type = it->second.capability_type;
      entry.profile_ids = sorted_vec_from_string_set(it->second.profiles);
      entry.offer_ids = sorted_vec_from_string_set(it->second.offers);
    } else {
      entry.description = model.description;
      // The envelope has no offer for this model, so its type and ids are derived from the preset.
      // A text model has no generation modes, and its empty sets end up as unset lists.
      entry.capability_type = model_capability_kind(preset.id, model);
      std::set<std::string> modes, offers;
      for (const std::string& mode : media_model_generation_modes(preset.id, model)) {
        modes.insert(mode);
        offers.insert(media_offer_id(source_kind, preset.id, model.id, mode));
      }
      entry.profile_ids = sorted_vec_from_string_set(modes);
      entry.offer_ids = sorted_vec_from_string_set(offers);
    }
    out.push_back(std::move(entry));
  }
  for (const std::string& id : group_order) {
    if (preset_ids.contains(id)) continue;
    // at() cannot fail, since an id enters group_order only when its group is created. Context
    // window and token limit stay unset, because an offer carries neither.
    const Group& g = groups.at(id);
    ProjectedModel entry;
    entry.id = id;
    entry.name = g.name;
    entry.description = g.description;
    entry.capability_type = g.capability_type;
    entry.profile_ids = sorted_vec_from_string_set(g.profiles);
    entry.offer_ids = sorted_vec_from_string_set(g.offers);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace nuvra::commands::config
