// Text-model configuration, the model environment seam and the supervisor warm state.
#include "runtime/nuvra_runtime/model_env.h"

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "utils/installed_hooks.h"
#include "utils/text.h"

namespace nuvra::runtime::nuvra_runtime {
namespace {

namespace bj = boost::json;

// Builds the text-model configuration from a lookup passed in and, when that yields no usable key,
// a second time with the pairs of an installed loader filling the gaps. The loader is copied out
// from under its mutex and called unlocked. Loading the worker environment also records its
// outcome and duration in a process-wide warm state behind a second mutex, which the supervisor
// snapshot reads. The step admission and the projection of descriptive names use none of this
// state.
struct WarmState {
  std::mutex mutex;
  std::string worker = "idle";
  std::string provider = "unknown";
  std::optional<std::uint64_t> provider_projection_ms;
};

WarmState& warm_state() {
  static WarmState* const kState = new WarmState();
  return *kState;
}

std::string env_name(std::string_view suffix) {
  return std::string(kTextModelPrefix) + std::string(suffix);
}

bool usable_key(const std::optional<std::string>& key) { return key && !is_blank(*key); }

}  // namespace

EnvLookup process_env_lookup() {
  return [](std::string_view name) -> std::optional<std::string> {
    // A variable set to the empty string comes back as "", not as unset. The value is copied
    // because a later change of the environment may invalidate getenv's pointer.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

TextModelConfig text_model_route_from_env(const EnvLookup& env) {
  TextModelConfig config;
  config.model = env(env_name("MODEL")).value_or("");
  config.base_url = env(env_name("BASE_URL")).value_or("");
  config.api_key = env(env_name("API_KEY"));
  if (!usable_key(config.api_key)) {
    // A blank key counts as absent here: "  " with OPENAI_API_KEY=k1 gives k1. Without a fallback
    // the blank text stays in `api_key`, so callers should go by `api_key_missing`.
    if (auto fallback = env("OPENAI_API_KEY")) config.api_key = std::move(fallback);
  }
  config.api_key_missing = !usable_key(config.api_key);
  const auto permission = env(env_name("PERMISSION"));
  // Case and outer blanks are ignored: " Always " counts, "always ask" does not.
  config.permission_always = permission && ascii_lowercase(trim(*permission)) == "always";
  return config;
}

namespace {

std::mutex& loader_mutex() {
  static std::mutex* const kMutex = new std::mutex();
  return *kMutex;
}
AiConfigModelEnvLoader& installed_loader() {
  static AiConfigModelEnvLoader* const kLoader = new AiConfigModelEnvLoader();
  return *kLoader;
}

}  // namespace

// An empty loader uninstalls the current one and is not noted as a hook.
void install_ai_config_model_env_loader(AiConfigModelEnvLoader loader) {
  if (loader) note_hook_installed("ai_config_model_env_loader");
  std::lock_guard lock(loader_mutex());
  installed_loader() = std::move(loader);
}

Result<std::vector<std::pair<std::string, std::string>>> model_env_from_ai_config() {
  AiConfigModelEnvLoader loader;
  {
    std::lock_guard lock(loader_mutex());
    // Copied so that the loader runs without the lock; it may be slow, and a new one can be
    // installed meanwhile.
    loader = installed_loader();
  }
  if (!loader) return std::vector<std::pair<std::string, std::string>>{};
  return loader();
}

TextModelConfig worker_text_model_config(const EnvLookup& env) {
  TextModelConfig config = text_model_route_from_env(env);
  if (!config.api_key_missing) return config;
  auto pairs = model_env_from_ai_config();
  // A loader error is dropped here: the caller gets the environment's configuration, with the key
  // still marked missing.
  if (!pairs || pairs->empty()) return config;
  std::map<std::string, std::string> added(pairs->begin(), pairs->end());
  // The whole configuration is read again, with the environment first for every name. With MODEL=a
  // set and pairs MODEL=b and API_KEY=k, the result is model a with key k. A name that is set but
  // blank still hides its pair.
  return text_model_route_from_env([&](std::string_view name) -> std::optional<std::string> {
    if (auto own = env(name)) return own;
    if (auto it = added.find(std::string(name)); it != added.end()) return it->second;
    return std::nullopt;
  });
}

Result<std::optional<std::map<std::string, std::string>>> load_runtime_worker_model_env() {
  const auto start = std::chrono::steady_clock::now();
  // A loader error returns here, before the warm state is touched, so the snapshot keeps the
  // result of the last successful load.
  NUVRA_TRY_LET(auto pairs, model_env_from_ai_config());
  std::optional<std::map<std::string, std::string>> env;
  if (!pairs.empty()) env.emplace(pairs.begin(), pairs.end());
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  // Locked only after the load, so a slow load does not hold up a snapshot; outcome and duration
  // change together.
  std::lock_guard lock(warm_state().mutex);
  warm_state().provider = env ? "projected" : "missing";
  warm_state().provider_projection_ms = static_cast<std::uint64_t>(elapsed.count());
  return env;
}

bj::object runtime_supervisor_warm_snapshot() {
  std::lock_guard lock(warm_state().mutex);
  const WarmState& s = warm_state();
  bj::object metrics;
  // Timings that are not measured are written as null, so the record has the same members on each
  // call.
  for (const char* key :
       {"warmupMs", "spawnMs", "initializeMs", "skillManifestMs", "firstTokenMs"}) {
    metrics[key] = nullptr;
  }
  metrics["providerProjectionMs"] =
      s.provider_projection_ms ? bj::value(*s.provider_projection_ms) : bj::value(nullptr);
  bj::object record;
  record["schemaVersion"] = 1;
  record["supervisor"] = "running";
  record["worker"] = s.worker;
  record["provider"] = s.provider;
  record["restartCount"] = 0;
  record["lastError"] = nullptr;
  record["lastRestartAt"] = nullptr;
  record["metrics"] = std::move(metrics);
  return record;
}

Result<std::optional<std::string>> check_cloud_model_step_admission(const bj::value& envelope) {
  // Presence alone decides, so a null owner is refused as well. An envelope that is not an object
  // passes as having no owner.
  if (envelope.is_object() && envelope.as_object().contains("_nuvraExpectedManagedOwner")) {
    return fail("cloud_model_step_admission_failed");
  }
  return std::optional<std::string>();
}

std::map<std::string, std::string> project_runtime_text_model_env(
    const std::map<std::string, std::string>& env) {
  static constexpr std::string_view kShown[] = {"NUVRA_RUNTIME_TEXT_MODEL_MODEL",
                                                "NUVRA_RUNTIME_TEXT_MODEL_PROTOCOL",
                                                "NUVRA_RUNTIME_TEXT_MODEL_BASE_URL",
                                                "NUVRA_RUNTIME_TEXT_MODEL_RESOURCE_ID",
                                                "NUVRA_RUNTIME_TEXT_MODEL_PROVIDER_ID",
                                                "NUVRA_RUNTIME_TEXT_MODEL_CONNECTION_ID",
                                                "NUVRA_RUNTIME_TEXT_MODEL_CONTEXT_WINDOW",
                                                "NUVRA_RUNTIME_TEXT_MODEL_REQUESTED_MODEL",
                                                "NUVRA_RUNTIME_TEXT_MODEL_SUPPORTS_REASONING"};
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : env) {
    // A whole-name, case-sensitive match against a list of permitted names: a new variable stays
    // hidden until it is added there.
    if (std::find(std::begin(kShown), std::end(kShown), key) != std::end(kShown)) {
      out.emplace(key, value);
    }
  }
  return out;
}

}  // namespace nuvra::runtime::nuvra_runtime
