// The media catalogue commands.
#include "commands/config/media_catalog_commands.h"

#include "commands/config/media_model_defaults.h"
#include "commands/config/video_media_preparation.h"
#include "invoke/handler_frame.h"
#include "utils/logging.h"

namespace nuvra::commands::config {

// Serves the built-in provider presets and the default-model choice as blocking commands. The
// catalogue is the only source of both lists: the newer form is returned as it stands, while the
// older one is built from it field by field, so the two agree in order and length. Registration
// binds the list functions and the default-model setter to their command names, adds the video
// media commands between them, and returns early when one of these steps fails.
std::vector<ProviderPreset> official_provider_presets() {
  constexpr std::string_view kTarget = "nuvra::commands::config::media_catalog";
  NUVRA_LOG_INFO(kTarget, "[官方 Provider] 获取官方 Provider 预设列表...");
  std::vector<ProviderPreset> presets = builtin_model_catalog();
  NUVRA_LOG_INFO(kTarget, "[官方 Provider] ✓ 返回 {} 个官方 Provider 预设", presets.size());
  return presets;
}

std::vector<LegacyAiProvider> legacy_ai_providers() {
  NUVRA_LOG_INFO("nuvra::commands::config::ai_config",
                 "[AI Provider] 获取支持的 AI Provider 列表（旧版）...");
  std::vector<LegacyAiProvider> out;
  for (ProviderPreset& preset : official_provider_presets()) {
    // The initialisers follow the member order of LegacyAiProvider, with models left empty for the
    // loop below. Moving out of the preset only empties the list returned by value for this call,
    // not the catalogue.
    LegacyAiProvider legacy{std::move(preset.id),   std::move(preset.name),
                            std::move(preset.icon), std::move(preset.default_base_url),
                            {},                     preset.requires_api_key};
    for (PresetModel& model : preset.suggested_models) {
      legacy.models.push_back({std::move(model.id), std::move(model.name),
                               std::move(model.description), model.recommended});
    }
    out.push_back(std::move(legacy));
  }
  return out;
}

Status register_media_catalog_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_official_providers", "get_official_providers",
      [] { return Result<std::vector<ProviderPreset>>(official_provider_presets()); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "get_ai_providers", "get_ai_providers",
      [] { return Result<std::vector<LegacyAiProvider>>(legacy_ai_providers()); }));
  NUVRA_TRY(register_video_media_commands(table));
  return invoke::add_blocking_command(
      table, "set_media_default_model", "set_media_default_model",
      [](std::string capability_id, std::string model_id) {
        // Both arguments are strings, so the order of the two json_arg entries must match the
        // lambda's parameters; swapping them would still compile and exchange capability and
        // model.
        return set_media_default_model(capability_id, model_id);
      },
      json_arg<std::string>("capabilityId"), json_arg<std::string>("modelId"));
}

}  // namespace nuvra::commands::config
