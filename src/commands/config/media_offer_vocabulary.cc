// The media offer vocabulary.
#include "commands/config/media_offer_vocabulary.h"

#include <algorithm>
#include <array>

#include "commands/config/comfyui_models.h"
#include "commands/config/media_route_kinds.h"
#include "platform/environment.h"
#include "utils/text.h"

namespace nuvra::commands::config {
namespace {

bool contains_any(std::string_view probe, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return probe.find(w) != std::string_view::npos; });
}

std::string probe_text(std::string_view provider_id, const PresetModel& model) {
  return ascii_lowercase(std::string(provider_id) + " " + model.id + " " + model.name);
}

std::string replace_chars(std::string_view text, std::string_view chars) {
  std::string out(text);
  for (char& c : out) {
    if (chars.find(c) != std::string_view::npos) c = '-';
  }
  return out;
}

}  // namespace

bool env_flag_enabled(const char* name) {
  // env_text gives nothing for an unset variable and for one that is not valid UTF-8.
  std::optional<std::string> value = platform::env_text(name);
  if (!value) return false;
  const std::string v = ascii_lowercase(trim(*value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

bool mock_providers_enabled() {
  return env_flag_enabled("NUVRA_ENABLE_DEV_MOCK_PROVIDERS") ||
         env_flag_enabled("NUVRA_ENABLE_MOCK_PROVIDERS");
}

std::optional<std::vector<std::string>> sorted_vec_from_string_set(
    const std::set<std::string>& texts) {
  if (texts.empty()) return std::nullopt;
  return std::vector<std::string>(texts.begin(), texts.end());  // std::less is byte order
}

std::string media_offer_id(std::string_view source_kind, std::string_view provider_id,
                           std::string_view model_id, std::string_view mode) {
  const std::string_view owner = source_kind == kLocalRuntimeSource      ? "local"
                                 : source_kind == kManagedGatewaySource ? "velkora"
                                                                        : "user";
  return std::string(owner) + "." + replace_chars(provider_id, "_") + "." +
         replace_chars(model_id, "/ _") + "." + std::string(mode);
}

bool is_mock_seedance_api_type(std::string_view api_type) {
  return trim(api_type) == "nuvra-mock-seedance";
}

std::optional<MediaOfferDefaults> baseline_offer_defaults(std::string_view mode) {
  if (mode == "text_to_image") return MediaOfferDefaults{std::nullopt, "1:1", std::nullopt, 1};
  if (mode == "text_to_video") return MediaOfferDefaults{5, "16:9", "720p", 1};
  return std::nullopt;
}

MediaOfferSupports baseline_offer_supports(std::string_view mode) {
  // A projected offer states every flag; only the limits and lists may be unknown.
  MediaOfferSupports s{.reference_image = false,
                       .reference_video = false,
                       .first_frame = false,
                       .last_frame = false,
                       .style_reference = false,
                       .character_reference = false,
                       .audio_output = false,
                       .voice_selection = false};
  if (mode == "text_to_image") {
    s.reference_image = true;
    s.style_reference = true;
    s.max_reference_images = 4;
    s.supported_aspect_ratios = std::vector<std::string>{"16:9", "9:16", "1:1"};
  } else if (mode == "text_to_video") {
    s.reference_image = true;
    s.reference_video = true;
    s.audio_output = true;
    s.max_reference_images = 4;
    s.max_duration_seconds = 10;
    s.min_duration_seconds = 3;
    s.supported_aspect_ratios = std::vector<std::string>{"16:9", "9:16", "1:1"};
    s.supported_resolutions = std::vector<std::string>{"720p"};
  } else if (mode == "audio_speech") {
    s.voice_selection = true;
  }
  return s;
}

std::string model_capability_kind(std::string_view provider_id, const PresetModel& model) {
  if (model.capability_type) {
    const std::string declared = ascii_lowercase(trim(*model.capability_type));
    if (declared == "chat") return "llm";
    for (std::string_view kind : {"llm", "image", "video", "audio", "embedding"}) {
      if (declared == kind) return declared;
    }
  }
  const std::string probe = probe_text(provider_id, model);
  if (contains_any(probe, {"embedding", "embed"})) return "embedding";
  if (contains_any(probe, {"image", "gpt-image"})) return "image";
  if (contains_any(probe, {"video", "sora", "seedance", "kling", "veo", "wan"})) return "video";
  if (contains_any(probe, {"voice", "speech", "audio", "tts", "transcrib"})) return "audio";
  return "llm";
}

std::vector<std::string> media_model_generation_modes(std::string_view provider_id,
                                                      const PresetModel& model) {
  const std::string kind = model_capability_kind(provider_id, model);
  if (provider_id == "velkora") {
    if (model.id == "grok-imagine-video-1.5") return {"image_to_video"};
    if (model.id == "grok-imagine-video") return {"text_to_video", "image_to_video"};
  }
  if (provider_id == "comfyui" && (media_kind_for_model_id(model.id) == "video" || kind == "image")) {
    return comfyui_model_generation_modes(model.id);
  }
  if (kind == "image") return {"text_to_image"};
  if (kind == "video") return {"text_to_video"};
  if (kind == "audio") {
    const std::string probe = probe_text(provider_id, model);
    if (contains_any(probe, {"transcrib", "nova"})) return {"audio_transcribe"};
    return {"audio_speech"};
  }
  return {};
}

std::string media_source_kind(const ProviderPreset& preset) {
  if (preset.id == "velkora") return std::string(kManagedGatewaySource);
  const std::string base = preset.default_base_url.value_or("");
  if (preset.id == "ollama" || base.find("localhost") != std::string::npos ||
      base.find("127.0.0.1") != std::string::npos) {
    return std::string(kLocalRuntimeSource);
  }
  return std::string(kUserManagedSource);
}

std::string media_source_id(const ProviderPreset& preset, std::string_view source_kind) {
  if (source_kind == kManagedGatewaySource) return std::string(kManagedGatewayDomain);
  return preset.id;
}

std::optional<std::string> generation_mode_capability_id(std::string_view mode) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kModes = {{
      {"text_to_image", "image.generate"},
      {"image_to_image", "image.generate"},
      {"image_upscale", "image.generate"},
      {"text_to_video", "video.generate"},
      {"image_to_video", "video.generate"},
      {"reference_to_video", "video.generate"},
      {"video_upscale", "video.generate"},
      {"video_interpolation", "video.generate"},
      {"audio_speech", "audio.synthesize"},
      {"audio_transcribe", "audio.transcribe"},
  }};
  for (const auto& [m, capability] : kModes) {
    if (m == mode) return std::string(capability);
  }
  return std::nullopt;
}

}  // namespace nuvra::commands::config
