// The media catalogue commands of the settings pages: the built-in provider presets (also in
// their older reduced form) and the default model of a media capability.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/config/provider_presets.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::config {

struct LegacyAiProviderModel {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool recommended = false;
};
NUVRA_RECORD(LegacyAiProviderModel, "LegacyAiProviderModel", field("id", &T::id),
             field("name", &T::name), field("description", &T::description),
             field("recommended", &T::recommended))

// A preset as the older parts of the interface still read it.
struct LegacyAiProvider {
  std::string id;
  std::string name;
  std::string icon;
  std::optional<std::string> default_base_url;
  std::vector<LegacyAiProviderModel> models;
  bool requires_api_key = true;
};
NUVRA_RECORD(LegacyAiProvider, "LegacyAiProvider", field("id", &T::id), field("name", &T::name),
             field("icon", &T::icon), field("default_base_url", &T::default_base_url),
             field("models", &T::models), field("requires_api_key", &T::requires_api_key))

// The built-in presets in catalogue order, with the two log lines.
std::vector<ProviderPreset> official_provider_presets();
std::vector<LegacyAiProvider> legacy_ai_providers();

Status register_media_catalog_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::config
