// Model routing commands.
#include "commands/config/media_catalog_commands.h"
#include "commands/config/model_routing_commands.h"

#include <algorithm>

#include "commands/config/ai_config_view.h"
#include "commands/config/ai_connection_test_run.h"
#include "commands/config/ai_provider_change.h"
#include "commands/config/app_config.h"
#include "commands/config/channel_commands.h"
#include "commands/config/config_json.h"
#include "commands/config/mock_seedance.h"
#include "commands/config/model_routing.h"
#include "commands/config/provider_commands.h"
#include "commands/config/provider_model_discovery.h"
#include "invoke/handler_frame.h"
#include "storage/manager_audit_log.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace {

// Changes the primary model, the fallback order and the list of available models, and registers
// these and the other configuration commands by name. Each of the four changes loads the document,
// edits it in memory and saves through finish_and_save, which repairs the routing first, so a
// change to the available models also corrects the primary and fallbacks. The provider notice and
// the audit line follow a successful save; an earlier failure returns before anything is written
// or announced.
Status finish_and_save(bj::value& document) {
  (void)normalize_model_routing(document);
  // Stamped even if normalization changed nothing, because the caller's own edit is being saved as
  // well.
  touch_config_meta(document);
  return save_app_config(document);
}

}  // namespace

// Promotes a model and keeps the old primary as first fallback. With primary "a/chat" and
// fallbacks "b/c", choosing "a/chat2" stores the fallbacks a/chat, b/c.
Result<std::string> set_primary_model(const std::string& model_id) {
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[设置主模型] 设置主模型: {}", model_id);
  NUVRA_TRY_LET(bj::value document, load_app_config(true));
  ensure_model_config_sections(document);
  // Checked before the first routing edit. The document must already list the model as available,
  // and media or embedding models are refused.
  NUVRA_TRY(require_chat_model_ref(document, model_id, "主模型"));
  // The old primary has to be read before the assignment below overwrites it.
  const std::optional<std::string> old = read_primary_model(document);
  std::vector<std::string> fallbacks = read_fallback_models(document);
  bj::object* model = object_at(document, {"agents", "defaults", "model"});
  if (model == nullptr) return fail("配置 agents.defaults.model 不是对象");
  (*model)["primary"] = model_id;
  // The new primary may have been a fallback until now, and a model must not hold both places.
  std::erase(fallbacks, model_id);
  // An old primary that is no longer registered or fit for chat is not demoted but dropped.
  // Choosing the current primary again adds no fallback.
  if (old && *old != model_id && check_chat_model_ref(document, *old)) {
    // Erasing before inserting moves an old primary that was already in the list to the front
    // instead of listing it twice.
    std::erase(fallbacks, *old);
    fallbacks.insert(fallbacks.begin(), *old);
  }
  write_fallback_models(document, fallbacks);
  NUVRA_TRY(finish_and_save(document));
  notify_ai_provider_change("model-primary");
  storage::append_manager_audit_line("config.model.primary", "model=" + model_id);
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[设置主模型] ✓ 主模型已设置为: {}", model_id);
  return "主模型已设置为 " + model_id;
}

// Replaces the whole routing instead of merging: an absent or blank primary clears the stored one,
// and an empty list clears the fallbacks.
Result<std::string> save_model_routing(const std::optional<std::string>& primary_model,
                                       const std::vector<std::string>& fallback_models) {
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[模型路由] 保存主模型与备用顺序: primary={}, fallbacks={}",
                 primary_model.value_or("null"), fallback_models.size());
  NUVRA_TRY_LET(bj::value document, load_app_config(true));
  ensure_model_config_sections(document);
  std::vector<std::string> fallbacks;
  for (const std::string& ref : fallback_models) {
    // Blank items are dropped silently, while a non-blank item that fails the check below refuses
    // the whole request.
    if (!is_blank(ref)) fallbacks.emplace_back(trim(ref));
  }
  // Fallbacks first: a request with a bad fallback and a bad primary reports the fallback.
  for (const std::string& ref : fallbacks) {
    if (Status checked = check_chat_model_ref(document, ref); !checked) {
      return fail("备用模型不可用：{}", checked.error());
    }
  }
  if (primary_model && !is_blank(*primary_model)) {
    // Validation and storage use the same trimmed text, so the stored reference equals the
    // registered key.
    const std::string primary(trim(*primary_model));
    NUVRA_TRY(require_chat_model_ref(document, primary, "主模型"));
    bj::object* model = object_at(document, {"agents", "defaults", "model"});
    if (model == nullptr) return fail("配置 agents.defaults.model 不是对象");
    (*model)["primary"] = primary;
  } else {
    remove_primary_model(document);
  }
  write_fallback_models(document, fallbacks);
  NUVRA_TRY(finish_and_save(document));
  notify_ai_provider_change("model-routing");
  // Read back after the repair, so the answer and the audit line report what was stored: a request
  // with one fallback given twice counts 1.
  const std::string stored_primary = read_primary_model(document).value_or("未设置");
  const std::size_t count = read_fallback_models(document).size();
  storage::append_manager_audit_line(
      "config.model.routing", "primary=" + stored_primary + ", fallbacks=" + std::to_string(count));
  return "主模型与备用顺序已保存（" + std::to_string(count) + " 个备用）";
}

// Registers the id without the chat check, so media and embedding models can be listed too; the
// routing checks keep those out of the primary and fallbacks.
Result<std::string> add_available_model(const std::string& model_id) {
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[添加模型] 添加模型到可用列表: {}", model_id);
  NUVRA_TRY_LET(bj::value document, load_app_config(true));
  ensure_model_config_sections(document);
  bj::object* models = object_at(document, {"agents", "defaults", "models"});
  if (models == nullptr) return fail("配置 agents.defaults.models 不是对象");
  // Adding a registered model again resets its settings: an entry {"x":1} becomes {}.
  models->insert_or_assign(model_id, bj::object());
  NUVRA_TRY(finish_and_save(document));
  notify_ai_provider_change("model-add");
  storage::append_manager_audit_line("config.model.add", "model=" + model_id);
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[添加模型] ✓ 模型 {} 已添加", model_id);
  return "模型 " + model_id + " 已添加";
}

// An id that is not registered changes nothing in the list, yet the document is still saved and
// the call succeeds.
Result<std::string> remove_available_model(const std::string& model_id) {
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[移除模型] 从可用列表移除模型: {}", model_id);
  NUVRA_TRY_LET(bj::value document, load_app_config(true));
  if (bj::object* models = object_at(document, {"agents", "defaults", "models"})) {
    models->erase(model_id);
  }
  // The save also clears the removed model from the primary and the fallbacks, since normalization
  // keeps only registered ones. No fallback moves up, so removing the primary leaves none set.
  NUVRA_TRY(finish_and_save(document));
  notify_ai_provider_change("model-remove");
  storage::append_manager_audit_line("config.model.remove", "model=" + model_id);
  NUVRA_LOG_INFO(kAiConfigLogTarget, "[移除模型] ✓ 模型 {} 已移除", model_id);
  return "模型 " + model_id + " 已移除";
}

// Registration stops at the first failure and returns it. The json_arg descriptors stand in the
// same order as the parameters of the handler, so the two lists must be changed together.
Status register_config_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  // The handlers added through `bare` answer a missing argument with the sentence alone.
  invoke::CommandTable bare = table.bare_lookup_failures();
  NUVRA_TRY(invoke::add_blocking_command(table, "get_ai_config", "get_ai_config",
                                         [] { return get_ai_config(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "get_ai_provider_projection_v2",
                                         "get_ai_provider_projection_v2",
                                         [] { return get_ai_provider_projection_v2(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "set_primary_model", "set_primary_model",
      [](std::string model_id) { return set_primary_model(model_id); },
      json_arg<std::string>("modelId")));
  // An optional argument type lets "primaryModel" be null, which save_model_routing takes as a
  // request to clear the primary.
  NUVRA_TRY(invoke::add_blocking_command(
      table, "save_model_routing", "save_model_routing",
      [](std::optional<std::string> primary, std::vector<std::string> fallbacks) {
        return save_model_routing(primary, fallbacks);
      },
      json_arg<std::optional<std::string>>("primaryModel"),
      json_arg<std::vector<std::string>>("fallbackModels")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "add_available_model", "add_available_model",
      [](std::string model_id) { return add_available_model(model_id); },
      json_arg<std::string>("modelId")));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "remove_available_model", "remove_available_model",
      [](std::string model_id) { return remove_available_model(model_id); },
      json_arg<std::string>("modelId")));
  NUVRA_TRY(invoke::add_blocking_command(
      bare, "save_provider", "save_provider",
      [](std::string provider_name, std::string base_url, std::optional<std::string> api_key,
         std::string api_type, std::vector<ModelConfig> models, std::optional<bool> clear_api_key,
         std::optional<boost::json::value> extra_config) {
        // The input is built by position, so the values must follow the field order of
        // SaveProviderInput. An absent clearApiKey counts as false.
        return save_provider(SaveProviderInput{
            std::move(provider_name), std::move(base_url), std::move(api_key), std::move(api_type),
            std::move(models), clear_api_key.value_or(false), std::move(extra_config)});
      },
      json_arg<std::string>("providerName"), json_arg<std::string>("baseUrl"),
      json_arg<std::optional<std::string>>("apiKey"), json_arg<std::string>("apiType"),
      json_arg<std::vector<ModelConfig>>("models"), json_arg<std::optional<bool>>("clearApiKey"),
      json_arg<std::optional<boost::json::value>>("extraConfig")));
  // These three calls add the commands of neighbouring modules to the same table, so they become
  // part of this family.
  NUVRA_TRY(register_provider_model_discovery_command(table));
  NUVRA_TRY(register_channel_config_commands(table));
  NUVRA_TRY(register_media_catalog_commands(table));
  NUVRA_TRY(invoke::add_blocking_command(bare, "test_ai_connection", "test_ai_connection",
                                         [] { return run_ai_connection_test(); }));
  NUVRA_TRY(invoke::add_blocking_command(table, "install_mock_seedance_provider",
                                         "install_mock_seedance_provider",
                                         [] { return install_mock_seedance_provider(); }));
  NUVRA_TRY(invoke::add_blocking_command(
      table, "delete_provider", "delete_provider",
      [](std::string provider_name) { return delete_provider(provider_name); },
      json_arg<std::string>("providerName")));
  return ok();
}

// Hands over the function itself; the commands are registered when the family's owner calls it
// with a table.
invoke::CommandFamily config_command_family() {
  return invoke::CommandFamily{.name = "config", .register_commands = register_config_commands};
}

}  // namespace nuvra::commands::config
