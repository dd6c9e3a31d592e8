// The AI connection tests of the diagnostics page: the primary model and its fallbacks tried in
// turn (test_primary_ai_connection and the text route of test_capability_runtime), a media
// route resolved without generating, and one provider and model as the settings form describes
// them (test_provider_model_connection). Each probe is one request; a success marks the tested
// route healthy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/config/model_routing.h"
#include "commands/diagnostics/provider_probe.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::diagnostics {

// The trimmed primary reference, then each trimmed non-blank fallback not listed yet; without
// a primary "当前未设置主模型". Other name: primary_model_refs.
Result<std::vector<std::string>> primary_model_candidates(const boost::json::value& config);

struct ProviderModelConfig {
  std::string provider_id;
  std::string model_id;
  boost::json::value provider;  // a copy of the configured value, of any type
};
// Split at the first "/"; the provider entry under its escaped id. Other name:
// provider_config_for_model.
Result<ProviderModelConfig> resolve_model_provider(const boost::json::value& config,
                                                   std::string_view model_ref);
// The primary reference as stored (untrimmed) resolved to its provider; "当前未设置主模型"
// when it is not a string.
Result<ProviderModelConfig> primary_provider_config(const boost::json::value& config);
// The provider's stored "apiKey" when it is a string that is not blank, untrimmed.
std::optional<std::string> provider_config_api_key(const boost::json::value& config,
                                                   std::string_view provider_id);
// The video API type of a matching video model, else the "api" (or, as loading leaves a media
// type, the "apiType") of the model's entry. Other names: configured_model_api_type,
// provider_model_api_type.
std::optional<std::string> configured_model_api(const boost::json::value& config,
                                                std::string_view provider_id,
                                                std::string_view model_id);

Result<AiConnectionTestResult> test_primary_ai_connection();
Result<AiConnectionTestResult> test_capability_runtime(const std::string& capability_id);

struct ProviderModelConnectionInput {
  std::string provider_name;
  std::string base_url;
  std::optional<std::string> api_key;
  std::string api_type;
  config::ModelConfig model;
  std::optional<boost::json::value> extra_config;
};
Result<AiConnectionTestResult> test_provider_model_connection(
    const ProviderModelConnectionInput& input);

Status register_ai_connection_test_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::diagnostics
