// The connection test and the executor's environment.
#include "commands/connectors/connection_probe.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "commands/config/app_config.h"
#include "commands/config/provider_policy.h"
#include "commands/connectors/connection_commands.h"
#include "commands/connectors/live_search_result.h"
#include "commands/connectors/projection_reads.h"
#include "domain/chat_store/controlled_model_input.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/catalog/adapter_registry.h"
#include "domain/connectors/catalog/connection_projection.h"
#include "domain/connectors/database/database_actions.h"
#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_configuration.h"
#include "domain/connectors/service/action_runner.h"
#include "domain/connectors/service/branches/branches.h"
#include "domain/connectors/service/builtin_routes.h"
#include "domain/connectors/store/connection_store.h"
#include "domain/connectors/store/projection_sync.h"
#include "domain/nuvra_search/provider_route.h"
#include "runtime/nuvra_runtime/model_route_candidates.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "runtime/nuvra_runtime/model_route_health.h"
#include "storage/app_database.h"
#include "storage/read_only_guard.h"
#include "storage_plane/roots.h"
#include "utils/ids.h"
#include "utils/json_writer.h"
#include "utils/record.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::connectors {
namespace {

namespace bj = boost::json;
namespace auth = domain::connectors::auth;
namespace catalog = domain::connectors::catalog;
namespace records = domain::connectors::records;
namespace store = domain::connectors::store;
namespace rt = runtime::nuvra_runtime;
namespace svc = domain::connectors::service;
using svc::ExecuteConnectionCapabilityInput;

records::ConnectionTestResult projection_connection_test_result(
    const records::ConnectionInstance& instance) {
  const bool ready = instance.status == "configured";
  bj::array capabilities;
  for (const std::string& c : instance.capability_ids) capabilities.emplace_back(c);
  records::ConnectionTestResult result;
  result.success = ready;
  result.message = instance.display_name +
                   (ready ? " is connected and ready to use." : " is not connected yet.");
  result.checked_at = now_rfc3339();
  result.detail_json = bj::object{{"connectorId", instance.connector_id},
                                  {"kind", instance.kind},
                                  {"resourceCount", instance.resource_count},
                                  {"capabilityIds", std::move(capabilities)},
                                  {"projectionOnly", true}};
  return result;
}

// A passing provider test clears the failure state and cool-down of its model routes.
void mark_provider_routes_healthy(const records::ConnectionInstance& instance) {
  auto config = load_connection_projection_config();
  if (!config || !instance.metadata_json.is_object()) return;
  const bj::value* provider_id = instance.metadata_json.get_object().if_contains("providerId");
  if (provider_id == nullptr || !provider_id->is_string()) return;
  const std::string provider(provider_id->get_string());
  boost::system::error_code ec;
  const bj::value* entry = config->find_pointer("/models/providers/" + provider, ec);
  const bj::value* models =
      entry != nullptr && entry->is_object() ? entry->get_object().if_contains("models") : nullptr;
  const bj::value* key =
      entry != nullptr && entry->is_object() ? entry->get_object().if_contains("apiKey") : nullptr;
  if (models == nullptr || !models->is_array() || key == nullptr || !key->is_string()) return;
  for (const bj::value& model : models->get_array()) {
    const bj::value* id = model.is_object() ? model.get_object().if_contains("id") : nullptr;
    if (id == nullptr || !id->is_string()) continue;
    auto candidate = rt::resolve_model_route_candidate(
        *config, provider + "/" + std::string(trim(id->get_string())), nullptr);
    if (!candidate || candidate->connection_id != instance.id) continue;
    const std::string fingerprint =
        rt::model_route_fingerprint(*candidate, trim(key->get_string()));
    (void)rt::record_route_health_success(instance.id, candidate->resource_id,
                                          instance.connector_id, fingerprint);
  }
}

constexpr std::string_view kProbeQuery = "Nuvra Work Pack connection readiness";

// One fixed, read-only web.search through the runner from its context on, with the validator
// in place of route resolution; a fresh key every time, so no test replays another.
records::ConnectionTestResult live_web_search_check(
    const records::ConnectionInstance& instance,
    const domain::nuvra_search::WebSearchProviderEntry& provider) {
  const std::string checked_at = now_rfc3339();
  ExecuteConnectionCapabilityInput request;
  request.capability_id = "web.search";
  request.scope_kind = "connection_check";
  request.scope_id = instance.id;
  request.target_instance_id = instance.id;
  request.input_json = bj::object{{"disableProviderFallback", true},
                                  {"idempotencyKey", new_uuid_v4()},
                                  {"limit", 1},
                                  {"providerId", instance.connector_id},
                                  {"query", kProbeQuery}};
  svc::ConnectionActionServices services = connection_action_services();
  services.env = connection_action_env();
  services.resolve_route =
      [&instance](
          const ExecuteConnectionCapabilityInput& r) -> Result<records::ResolvedConnectionRoute> {
    return validate_connection_probe_request(instance, r, r.input_json.value_or(bj::value()));
  };
  services.env.resolve_route = services.resolve_route;
  Result<svc::ConnectorActionResult> ran =
      svc::run_prepared_connection_action(services, std::move(request));
  if (!ran)
    return live_web_search_failure_result(instance, provider.id, checked_at, ran.error().text());
  const svc::ConnectorActionResult& outcome = *ran;
  if (outcome.status != "completed" && outcome.status != "ready") {
    return live_web_search_failure_result(instance, provider.id, checked_at, outcome.message);
  }
  const bj::object* output = outcome.output_json.if_object();
  const bj::value* hits = output != nullptr ? output->if_contains("hitCount") : nullptr;
  const bool counted = hits != nullptr && ((hits->is_int64() && hits->get_int64() > 0) ||
                                           (hits->is_uint64() && hits->get_uint64() > 0));
  if (!counted) {
    return live_web_search_failure_result(instance, provider.id, checked_at,
                                          kLiveSearchEmptyResponse);
  }
  const bj::object* detail = outcome.detail_json.if_object();
  const bj::value* adapter = detail != nullptr ? detail->if_contains("adapterId") : nullptr;
  records::ConnectionTestResult result;
  result.success = true;
  result.message =
      provider.label + " 已完成实际 web.search 检查，返回 " + bj::serialize(*hits) + " 条结果。";
  result.checked_at = checked_at;
  result.detail_json = bj::object{{"adapterId", adapter != nullptr ? *adapter : bj::value(nullptr)},
                                  {"capabilities", bj::array{"web.search"}},
                                  {"connectorId", instance.connector_id},
                                  {"executionBoundary", "connection_action_runner"},
                                  {"hitCount", *hits},
                                  {"instanceId", instance.id},
                                  {"mode", "live"},
                                  {"providerId", provider.id},
                                  {"testKind", "live_web_search"}};
  return result;
}

}  // namespace

Result<records::ResolvedConnectionRoute> validate_connection_probe_request(
    const records::ConnectionInstance& instance, const ExecuteConnectionCapabilityInput& request,
    const bj::value& input_json) {
  const bj::object* input = input_json.if_object();
  const auto member = [&](std::string_view key) -> const bj::value* {
    return input != nullptr ? input->if_contains(key) : nullptr;
  };
  const bj::value* query = member("query");
  const bj::value* limit = member("limit");
  const bj::value* no_fallback = member("disableProviderFallback");
  const bool fixed = request.capability_id == "web.search" &&
                     request.target_instance_id == instance.id && query != nullptr &&
                     query->is_string() && query->get_string() == kProbeQuery && limit != nullptr &&
                     ((limit->is_int64() && limit->get_int64() == 1) ||
                      (limit->is_uint64() && limit->get_uint64() == 1)) &&
                     no_fallback != nullptr && no_fallback->is_bool() && no_fallback->get_bool();
  if (!fixed) return fail("connection_probe_invalid: expected a fixed read-only connection check");
  // The explicit route of the tested connection, planned as the search planner plans one.
  records::ResolvedConnectionRoute route = svc::build_implicit_search_route(
      request, std::nullopt,
      svc::ImplicitSearchProvider{instance.connector_id, instance.id, instance.display_name,
                                  instance.auth_kind, instance.config_summary},
      /*planner_fallback=*/false);
  route.instance = instance;
  route.detail_json =
      bj::object{{"authority", "explicit_connection_check"}, {"diagnosticOnly", true}};
  return route;
}

domain::connectors::service::ConnectionActionEnv connection_action_env() {
  domain::connectors::service::ConnectionActionEnv env;
  env.app_db = storage_plane::app_db_path();
  env.chat_analysis_folder = [](std::string_view thread_id,
                                std::string_view run_id) -> Result<std::filesystem::path> {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    NUVRA_TRY_LET(std::filesystem::path session,
                  domain::chat_store::resolve_controlled_session_folder(c, thread_id, run_id));
    return session / "analysis" / std::string(run_id);
  };
  env.load_config = [](bool managed_view) -> std::expected<bj::value, std::string> {
    auto loaded =
        managed_view ? config::load_app_config(true) : load_connection_projection_config();
    if (!loaded) return std::unexpected(loaded.error().text());
    return std::move(*loaded);
  };
  return env;
}

Result<records::ConnectionInstance> store_connection_test_result(
    std::string_view instance_id, const records::ConnectionTestResult& result) {
  NUVRA_TRY_LET(storage::Connection connection, storage::open_app_database());
  // Through a free value, as every connection column is: its keys in byte order.
  const std::string text = records::connection_column_text(result);
  auto statement = connection.prepare(
      "UPDATE app_connection_instances SET last_tested_at = ?2, last_test_result_json = ?3, "
      "updated_at = ?2 WHERE id = ?1");
  if (!statement) return fail("写入连接测试结果失败: {}", statement.error());
  for (Status bound : {statement->bind_text(1, instance_id),
                       statement->bind_text(2, result.checked_at), statement->bind_text(3, text)}) {
    if (!bound) return fail("写入连接测试结果失败: {}", bound.error());
  }
  if (Status ran = statement->run(); !ran) return fail("写入连接测试结果失败: {}", ran.error());
  NUVRA_TRY_LET(std::optional<records::ConnectionInstance> instance,
                store::get_app_connection_instance(connection, instance_id));
  if (!instance) return fail("连接实例不存在: {}", instance_id);
  return std::move(*instance);
}

Result<records::ConnectionInstance> test_connection_instance(std::string instance_id) {
  const std::string id(trim(instance_id));
  NUVRA_TRY_LET(bj::value config, load_connection_projection_config());
  std::string mcp_text;
  NUVRA_TRY_LET(bj::value mcp, load_mcp_servers_config(&mcp_text));
  NUVRA_TRY_LET(auth::ConnectionAuthRegistry registry,
                auth::load_connection_auth_registry(auth::resolve_connection_auth_registry_path()));
  const auto adapters = catalog::built_in_connector_adapters();
  const auto context_of = [&](const bj::value& configuration) {
    catalog::ProjectionContext context{configuration,
                                       mcp,
                                       registry,
                                       &config::classify_provider_endpoint_url,
                                       &google_oauth_client_configured,
                                       &gateway_env_value,
                                       &feishu_runtime_plugin_version,
                                       &domain::connectors::service::branches::test_smtp_connection,
                                       &domain::connectors::database::run_database_connection_test,
                                       {},
                                       &bundled_feishu_plugin_manifest_path};
    context.mcp_servers_text = mcp_text;
    return context;
  };
  const catalog::ProjectionContext context = context_of(config);
  const catalog::SharedConnectionProjection projection =
      catalog::build_shared_connection_projection(adapters, context);
  NUVRA_TRY(store::sync_shared_connection_projection(projection.instances, projection.resources));
  NUVRA_TRY_LET(std::optional<records::ConnectionInstance> instance,
                store::get_app_connection_instance(id));
  if (!instance) return fail("连接实例不存在: {}", id);

  // A web search provider's connection is checked by a live search; every other is diagnosed.
  if (auto provider = domain::nuvra_search::find_web_search_provider(instance->connector_id)) {
    return store_connection_test_result(id, live_web_search_check(*instance, *provider));
  }
  // The adapters judge the configuration with the instance's stored credentials in it: a key
  // kept in the vault is part of what makes the connection ready. A vault that cannot be read
  // ends the test unrecorded, so a locked vault never reads as a missing key.
  NUVRA_TRY_LET(const bj::value resolved,
                svc::apply_connection_api_key(
                    config, instance->id, instance->connector_id, {},
                    catalog::adapter_resolves_own_token(adapters, instance->connector_id)
                        ? svc::StoredKeyUse::kBaseUrlOnly
                        : svc::StoredKeyUse::kKeyAndBaseUrl));
  const catalog::ProjectionContext diagnosis = context_of(resolved);
  std::optional<records::ConnectionTestResult> result;
  try {
    for (const auto& adapter : adapters) {
      result = adapter->check_configuration(diagnosis, *instance);
      if (result) break;
    }
  } catch (const std::exception& e) {
    return fail("connection_diagnose_worker_failed: {}", e.what());
  }
  if (!result) result = projection_connection_test_result(*instance);
  return store_connection_test_result(id, *result);
}

Result<records::ConnectionInstance> connection_test_instance_command(std::string instance_id) {
  NUVRA_TRY(storage::guard_read_only_write("connection.instance.test"));
  NUVRA_TRY_LET(records::ConnectionInstance instance,
                test_connection_instance(std::move(instance_id)));
  if (instance.kind == "ai-provider" && instance.last_test_result &&
      instance.last_test_result->success) {
    mark_provider_routes_healthy(instance);
  }
  return instance;
}

}  // namespace nuvra::commands::connectors
