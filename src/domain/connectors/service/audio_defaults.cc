// Default audio model and the executor registration point.
#include "domain/connectors/service/audio_defaults.h"

#include <mutex>

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace json = boost::json;

// A key that holds null, a number or only blanks counts as absent, so {"modelId": " "} still gets
// the default. An input that is not an object also gives false, and can therefore still be given a
// target instance further on.
bool names_a_model(const json::value& input) {
  if (!input.is_object()) return false;
  for (std::string_view key : {"modelId", "model", "synthesizeModelId", "transcribeModelId"}) {
    const json::value* v = input.get_object().if_contains(key);
    if (v && v->is_string() && !is_blank(v->get_string())) return true;
  }
  return false;
}

// The function-local static is built on first use, so an executor can be registered from another
// file's static initialisation.
std::mutex& executor_mutex() {
  static std::mutex m;
  return m;
}
ConnectionActionExecutor& executor_slot() {
  static ConnectionActionExecutor executor;
  return executor;
}

}  // namespace

Result<ExecuteConnectionCapabilityInput> apply_default_audio_model(
    ExecuteConnectionCapabilityInput input, const MediaModelDefaultsReader& read_defaults,
    const ConnectionInstancesReader& read_instances) {
  if (input.capability_id != "audio.synthesize" && input.capability_id != "audio.transcribe")
    return input;
  // Gives the model a place to go. The early returns below then hand back {} where the caller had
  // sent nothing.
  if (!input.input_json) input.input_json = json::object();
  if (names_a_model(*input.input_json)) return input;
  NUVRA_TRY_LET(auto defaults, read_defaults());
  auto entry = defaults.find(input.capability_id);
  if (entry == defaults.end()) return input;
  const std::string& text = entry->second;
  // Only the first slash splits, so a model name may contain more: "velkora/a/b" gives provider
  // "velkora" and model "a/b".
  const auto slash = text.find('/');
  if (slash == std::string::npos) return input;
  std::string provider = text.substr(0, slash);
  const std::string model = text.substr(slash + 1);
  // Instances are matched by connector id below, so the provider name has to be turned into that
  // id first.
  if (provider == "velkora") provider = "velkora_audio";
  NUVRA_TRY_LET(std::vector<records::ConnectionInstance> instances, read_instances());
  if (!input.target_instance_id && !input.target_connection_name) {
    const records::ConnectionInstance* first = nullptr;
    for (const auto& instance : instances) {
      if (instance.connector_id == provider) {
        first = &instance;
        break;
      }
    }
    if (first == nullptr) return fail("默认音频模型的连接不可用，请在模型设置中重新选择");
    // With no target named, the first matching instance in the reader's order wins.
    input.target_instance_id = first->id;
  } else if (input.target_instance_id) {
    // A caller's own instance is kept. It gets the default model only if it belongs to the
    // default's provider, since another connector would be handed a model chosen for a different
    // one.
    bool served = false;
    for (const auto& instance : instances) {
      if (instance.id == *input.target_instance_id && instance.connector_id == provider)
        served = true;
    }
    if (!served) return input;
  } else {
    // Only a connection name is given, and it is not resolved here, so the provider cannot be
    // compared and the input stays without a model.
    return input;
  }
  // An input that is not an object has no place for the model; it goes on as the caller sent it.
  if (input.input_json->is_object()) input.input_json->as_object()["modelId"] = model;
  return input;
}

void set_default_connection_action_executor(ConnectionActionExecutor executor) {
  std::lock_guard lock(executor_mutex());
  executor_slot() = std::move(executor);
}

// Returns a copy taken under the lock, so the action itself runs unlocked and a later registration
// does not change it. Registering an empty function brings the built-in executor back.
ConnectionActionExecutor default_connection_action_executor() {
  std::lock_guard lock(executor_mutex());
  if (executor_slot()) return executor_slot();
  return execute_connection_action;
}

}  // namespace nuvra::domain::connectors::service
