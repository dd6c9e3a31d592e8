// Gateway, agent, skill and model section repairs.
#include "commands/config/config_sections.h"

#include <algorithm>
#include <set>
#include <vector>

#include "commands/config/config_json.h"
#include "commands/config/config_paths.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace {

constexpr std::string_view kOldGeminiApi = "google-gemini-generate-content";
constexpr std::string_view kGeminiApi = "google-generative-ai";

bool rename_if_old_gemini(bj::object& object, std::string_view key) {
  bj::value* value = object.if_contains(key);
  if (text_value(value) != kOldGeminiApi) return false;
  *value = kGeminiApi;
  return true;
}

// The trimmed "text" and "image" entries in first-seen order; ["text"] when none.
bj::array normalized_input(const bj::value& input) {
  std::vector<std::string_view> kept;
  if (input.is_array()) {
    for (const bj::value& item : input.as_array()) {
      auto text = text_value(&item);
      if (!text) continue;
      std::string_view t = trim(*text);
      if ((t == "text" || t == "image") && std::find(kept.begin(), kept.end(), t) == kept.end()) {
        kept.push_back(t);
      }
    }
  }
  bj::array out;
  if (kept.empty()) out.emplace_back("text");
  for (std::string_view t : kept) out.emplace_back(t);
  return out;
}

}  // namespace

std::string normalize_path_text(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool repair_gateway_section(bj::value& document) {
  bj::object* gateway = object_at(document, {"gateway"});
  if (gateway == nullptr) return false;
  bool changed = erase_key(*gateway, "port");
  if (text_value(gateway->if_contains("mode")) == "local") changed |= erase_key(*gateway, "mode");
  if (bj::value* ui = gateway->if_contains("controlUi"); ui != nullptr && ui->is_object()) {
    bj::object& control = ui->as_object();
    if (bj::value* origins = control.if_contains("allowedOrigins");
        origins != nullptr && origins->is_array()) {
      bj::array& list = origins->as_array();
      const std::size_t before = list.size();
      for (auto it = list.begin(); it != list.end();) {
        auto text = text_value(&*it);
        if (text && (text->find(":18889") != std::string_view::npos ||
                     text->find(":18789") != std::string_view::npos)) {
          it = list.erase(it);
        } else {
          ++it;
        }
      }
      changed |= list.size() != before;
      if (list.empty()) changed |= erase_key(control, "allowedOrigins");
    }
    if (control.empty()) changed |= erase_key(*gateway, "controlUi");
  }
  if (gateway->empty()) changed |= erase_key(document.as_object(), "gateway");
  return changed;
}

bool rename_gemini_api_type(bj::value& document) {
  bj::object* providers = object_at(document, {"models", "providers"});
  if (providers == nullptr) return false;
  bool changed = false;
  for (auto& [id, value] : *providers) {
    if (!value.is_object()) continue;
    bj::object& provider = value.as_object();
    changed |= rename_if_old_gemini(provider, "api");
    changed |= rename_if_old_gemini(provider, "apiType");
    bj::value* models = provider.if_contains("models");
    if (models == nullptr || !models->is_array()) continue;
    for (bj::value& model : models->as_array()) {
      if (model.is_object()) changed |= rename_if_old_gemini(model.as_object(), "api");
    }
  }
  return changed;
}

bool clean_model_provider_fields(bj::value& document) {
  bool changed = false;
  if (document.is_object()) changed |= erase_key(document.as_object(), "capabilities");
  bj::object* providers = object_at(document, {"models", "providers"});
  if (providers == nullptr) return changed;
  for (auto& [id, value] : *providers) {
    if (!value.is_object()) continue;
    bj::object& provider = value.as_object();
    for (std::string_view key :
         {"authMode", "oauthProvider", "oauthAccountEmail", "oauthConnected"}) {
      changed |= erase_key(provider, key);
    }
    bj::value* models = provider.if_contains("models");
    if (models == nullptr || !models->is_array()) continue;
    for (bj::value& model_value : models->as_array()) {
      if (!model_value.is_object()) continue;
      bj::object& model = model_value.as_object();
      if (bj::value* input = model.if_contains("input")) {
        bj::array normalized = normalized_input(*input);
        if (*input != bj::value(normalized)) {
          *input = std::move(normalized);
          changed = true;
        }
      }
      for (std::string_view key : {"capabilities", "output", "outputs", "modalities"}) {
        changed |= erase_key(model, key);
      }
      for (std::string_view key : {"contextWindow", "maxTokens", "cost"}) {
        if (bj::value* v = model.if_contains(key); v != nullptr && v->is_null()) {
          model.erase(key);
          changed = true;
        }
      }
    }
  }
  return changed;
}

bool repair_agent_workspace(bj::value& document) {
  const std::string program = workspace_dir().string();
  const std::string normalized_program = normalize_path_text(program);
  const std::string_view configured =
      trim(text_value(find_path(document, {"agents", "defaults", "workspace"})).value_or(""));
  if (!configured.empty()) {
    const std::string normalized = normalize_path_text(configured);
    if (normalized == normalized_program) return false;
    bool legacy = false;
    for (const auto& path : {user_openclaw_workspace_dir(), openclaw_config_workspace_dir()}) {
      const std::string candidate = normalize_path_text(path.string());
      if (candidate != normalized_program && candidate == normalized) legacy = true;
    }
    // A folder the user chose stays.
    if (!legacy) return false;
  }
  bj::object& defaults = child_object(child_object(make_object(document), "agents"), "defaults");
  if (text_value(defaults.if_contains("workspace")) == program) return false;
  defaults["workspace"] = program;
  return true;
}

bool prune_legacy_skill_dirs(bj::value& document) {
  bj::object* load = object_at(document, {"skills", "load"});
  if (load == nullptr) return false;
  const std::string component = normalize_path_text(skills_component_dir().string());
  std::set<std::string> legacy;
  for (const auto& workspace :
       {workspace_dir(), openclaw_config_workspace_dir(), user_openclaw_workspace_dir()}) {
    std::string dir = normalize_path_text((workspace / "skills").string());
    if (dir != component) legacy.insert(std::move(dir));
  }
  bj::value* dirs = load->if_contains("extraDirs");
  if (dirs == nullptr || !dirs->is_array()) return false;
  bj::array& list = dirs->as_array();
  const std::size_t before = list.size();
  for (auto it = list.begin(); it != list.end();) {
    auto text = text_value(&*it);
    if (text && legacy.contains(normalize_path_text(*text))) {
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  const bool removed = list.size() != before;
  if (list.empty()) {
    load->erase("extraDirs");
    if (load->empty()) find_path(document, {"skills"})->as_object().erase("load");
  }
  return removed;
}

}  // namespace nuvra::commands::config
