// What the worker knows of model access before the model runtime is built: the text-model
// configuration from the environment, the model environment of the AI configuration, the
// supervisor warm state of this process and the cloud model step admission.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::runtime::nuvra_runtime {

inline constexpr std::string_view kTextModelPrefix = "NUVRA_RUNTIME_TEXT_MODEL_";

// Only the nine descriptive text-model entries (model, protocol, base URL, resource, provider,
// connection, context window, requested model, reasoning support), as the interface may see
// them: the API key and every other name are dropped.
std::map<std::string, std::string> project_runtime_text_model_env(
    const std::map<std::string, std::string>& env);

// A variable's raw value, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_env_lookup();

struct TextModelConfig {
  std::string model;
  std::string base_url;
  std::optional<std::string> api_key;
  // Set when the key is absent or blank after trimming.
  bool api_key_missing = true;
  bool permission_always = false;
};

// From NUVRA_RUNTIME_TEXT_MODEL_* (the key falls back to OPENAI_API_KEY). Never fails.
TextModelConfig text_model_route_from_env(const EnvLookup& env);

// The NUVRA_RUNTIME_TEXT_MODEL_ pairs of the AI configuration's text-model route, its provider
// projection repaired first; none when it has no usable route. The configuration layer sits
// above this library, so each program installs the loader (`wiring`); a program without one
// reads no configuration and gets no pairs.
using AiConfigModelEnvLoader =
    std::function<Result<std::vector<std::pair<std::string, std::string>>>()>;
void install_ai_config_model_env_loader(AiConfigModelEnvLoader loader);
Result<std::vector<std::pair<std::string, std::string>>> model_env_from_ai_config();

// The configuration as `initialize` and the readiness report read it: the environment, and
// when it gives no usable key, the AI configuration's pairs for the names not already set.
TextModelConfig worker_text_model_config(const EnvLookup& env);

// The environment the supervisor would give the worker, timed into the warm state
// ("projected" / "missing"); nothing when the configuration has no usable route.
Result<std::optional<std::map<std::string, std::string>>> load_runtime_worker_model_env();

// This process's supervisor status record; never fails.
boost::json::object runtime_supervisor_warm_snapshot();

// An envelope with `_nuvraExpectedManagedOwner` needs the signed-in cloud device session of
// that owner; without the cloud account store no session exists, so such an envelope is
// refused with "cloud_model_step_admission_failed". Success carries the admitted owner, none
// for an envelope without the member.
Result<std::optional<std::string>> check_cloud_model_step_admission(
    const boost::json::value& envelope);

}  // namespace nuvra::runtime::nuvra_runtime
