// Model references and routing repairs.
#include "commands/config/model_routing.h"

#include <algorithm>
#include <cmath>

#include "commands/config/app_config.h"
#include "commands/config/config_json.h"
#include "commands/config/media_model_defaults.h"
#include "commands/config/provider_media_config.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::config {

namespace {

// A protocol: the entry's "api" text, else its "apiType" text; empty when "api" exists but
// is not a text.
std::string protocol_of(const bj::value* entry) {
  // non_chat_model_reason passes null for a provider or model it did not find; both then count as
  // having no protocol.
  if (entry == nullptr) return {};
  if (const bj::value* api = member(*entry, "api")) {
    return std::string(text_value(api).value_or(""));
  }
  return std::string(text_member(*entry, "apiType").value_or(""));
}

// Case-sensitive substring test: the needles are lowercase, so the text has to be lowercased by
// the caller.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

}  // namespace

// Later slashes stay in the model id: "p/x/y" gives "p" and "x/y". A missing slash or a blank
// half, as in "p/ ", gives nullopt.
std::optional<std::pair<std::string, std::string>> split_model_ref(std::string_view ref) {
  const std::string_view trimmed = trim(ref);
  const std::size_t slash = trimmed.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view provider = trim(trimmed.substr(0, slash));
  const std::string_view model = trim(trimmed.substr(slash + 1));
  if (provider.empty() || model.empty()) return std::nullopt;
  return std::make_pair(std::string(provider), std::string(model));
}

// A missing, non-text or blank primary all read as nullopt, so a caller that must tell a bad value
// from an absent one has to look at the key itself, as normalize_model_routing does.
std::optional<std::string> read_primary_model(const bj::value& document) {
  auto text = text_value(find_path(document, {"agents", "defaults", "model", "primary"}));
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

// Skips non-text and blank items but keeps order and duplicates; normalize_model_routing removes
// the duplicates.
std::vector<std::string> read_fallback_models(const bj::value& document) {
  std::vector<std::string> out;
  const bj::array* list = array_at(document, {"agents", "defaults", "model", "fallbacks"});
  if (list == nullptr) return out;
  for (const bj::value& item : *list) {
    auto text = text_value(&item);
    if (text && !is_blank(*text)) out.emplace_back(trim(*text));
  }
  return out;
}

// The key alone registers a model. Its value may hold settings or be an empty object and is not
// looked at here.
std::set<std::string> registered_model_refs(const bj::value& document) {
  std::set<std::string> refs;
  if (const bj::object* models = object_at(document, {"agents", "defaults", "models"})) {
    for (const auto& [key, value] : *models) refs.emplace(key);
  }
  return refs;
}

// Exact comparison, so non_chat_model_reason trims and lowercases the modalities before it calls
// this.
bool has_video_or_audio(const std::vector<std::string>& texts) {
  return std::any_of(texts.begin(), texts.end(),
                     [](const std::string& t) { return t == "video" || t == "audio"; });
}

// Runs from specific evidence to weaker hints, and the first hit names the reason. Nullopt means
// no objection was found, not that the model exists: a reference to an unconfigured provider is
// judged by its text alone. A malformed reference also gives nullopt, which is why
// check_chat_model_ref tests the format first.
std::optional<std::string> non_chat_model_reason(const bj::value& document, std::string_view ref) {
  auto split = split_model_ref(ref);
  if (!split) return std::nullopt;
  const auto& [provider_name, model_id] = *split;
  const bj::value* provider = find_path(document, {"models", "providers", provider_name});
  const bj::value* model = nullptr;
  if (provider != nullptr && provider->is_object()) {
    if (const bj::value* models = member(*provider, "models"); models && models->is_array()) {
      for (const bj::value& entry : models->as_array()) {
        // The first entry with this id wins. An unlisted id leaves model null, which skips the
        // checks on the entry but not those on names, protocols and the base URL.
        if (entry.is_object() && text_member(entry, "id") == model_id) {
          model = &entry;
          break;
        }
      }
    }
    if (model != nullptr && media_model_capability_type(*model) != "llm") return "non-chat model";
  } else {
    // A provider stored as something other than an object is treated as absent, so the lines below
    // need only a null test.
    provider = nullptr;
  }
  const std::string base_url(provider ? text_member(*provider, "baseUrl").value_or("") : "");
  // The spaces between the parts keep a needle without a space from matching across two fields.
  // Provider name and base URL are part of the text, so a hit in either one applies to all models
  // of that provider.
  const std::string search =
      ascii_lowercase(provider_name + " " + model_id + " " +
                      std::string(model ? text_member(*model, "name").value_or("") : "") + " " +
                      protocol_of(provider) + " " + protocol_of(model) + " " + base_url);
  if (trim(base_url).starts_with("mock://") ||
      contains_any(search, {"mock-seedance", "seedance-fake", "nuvra-mock-seedance"})) {
    return "mock media provider";
  }
  // A non-null media section rules out the whole provider, whichever of its models is asked for.
  // An explicit null counts as no section.
  if (const bj::value* media = provider ? member(*provider, "media") : nullptr;
      media != nullptr && !media->is_null()) {
    return "media provider";
  }
  // Protocol names are tested before model names, so a model that matches both lists is reported
  // by its api.
  if (contains_any(search, {"volcengine-content-generation", "third-party-image-gateway",
                            "openai-image-generations", "image-generations"})) {
    return "media generation api";
  }
  if (contains_any(search, {"seedance", "sora", "veo", "kling", "wan", "gpt-image", "image2",
                            "image-preview", "flash-image", "nano banana"})) {
    return "media generation model";
  }
  // For example "e/text-embedding-3" contains "embedding" and ends here unless an earlier check
  // has already matched.
  if (contains_any(search, {"embedding", "embed", "openai-embeddings", "/embeddings"})) {
    return "embedding model";
  }
  // Last check, on the declared modalities: text and image remain usable for chat, while video or
  // audio rules the model out.
  if (model != nullptr) {
    std::vector<std::string> inputs;
    if (const bj::value* input = member(*model, "input"); input && input->is_array()) {
      for (const bj::value& item : input->as_array()) {
        if (auto text = text_value(&item)) inputs.push_back(ascii_lowercase(trim(*text)));
      }
    }
    if (has_video_or_audio(inputs)) return "non-chat input modality";
  }
  return std::nullopt;
}

// The order of the checks decides the message: empty, malformed, unregistered, then unsuitable for
// chat. A reference that fails several is reported for the first.
Status check_chat_model_ref(const bj::value& document, std::string_view ref) {
  const std::string_view trimmed = trim(ref);
  if (trimmed.empty()) return fail("模型为空");
  if (!split_model_ref(trimmed)) return fail("模型引用格式无效: {}", trimmed);
  // The registered keys are compared as whole strings, so inner spaces count: "a / chat" splits
  // into valid halves but does not match the key "a/chat".
  if (!registered_model_refs(document).contains(std::string(trimmed))) {
    return fail("模型不在可用列表: {}", trimmed);
  }
  if (auto reason = non_chat_model_reason(document, trimmed)) {
    return fail("{} 是 {}，不能作为 Chat 模型路由", trimmed, *reason);
  }
  return ok();
}

// Puts the role in front of the reason: a blank reference with the label "主模型" gives
// "主模型不可用：模型为空".
Status require_chat_model_ref(const bj::value& document, std::string_view ref,
                              std::string_view label) {
  if (Status checked = check_chat_model_ref(document, ref); !checked) {
    return fail("{}不可用：{}", label, checked.error());
  }
  return ok();
}

std::set<std::string> keep_chat_model_refs(const bj::value& document,
                                           const std::set<std::string>& refs) {
  std::set<std::string> kept;
  for (const std::string& ref : refs) {
    if (check_chat_model_ref(document, ref)) kept.insert(ref);
  }
  return kept;
}

// Adds only what is missing and leaves existing values alone. Where an existing value is not an
// object the descent stops, so callers still check the result of object_at. Each child pointer is
// used up before its parent gains another key, since a growing Boost.JSON object can move its
// values.
void ensure_model_config_sections(bj::value& document) {
  bj::object& root = make_object(document);
  const auto ensure_missing = [&](bj::object& parent, std::string_view key) -> bj::object* {
    if (!parent.contains(key)) parent[key] = bj::object();
    bj::value& child = parent[key];
    return child.is_object() ? &child.as_object() : nullptr;
  };
  if (bj::object* models = ensure_missing(root, "models")) ensure_missing(*models, "providers");
  if (bj::object* agents = ensure_missing(root, "agents")) {
    if (bj::object* defaults = ensure_missing(*agents, "defaults")) {
      ensure_missing(*defaults, "models");
      ensure_missing(*defaults, "model");
    }
  }
}

bool remove_primary_model(bj::value& document) {
  bj::object* model = object_at(document, {"agents", "defaults", "model"});
  return model != nullptr && erase_key(*model, "primary");
}

// Replaces the whole list instead of merging. It does not create the model section, so without
// that object the call has no effect; ensure_model_config_sections has to run earlier.
void write_fallback_models(bj::value& document, const std::vector<std::string>& list) {
  bj::object* model = object_at(document, {"agents", "defaults", "model"});
  if (model == nullptr) return;
  bj::array out;
  for (const std::string& ref : list) out.emplace_back(ref);
  (*model)["fallbacks"] = std::move(out);
}

void touch_config_meta(bj::value& document) {
  bj::object& root = make_object(document);
  // Indexing inserts a null when "meta" is absent, which the next line turns into an object. A
  // value of another type is kept and gets no timestamp.
  bj::value& meta = root["meta"];
  if (meta.is_null()) meta = bj::object();
  if (meta.is_object()) meta.as_object()["lastTouchedAt"] = now_rfc3339();
}

// Reduces the routing to registered models that pass the chat check. The result tells whether the
// primary or the fallbacks changed; sections that were merely created do not count.
bool normalize_model_routing(bj::value& document) {
  ensure_model_config_sections(document);
  // The edits below touch only the model section, while this set depends on the registrations and
  // providers, so it stays valid to the end.
  const std::set<std::string> usable =
      keep_chat_model_refs(document, registered_model_refs(document));
  bool changed = false;
  std::optional<std::string> primary = read_primary_model(document);
  bj::object* model = object_at(document, {"agents", "defaults", "model"});
  // Testing the key as well catches a primary that is blank or not a text, which reads as nullopt
  // but is still stored.
  if (model != nullptr && model->contains("primary") && (!primary || !usable.contains(*primary))) {
    model->erase("primary");
    primary.reset();
    changed = true;
  }
  const std::vector<std::string> fallbacks = read_fallback_models(document);
  std::vector<std::string> kept;
  for (const std::string& ref : fallbacks) {
    // With primary "a/chat2", the list a/chat, a/chat, a/chat2 becomes a/chat: the second is a
    // duplicate and the third is the primary.
    if (primary && ref == *primary) continue;
    if (!usable.contains(ref)) continue;
    if (std::find(kept.begin(), kept.end(), ref) != kept.end()) continue;
    kept.push_back(ref);
  }
  // The loop keeps the order and only leaves items out, so a difference means that at least one
  // was dropped.
  if (kept != fallbacks) {
    write_fallback_models(document, kept);
    changed = true;
  }
  return changed;
}

Result<bj::value> load_config_for_routing() {
  NUVRA_TRY_LET(bj::value document, load_app_config(false));
  bool managed = false;
  if (auto primary = read_primary_model(document); primary && primary->starts_with("velkora/")) {
    managed = true;
  }
  for (const std::string& ref : read_fallback_models(document)) {
    if (ref.starts_with("velkora/")) managed = true;
  }
  // The first document served only to find managed references; the second load replaces it, and
  // its failure is returned as it is.
  if (managed) return load_app_config(true);
  return document;
}

// Keeps "text" and "image" in order of first appearance: "image", "video", " text ", "image" gives
// "image", "text". The comparison is case-sensitive.
std::vector<std::string> normalize_model_input(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    std::string t(trim(text));
    if ((t == "text" || t == "image") && std::find(out.begin(), out.end(), t) == out.end()) {
      out.push_back(std::move(t));
    }
  }
  // A model with no recognised modality is stored as a text model, so the list is not empty.
  if (out.empty()) out.emplace_back("text");
  return out;
}

std::string gateway_api_name(std::string_view api) { return normalize_provider_api_type(api); }

// Unset limits and the unset reasoning flag are left out of the entry, whereas "input" and "cost"
// are written for every model.
bj::object stored_model_entry(const ModelConfig& model, std::string_view provider_api_type) {
  bj::object entry;
  entry["id"] = model.id;
  entry["name"] = model.name;
  // The model's own api wins over the provider's; both go through the same renaming.
  entry["api"] = gateway_api_name(model.api ? std::string_view(*model.api) : provider_api_type);
  bj::array input;
  for (const std::string& t : normalize_model_input(model.input)) input.emplace_back(t);
  entry["input"] = std::move(input);
  if (model.context_window) entry["contextWindow"] = *model.context_window;
  if (model.max_tokens) entry["maxTokens"] = *model.max_tokens;
  if (model.reasoning) entry["reasoning"] = *model.reasoning;
  // JSON has no notation for NaN or infinity, so such a cost is stored as null.
  const auto number = [](double d) { return std::isfinite(d) ? bj::value(d) : bj::value(nullptr); };
  if (model.cost) {
    entry["cost"] = bj::object{{"input", number(model.cost->input)},
                               {"output", number(model.cost->output)},
                               {"cacheRead", number(model.cost->cache_read)},
                               {"cacheWrite", number(model.cost->cache_write)}};
  } else {
    // An absent cost still yields all four keys, so a reader of stored entries finds the same
    // shape either way.
    entry["cost"] = bj::object{{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}};
  }
  return entry;
}

}  // namespace nuvra::commands::config
