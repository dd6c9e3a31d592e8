// Mock Seedance provider installation.
#include "commands/config/mock_seedance.h"

#include "commands/config/ai_provider_change.h"
#include "commands/config/app_config.h"
#include "commands/config/config_json.h"
#include "commands/config/model_routing.h"
#include "commands/config/provider_policy.h"
#include "storage/manager_audit_log.h"

namespace nuvra::commands::config {

// Builds the provider entry of a fake video model and installs it in the stored configuration. The
// install function edits one loaded document: it fills in missing sections, inserts the provider
// and its registration, repairs the routing and saves. The change notice and the audit line come
// after the save, so a failed save announces nothing.
bj::object mock_seedance_provider_entry() {
  ModelConfig model;
  model.id = "seedance-fake-2.0";
  model.name = "Seedance Fake 2.0";
  model.api = "nuvra-mock-seedance";
  model.input = {"text", "image"};
  model.context_window = 128000;
  model.max_tokens = 8192;
  bj::object entry;
  entry["baseUrl"] = "mock://seedance";
  entry["api"] = "nuvra-mock-seedance";
  entry["models"] = bj::array{stored_model_entry(model, "nuvra-mock-seedance")};
  return entry;
}

Result<std::string> install_mock_seedance_provider() {
  if (!mock_providers_enabled()) {
    return fail("mock Seedance provider 仅在开发模式或 NUVRA_ENABLE_DEV_MOCK_PROVIDERS=1 时可安装");
  }
  NUVRA_TRY_LET(bj::value document, load_app_config(true));
  ensure_model_config_sections(document);
  // Filling in missing sections leaves a value of another type in place, so both lookups can still
  // fail here.
  bj::object* providers = object_at(document, {"models", "providers"});
  if (providers == nullptr) return fail("配置 models.providers 不是对象");
  bj::object* registered = object_at(document, {"agents", "defaults", "models"});
  if (registered == nullptr) return fail("配置 agents.defaults.models 不是对象");
  // Overwriting by key makes a repeated install replace the entry instead of failing or
  // duplicating it.
  providers->insert_or_assign("mock-seedance", mock_seedance_provider_entry());
  // Registration lists the model as available, but its mock names keep it out of the chat primary
  // and fallbacks.
  registered->insert_or_assign("mock-seedance/seedance-fake-2.0", bj::object());
  (void)normalize_model_routing(document);
  touch_config_meta(document);
  NUVRA_TRY(save_app_config(document));
  notify_ai_provider_change("provider-install-mock");
  storage::append_manager_audit_line("config.provider.install_mock_seedance",
                                     "provider=mock-seedance, model=seedance-fake-2.0");
  return std::string(
      "Mock Seedance provider 已安装，可在 Video Studio 选择 seedance-fake-2.0 验收异步链路");
}

}  // namespace nuvra::commands::config
