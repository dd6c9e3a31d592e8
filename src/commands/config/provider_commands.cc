// Saving and deleting providers.
#include "commands/config/provider_commands.h"

#include <algorithm>

#include "commands/config/ai_provider_change.h"
#include "commands/config/app_config.h"
#include "commands/config/comfyui_models.h"
#include "commands/config/config_json.h"
#include "commands/config/provider_media_config.h"
#include "commands/config/provider_auth.h"
#include "commands/config/provider_policy.h"
#include "runtime/nuvra_runtime/model_route_candidates.h"
#include "storage/manager_audit_log.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace {

constexpr std::string_view kDeepseekOfficial = "deepseek-official";

bool auth_managed(const SaveProviderInput& input) {
  const std::string name = ascii_lowercase(input.provider_name);
  if (name != "deepseek" && name != kDeepseekOfficial) return false;
  const ProviderPolicyEntry* policy = provider_policy_entry(kDeepseekOfficial);
  const std::string_view url = trim(input.base_url);
  const bool official =
      policy != nullptr &&
      std::any_of(policy->endpoints.begin(), policy->endpoints.end(), [&](const std::string& e) {
        std::string_view a = url, b = e;
        while (a.ends_with('/')) a.remove_suffix(1);
        while (b.ends_with('/')) b.remove_suffix(1);
        return a == b;
      });
  if (!official) return false;
  return std::any_of(input.models.begin(), input.models.end(), [](const ModelConfig& m) {
    return runtime::nuvra_runtime::deepseek_model_alias(m.id);
  });
}

std::optional<std::string> stored_key(const bj::value& document, std::string_view provider) {
  auto key = text_value(find_path(document, {"models", "providers", provider, "apiKey"}));
  if (!key || is_blank(*key)) return std::nullopt;
  return std::string(trim(*key));
}

}  // namespace

Result<std::string> save_provider(const SaveProviderInput& input) {
  const bool managed = auth_managed(input);
  const std::string key = managed ? std::string(kDeepseekOfficial) : input.provider_name;
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[保存 Provider] 保存 Provider: {} ({} 个模型)", key,
                 input.models.size());
  NUVRA_TRY_LET(AppConfigLock held, lock_app_config());
  NUVRA_TRY_LET(bj::value document, load_app_config(true));
  NUVRA_TRY(provider_endpoint_policy(document, key, input.base_url));
  std::optional<bj::value> extra_copy = input.extra_config;
  std::optional<ComfyUiRecipes> recipes;
  if (extra_copy) NUVRA_TRY_ASSIGN(recipes, parse_comfyui_model_recipes(key, *extra_copy));
  const bj::value* extra = extra_copy ? &*extra_copy : nullptr;
  NUVRA_TRY(check_provider_extra_fields(extra));
  ensure_model_config_sections(document);

  bj::object entry;
  entry["baseUrl"] = input.base_url;
  bj::array models;
  for (const ModelConfig& model : input.models) {
    models.emplace_back(stored_model_entry(model, input.api_type));
  }
  entry["models"] = std::move(models);
  const bj::value* existing = find_path(document, {"models", "providers", key});
  build_provider_media_config(entry, key, input.api_type, input.models);
  NUVRA_TRY(apply_comfyui_model_specs(key, entry, existing, input.models, recipes));

  std::optional<std::string> old_key = stored_key(document, key);
  if (!old_key) old_key = stored_key(document, input.provider_name);
  std::optional<std::string> new_key;
  if (input.api_key && !is_blank(*input.api_key)) new_key = std::string(trim(*input.api_key));

  std::optional<std::uint64_t> connected_generation;
  if (managed) {
    const std::optional<std::string>& at_hand = new_key ? new_key : old_key;
    if (!input.clear_api_key && at_hand) {
      NUVRA_TRY_LET(ProviderAuthState state, provider_auth_backend().read_state(kDeepseekOfficial));
      std::string base_url(trim(input.base_url));
      while (base_url.ends_with('/')) base_url.pop_back();
      NUVRA_TRY_ASSIGN(connected_generation,
                       connect_provider_api_key(kDeepseekOfficial, state.generation, *at_hand,
                                                {"DeepSeek Official API key", base_url}));
    }
    NUVRA_LOG_INFO(kAiConfigLogTarget, "[保存 Provider] 使用 Provider Auth 管理 DeepSeek API Key");
  } else if (new_key) {
    entry["apiKey"] = *new_key;
    NUVRA_LOG_INFO(kAiConfigLogTarget, "[保存 Provider] 使用新的 API Key");
  } else if (input.clear_api_key) {
    NUVRA_LOG_INFO(kAiConfigLogTarget, "[保存 Provider] 清空已保存的 API Key");
  } else if (old_key) {
    entry["apiKey"] = *old_key;
    NUVRA_LOG_INFO(kAiConfigLogTarget, "[保存 Provider] 保留原有的 API Key");
  }

  if (extra != nullptr && extra->is_object()) {
    for (const auto& [name, value] : extra->as_object()) {
      if (value.is_null()) {
        entry.erase(name);
      } else {
        entry[name] = value;
      }
    }
  }
  bj::object& providers = *object_at(document, {"models", "providers"});
  if (managed) {
    entry.erase("apiKey");
    if (bj::value* deepseek = providers.if_contains("deepseek");
        deepseek && deepseek->is_object()) {
      deepseek->as_object().erase("apiKey");
    }
  }
  providers.insert_or_assign(key, std::move(entry));
  bj::object& registered = *object_at(document, {"agents", "defaults", "models"});
  for (const ModelConfig& model : input.models) {
    registered.insert_or_assign(key + "/" + model.id, bj::object());
  }
  (void)normalize_model_routing(document);
  touch_config_meta(document);
  if (Status saved = save_app_config(document); !saved) {
    if (!connected_generation) return fail(saved.error());
    Result<bool> rolled_back =
        disconnect_provider_auth_at_generation(kDeepseekOfficial, *connected_generation);
    if (!rolled_back) {
      return fail("{}; provider auth rollback failed: {}", saved.error(), rolled_back.error());
    }
    if (!*rolled_back) {
      return fail("{}; provider auth rollback skipped because generation changed", saved.error());
    }
    return fail(saved.error());
  }
  if (managed && input.clear_api_key) {
    NUVRA_TRY(provider_auth_backend().remove_providers_and_secrets(kDeepseekOfficial));
  }
  notify_ai_provider_change("provider-save");
  storage::append_manager_audit_line(
      "config.provider.save",
      "provider=" + key + ", models=" + std::to_string(input.models.size()));
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[保存 Provider] ✓ Provider {} 保存成功", key);
  return "Provider " + key + " 已保存";
}

Result<std::string> delete_provider(const std::string& provider_name) {
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[删除 Provider] 删除 Provider: {}", provider_name);
  NUVRA_TRY_LET(AppConfigLock held, lock_app_config());
  NUVRA_TRY_LET(bj::value document, load_app_config(true));
  ensure_model_config_sections(document);
  if (bj::object* providers = object_at(document, {"models", "providers"})) {
    providers->erase(provider_name);
  }
  const std::string prefix = provider_name + "/";
  if (bj::object* models = object_at(document, {"agents", "defaults", "models"})) {
    remove_keys_if(*models, [&](std::string_view key) { return key.starts_with(prefix); });
  }
  if (auto primary = read_primary_model(document); primary && primary->starts_with(prefix)) {
    remove_primary_model(document);
  }
  (void)normalize_model_routing(document);
  touch_config_meta(document);
  NUVRA_TRY(save_app_config(document));
  notify_ai_provider_change("provider-delete");
  storage::append_manager_audit_line("config.provider.delete", "provider=" + provider_name);
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[删除 Provider] ✓ Provider {} 已删除", provider_name);
  return "Provider " + provider_name + " 已删除";
}

}  // namespace nuvra::commands::config
