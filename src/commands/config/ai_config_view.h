// The read-only overview of the configured AI providers and the chat routing that the
// interface shows (get_ai_config), with secrets masked.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/config/provider_presets.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::config {

struct ConfiguredModelView {
  std::string capability_type;
  std::optional<std::string> default_capability_id;
  std::string full_id;
  std::string id;
  std::string name;
  std::optional<std::string> api_type;
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> reasoning;
  bool is_primary = false;
};
NUVRA_RECORD(ConfiguredModelView, "ConfiguredModelView",
             field("capability_type", &T::capability_type),
             field("default_capability_id", &T::default_capability_id),
             field("full_id", &T::full_id), field("id", &T::id), field("name", &T::name),
             field("api_type", &T::api_type), field("context_window", &T::context_window),
             field("max_tokens", &T::max_tokens), field("reasoning", &T::reasoning),
             field("is_primary", &T::is_primary))

struct ProviderFieldState {
  std::string key;
  std::optional<std::string> masked;
  bool configured = true;
  std::optional<std::string> value;
};
NUVRA_RECORD(ProviderFieldState, "ProviderFieldState", field("key", &T::key),
             field("masked", &T::masked), field("configured", &T::configured),
             field("value", &T::value))

struct ConfiguredProviderView {
  std::string name;
  std::string base_url;
  std::optional<std::string> api_key_masked;
  bool has_api_key = false;
  std::vector<ConfiguredModelView> models;
  std::vector<ProviderFieldState> field_states;
};
NUVRA_RECORD(ConfiguredProviderView, "ConfiguredProviderView", field("name", &T::name),
             field("base_url", &T::base_url), field("api_key_masked", &T::api_key_masked),
             field("has_api_key", &T::has_api_key), field("models", &T::models),
             field("field_states", &T::field_states))

struct AiConfigOverview {
  std::map<std::string, std::string> model_defaults;
  std::optional<std::string> primary_model;
  std::vector<std::string> fallback_models;
  std::vector<ConfiguredProviderView> configured_providers;
  std::vector<std::string> available_models;
};
NUVRA_RECORD(AiConfigOverview, "AiConfigOverview", field("model_defaults", &T::model_defaults),
             field("primary_model", &T::primary_model),
             field("fallback_models", &T::fallback_models),
             field("configured_providers", &T::configured_providers),
             field("available_models", &T::available_models))

// Eight bytes or fewer: "****"; else the first four bytes, "..." and the last four, never
// cutting a character in two.
std::string mask_secret(std::string_view value);

std::set<std::string> auth_profile_providers(const boost::json::value& document);
std::optional<ProviderFieldState> provider_field_state(std::string_view name,
                                                       const boost::json::value& value);
// The overview of a loaded document (default media models given).
AiConfigOverview build_ai_config_overview(const boost::json::value& document,
                                          std::map<std::string, std::string> model_defaults);

Result<AiConfigOverview> get_ai_config();

// One "comfyui" model entry as a preset model (id trimmed, name or id, its media kind), or
// nothing without a non-blank "id".
std::optional<PresetModel> comfyui_model_config(const boost::json::value& element);
std::vector<PresetModel> configured_comfyui_models(const boost::json::value& document);

// The capability projection and suggested models of one preset, with the managed media
// catalog standing in for the managed gateway preset's own projection (tests replace it).
class PresetProjectionBuilder {
 public:
  virtual ~PresetProjectionBuilder() = default;
  virtual Result<boost::json::value> capability_projection(
      const ProviderPreset& preset, const boost::json::value* managed_catalog) const;
  virtual Result<boost::json::value> suggested_models(
      const ProviderPreset& preset, const boost::json::value* managed_catalog) const;
};
const PresetProjectionBuilder& preset_projection_builder();

// Every official preset as the provider set-up screens read it, with the user's ComfyUI models
// and the managed media catalog folded in.
Result<OrderedJson> get_ai_provider_projection_v2();

}  // namespace nuvra::commands::config
