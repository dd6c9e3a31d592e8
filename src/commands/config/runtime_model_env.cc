// Runtime model environment and provider projection repair.
#include "commands/config/runtime_model_env.h"

#include <unistd.h>

#include <boost/json/value.hpp>

#include "commands/config/model_routing.h"
#include "runtime/nuvra_runtime/managed_step_scope.h"
#include "utils/text.h"

extern char** environ;

namespace nuvra::commands::config {

namespace {

ModelRoutePlan resolve_model_route_fallback(const boost::json::value&) { return {}; }

}  // namespace

std::map<std::string, std::string> runtime_text_model_environment() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!text.starts_with(kRuntimeTextModelPrefix)) continue;
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = text.substr(eq + 1);
    if (!is_valid_utf8(value) || is_blank(value)) continue;
    out.emplace(std::string(text.substr(0, eq)), std::string(value));
  }
  return out;
}

std::optional<std::uint32_t> builtin_model_context_window(std::string_view) { return std::nullopt; }

std::optional<std::map<std::string, std::string>> runtime_model_env() {
  std::map<std::string, std::string> env = runtime_text_model_environment();
  const std::string key = std::string(kRuntimeTextModelPrefix) + "API_KEY";
  const std::string model = std::string(kRuntimeTextModelPrefix) + "MODEL";
  const std::string window = std::string(kRuntimeTextModelPrefix) + "CONTEXT_WINDOW";
  if (!env.contains(key) || !env.contains(model)) return std::nullopt;
  if (!env.contains(window)) {
    if (auto known = builtin_model_context_window(env.at(model))) {
      env.emplace(window, std::to_string(*known));
    }
  }
  return env;
}

Result<ModelRoutePlan> repair_provider_projection() {
  NUVRA_TRY_LET(boost::json::value document, load_config_for_routing());
  return resolve_model_route_fallback(document);
}

Result<ModelRoutePlan> load_model_env_for_current_step() {
  if (runtime::nuvra_runtime::has_model_step_admission()) {
    return fail("cloud_model_step_admission_failed");
  }
  return repair_provider_projection();
}

}  // namespace nuvra::commands::config
