// Model references, the registered and usable chat models, and the repairs that every writer
// of the model sections runs before it saves; the model entries the provider commands store.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::config {

inline constexpr std::string_view kAiConfigLogTarget = "nuvra::commands::config::ai_config";

// "{provider}/{model id}", split at the first "/", both halves trimmed and non-empty.
std::optional<std::pair<std::string, std::string>> split_model_ref(std::string_view ref);

std::optional<std::string> read_primary_model(const boost::json::value& document);
std::vector<std::string> read_fallback_models(const boost::json::value& document);
std::set<std::string> registered_model_refs(const boost::json::value& document);

std::optional<std::string> non_chat_model_reason(const boost::json::value& document,
                                                 std::string_view ref);
Status check_chat_model_ref(const boost::json::value& document, std::string_view ref);
Status require_chat_model_ref(const boost::json::value& document, std::string_view ref,
                              std::string_view label);
std::set<std::string> keep_chat_model_refs(const boost::json::value& document,
                                           const std::set<std::string>& refs);
bool has_video_or_audio(const std::vector<std::string>& texts);

void ensure_model_config_sections(boost::json::value& document);
bool remove_primary_model(boost::json::value& document);
void write_fallback_models(boost::json::value& document, const std::vector<std::string>& list);
void touch_config_meta(boost::json::value& document);
bool normalize_model_routing(boost::json::value& document);

// The document for route decisions: loaded without the managed token unless the primary or a
// fallback is a managed reference.
Result<boost::json::value> load_config_for_routing();

struct ModelCostConfig {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
  friend bool operator==(const ModelCostConfig&, const ModelCostConfig&) = default;
};
NUVRA_RECORD(ModelCostConfig, "ModelCostConfig", field("input", &T::input).defaulted(),
             field("output", &T::output).defaulted(),
             field("cacheRead", &T::cache_read).defaulted(),
             field("cacheWrite", &T::cache_write).defaulted())

// A model as the interface hands it to save_provider.
struct ModelConfig {
  std::string id;
  std::string name;
  std::optional<std::string> api;
  std::vector<std::string> input;
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> max_tokens;
  std::optional<bool> reasoning;
  std::optional<ModelCostConfig> cost;
  friend bool operator==(const ModelConfig&, const ModelConfig&) = default;
};
// An array may stop after `name`: the fields left off read as absent.
NUVRA_RECORD(ModelConfig, "ModelConfig", field("id", &T::id), field("name", &T::name),
             field("api", &T::api), field("input", &T::input).defaulted(),
             field("contextWindow", &T::context_window), field("maxTokens", &T::max_tokens),
             field("reasoning", &T::reasoning), field("cost", &T::cost), optional_tail())

std::vector<std::string> normalize_model_input(const std::vector<std::string>& texts);
// "google-gemini-generate-content" becomes "google-generative-ai"; every other text stays.
std::string gateway_api_name(std::string_view api);
boost::json::object stored_model_entry(const ModelConfig& model,
                                       std::string_view provider_api_type);

}  // namespace nuvra::commands::config
