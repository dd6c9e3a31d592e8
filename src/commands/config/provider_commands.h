// The bodies of save_provider and delete_provider: one provider entry of the configuration
// document with its models and key, the official DeepSeek key held by provider auth.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/config/model_routing.h"
#include "utils/error.h"

namespace nuvra::commands::config {

struct SaveProviderInput {
  std::string provider_name;
  std::string base_url;
  std::optional<std::string> api_key;
  std::string api_type;
  std::vector<ModelConfig> models;
  bool clear_api_key = false;
  std::optional<boost::json::value> extra_config;
};

Result<std::string> save_provider(const SaveProviderInput& input);
Result<std::string> delete_provider(const std::string& provider_name);

}  // namespace nuvra::commands::config
