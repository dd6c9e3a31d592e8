// The "media" member of a saved provider for the two families whose media jobs are
// asynchronous tasks (ComfyUI servers and Seedance video services): which model the tasks use,
// where a task starts, is polled and cancelled, and the default video settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "commands/config/model_routing.h"

namespace nuvra::commands::config {

// Sets config["media"] for a ComfyUI or Seedance provider; any other stays untouched.
void build_provider_media_config(boost::json::object& config, std::string_view provider_id,
                                 std::string_view api_type, const std::vector<ModelConfig>& models);
bool is_fake_seedance_model(const ModelConfig& model);
// Trimmed; the old Gemini name becomes "google-generative-ai".
std::string normalize_provider_api_type(std::string_view api_type);

}  // namespace nuvra::commands::config
