// A suggested brand direction (tone, audience, designer guidance) drafted by the configured
// text models from what the brand's imported website says; nothing is stored.
#pragma once

#include <string>
#include <vector>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime::media_provider {

struct SuggestBrandDirectionInput {
  std::string website;
  std::string title;
  std::string description;
  std::string page_text;
  std::vector<std::string> colors;
  std::vector<std::string> fonts;
  std::string language;
};
NUVRA_RECORD(SuggestBrandDirectionInput, "SuggestBrandDirectionInput",
             field("website", &T::website), field("title", &T::title),
             field("description", &T::description).defaulted(),
             field("pageText", &T::page_text).defaulted(), field("colors", &T::colors).defaulted(),
             field("fonts", &T::fonts).defaulted(), field("language", &T::language))

struct BrandDirection {
  std::string tone;
  std::string audience;
  std::string guidance;
};

struct BrandDirectionSuggestion {
  std::string tone;
  std::string audience;
  std::string guidance;
  std::string provider_id;
  std::string model;
};
NUVRA_RECORD(BrandDirectionSuggestion, "BrandDirectionSuggestion", field("tone", &T::tone),
             field("audience", &T::audience), field("guidance", &T::guidance),
             field("providerId", &T::provider_id), field("model", &T::model))

std::string build_brand_direction_prompt(const SuggestBrandDirectionInput& input);
std::expected<BrandDirection, std::string> parse_brand_direction_reply(std::string_view reply);

// The command body: the website check, the configuration, then the candidates in order.
Result<BrandDirectionSuggestion> suggest_brand_direction(const SuggestBrandDirectionInput& input);

}  // namespace nuvra::commands::capability_runtime::media_provider
