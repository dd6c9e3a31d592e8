// The built-in catalogue of official provider presets that the provider set-up offers: each
// provider's API kind, default endpoint, pages, set-up copy, commercial flags and suggested
// models. Built anew at every call from constants; never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/record.h"

namespace nuvra::commands::config {

// `model` in the source file fills this by position, so the order of the members is part of the
// contract. A member inserted in the middle shifts the values after it, and where the types agree
// the compiler says nothing.
struct PresetModel {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  // The catalogue uses "llm", "image", "video", "audio" and "embedding". It is unset where an
  // entry names no capability, as for the Claude models of "anthropic", so readers must handle the
  // missing case.
  std::optional<std::string> capability_type;
  // Both limits are optional independently of each other: "kimi-k3" states a window without an
  // output limit, and the speech models state neither.
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> max_tokens;
  // More than one model in a list may be marked; the managed gateway's list marks six.
  bool recommended = false;
};
// Members are listed by hand, so a new one is not part of the record until it is added here as
// well. The same holds for the other records below.
NUVRA_RECORD(PresetModel, "PresetModel", field("id", &T::id), field("name", &T::name),
             field("description", &T::description), field("capability_type", &T::capability_type),
             field("context_window", &T::context_window), field("max_tokens", &T::max_tokens),
             field("recommended", &T::recommended))

struct ProviderExtraField {
  // Names the extra setting, such as "region" or "appKey". The lookup keys for its label,
  // placeholder and hint are built from it, so renaming it changes those too.
  std::string key;
  std::string label_key;
  std::string label_default;
  std::optional<std::string> placeholder_key;
  std::optional<std::string> placeholder_default;
  bool secret = false;
  std::optional<std::string> hint_key;
  std::optional<std::string> hint_default;
};
NUVRA_RECORD(ProviderExtraField, "ProviderExtraField", field("key", &T::key),
             field("label_key", &T::label_key), field("label_default", &T::label_default),
             field("placeholder_key", &T::placeholder_key),
             field("placeholder_default", &T::placeholder_default), field("secret", &T::secret),
             field("hint_key", &T::hint_key), field("hint_default", &T::hint_default))

struct ProviderConfigIntro {
  // Texts come in pairs: a `_key` to look up and a `_default` holding the English wording. Both
  // halves have to be set together.
  std::string title_key;
  std::string title_default;
  std::string body_key;
  std::string body_default;
};
NUVRA_RECORD(ProviderConfigIntro, "ProviderConfigIntro", field("title_key", &T::title_key),
             field("title_default", &T::title_default), field("body_key", &T::body_key),
             field("body_default", &T::body_default))

struct ProviderFieldCopy {
  // The first twelve are filled for every speech preset. The last five, the badge value and the
  // two gateway label pairs, are set only for "alibaba_speech", so they must be treated as missing
  // elsewhere.
  std::optional<std::string> api_key_label_key, api_key_label_default, api_key_hint_key,
      api_key_hint_default, api_key_placeholder_key, api_key_placeholder_default,
      base_url_label_key, base_url_label_default, base_url_hint_key, base_url_hint_default,
      base_url_placeholder_key, base_url_placeholder_default, base_url_badge_exact_value,
      default_gateway_label_key, default_gateway_label_default, custom_gateway_label_key,
      custom_gateway_label_default;
};
NUVRA_RECORD(ProviderFieldCopy, "ProviderFieldCopy",
             field("api_key_label_key", &T::api_key_label_key),
             field("api_key_label_default", &T::api_key_label_default),
             field("api_key_hint_key", &T::api_key_hint_key),
             field("api_key_hint_default", &T::api_key_hint_default),
             field("api_key_placeholder_key", &T::api_key_placeholder_key),
             field("api_key_placeholder_default", &T::api_key_placeholder_default),
             field("base_url_label_key", &T::base_url_label_key),
             field("base_url_label_default", &T::base_url_label_default),
             field("base_url_hint_key", &T::base_url_hint_key),
             field("base_url_hint_default", &T::base_url_hint_default),
             field("base_url_placeholder_key", &T::base_url_placeholder_key),
             field("base_url_placeholder_default", &T::base_url_placeholder_default),
             field("base_url_badge_exact_value", &T::base_url_badge_exact_value),
             field("default_gateway_label_key", &T::default_gateway_label_key),
             field("default_gateway_label_default", &T::default_gateway_label_default),
             field("custom_gateway_label_key", &T::custom_gateway_label_key),
             field("custom_gateway_label_default", &T::custom_gateway_label_default))

struct ProviderUiMetadata {
  std::optional<ProviderConfigIntro> config_intro;
  std::optional<ProviderFieldCopy> field_copy;
  // Settings beyond the API key and base URL. Empty, not unset, when there are none;
  // "azure_speech" and "alibaba_speech" have one each.
  std::vector<ProviderExtraField> extra_fields;
  // The catalogue uses "multimodal", "image" and "audio" here. This groups a whole provider, while
  // `capability_type` describes a single model.
  std::optional<std::string> capability_group;
  // Distinct from the member of the same name in `ProviderPreset`, which is the one the catalogue
  // fills.
  std::optional<std::uint32_t> display_priority;
};
NUVRA_RECORD(ProviderUiMetadata, "ProviderUiMetadata", field("config_intro", &T::config_intro),
             field("field_copy", &T::field_copy), field("extra_fields", &T::extra_fields),
             field("capability_group", &T::capability_group),
             field("display_priority", &T::display_priority))

struct ProviderPreset {
  // The policy check is made with this id and the catalogue's lookup keys contain it, so a changed
  // id must be followed in both places.
  std::string id;
  std::string name;
  std::string icon;
  std::optional<std::string> default_base_url;
  std::string api_type;
  std::vector<PresetModel> suggested_models;
  // The default applies only to a preset built by hand; the catalogue sets the value from each
  // row, and it is false for the managed gateway, the local services and the mock.
  bool requires_api_key = true;
  std::optional<std::string> docs_url;
  std::optional<std::string> signup_url;
  // Zero is a real value, used by "velkora"; the mock preset has none, so sorting code must handle
  // an unset priority.
  std::optional<std::uint32_t> display_priority;
  std::optional<bool> featured;
  std::optional<std::string> commercial_channel;
  std::optional<std::string> requires_membership_tier;
  std::optional<bool> cost_center_visible;
  // Present only for "velkora", "comfyui" and the four speech presets, so it has to be tested
  // before use.
  std::optional<ProviderUiMetadata> ui_metadata;
};
NUVRA_RECORD(ProviderPreset, "ProviderPreset", field("id", &T::id), field("name", &T::name),
             field("icon", &T::icon), field("default_base_url", &T::default_base_url),
             field("api_type", &T::api_type), field("suggested_models", &T::suggested_models),
             field("requires_api_key", &T::requires_api_key), field("docs_url", &T::docs_url),
             field("signup_url", &T::signup_url), field("display_priority", &T::display_priority),
             field("featured", &T::featured), field("commercial_channel", &T::commercial_channel),
             field("requires_membership_tier", &T::requires_membership_tier),
             field("cost_center_visible", &T::cost_center_visible),
             field("ui_metadata", &T::ui_metadata))

// The nineteen presets the provider policy supports, "velkora" first; the development mock
// preset last when mock providers are enabled.
std::vector<ProviderPreset> builtin_model_catalog();
// The managed gateway's thirteen models.
std::vector<PresetModel> managed_service_default_models();
// Three models with the first one recommended; the "gemini-image" preset offers this same list.
std::vector<PresetModel> gemini_image_models();

}  // namespace nuvra::commands::config
