// Handlers of the connection commands.
#include "commands/connectors/connection_commands.h"

#include <exception>

#include <fmt/core.h>

#include "audio_runtime/sidecar.h"
#include "commands/config/media_model_defaults.h"
#include "commands/connectors/api_key_connect.h"
#include "commands/connectors/composio_pilot_connect.h"
#include "commands/connectors/chat_reconciliation.h"
#include "commands/connectors/connection_disconnect.h"
#include "commands/connectors/connection_probe.h"
#include "commands/connectors/connection_refresh.h"
#include "commands/connectors/connection_sync.h"
#include "commands/connectors/connector_definitions.h"
#include "commands/connectors/oauth_start.h"
#include "commands/connectors/personal_assistant_grant.h"
#include "commands/connectors/projection_reads.h"
#include "commands/connectors/resource_picker.h"
#include "commands/connectors/route_entry.h"
#include "domain/chat_store/store_openers.h"
#include "domain/connectors/auth/auth_projection.h"
#include "domain/connectors/auth/auth_registry.h"
#include "domain/connectors/catalog/adapter_registry.h"
#include "domain/connectors/catalog/connector_adapter.h"
#include "domain/connectors/database/database_actions.h"
#include "domain/connectors/database/database_scope.h"
#include "domain/connectors/service/action_configuration.h"
#include "domain/connectors/service/action_results.h"
#include "domain/connectors/service/action_runner.h"
#include "domain/connectors/service/audio_defaults.h"
#include "domain/connectors/service/branches/feishu_support.h"
#include "domain/connectors/service/branches/google_support.h"
#include "domain/connectors/service/branches/notion_support.h"
#include "domain/connectors/service/builtin_routes.h"
#include "domain/connectors/service/foreign_host.h"
#include "domain/connectors/service/foreign_host_gate.h"
#include "domain/connectors/service/local_echo.h"
#include "domain/connectors/store/connection_store.h"
#include "domain/connectors/store/route_resolution.h"
#include "domain/design_boards/board_context_snapshots.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"
#include "storage_plane/roots.h"
#include "utils/ordered_json.h"
#include "utils/text.h"

namespace nuvra::commands::connectors {
namespace {

namespace auth = domain::connectors::auth;
namespace catalog = domain::connectors::catalog;
namespace records = domain::connectors::records;
namespace store = domain::connectors::store;
namespace service = domain::connectors::service;

// The managed runtime state as a shared pointer: callback tasks keep a weak reference to it.
struct RuntimeStateArg {
  using type = std::shared_ptr<ConnectionOAuthRuntimeState>;
  // Names this argument in the error given when the state is missing.
  std::string_view key = "runtime";
  // Gives the handler shared ownership of the state. An app that has none registered refuses the
  // call here, so handlers need not check for a null pointer.
  Result<type> read(const invoke::Invocation& invocation) const {
    auto state = invocation.app.state<ConnectionOAuthRuntimeState>();
    if (!state) return fail(invoke::missing_state(key, invocation.command));
    return state;
  }
  // Lends the value that `read` returned, which is why the handlers below take the shared pointer
  // by non-const reference.
  static type& pass(type& value) { return value; }
};

// A worker that throws answers the projection's own failure text.
template <class F>
auto projection_worker(F body) {
  using R = decltype(body());
  // `R` is the body's own Result type, so a caught exception comes back as an ordinary failure of
  // that type. Failures the body returns pass through unchanged; the text is added to thrown ones
  // alone. The second catch is for thrown values that do not derive from std::exception.
  try {
    return body();
  } catch (const std::exception& e) {
    return R(fail("Connection projection worker failed: {}", e.what()));
  } catch (...) {
    return R(fail("Connection projection worker failed: unknown failure"));
  }
}

// A missing query becomes a default-built one, so callers may leave the argument out.
Result<std::vector<records::ConnectionInstance>> list_instances(
    std::optional<store::ConnectionInstanceListQuery> query) {
  return projection_worker([&]() -> Result<std::vector<records::ConnectionInstance>> {
    // Must come before the query, which reads what the refresh brings up to date. If the refresh
    // fails, its error is returned instead of possibly stale rows.
    NUVRA_TRY(refresh_connection_projection_if_stale());
    return store::query_connection_instances(query.value_or(store::ConnectionInstanceListQuery{}));
  });
}

// An id with no instance gives an empty optional and not a failure; discover_resources makes its
// own error out of the same result. The id is trimmed, so " app:notion " finds `app:notion`.
Result<std::optional<records::ConnectionInstance>> get_instance(std::string instance_id) {
  return projection_worker([&]() -> Result<std::optional<records::ConnectionInstance>> {
    NUVRA_TRY(refresh_connection_projection_if_stale());
    return store::get_app_connection_instance(trim(instance_id));
  });
}

// Built from the auth registry, with no projection refresh first, and outside projection_worker,
// so the worker's failure text does not apply here.
Result<auth::ConnectionAuthOverview> auth_overview() {
  return auth::build_connection_auth_overview(auth::resolve_connection_auth_registry_path());
}

// Reads the stored grants directly: unlike list_instances, it does not refresh the projection
// first. A missing query again means the default one.
Result<std::vector<records::ConnectionGrant>> list_grants(
    std::optional<store::ConnectionGrantListQuery> query) {
  return store::list_connection_grants(query.value_or(store::ConnectionGrantListQuery{}));
}

Result<records::ResourceHandle> upsert_resource(store::UpsertConnectionResourceInput input) {
  // The guard comes first, so in read-only mode the command stops before the capability view is
  // loaded or the store is touched.
  NUVRA_TRY(storage::guard_read_only_write("connection.resource.upsert"));
  NUVRA_TRY(load_connection_capability_view());
  return store::upsert_connection_resource(input);
}

Result<std::vector<records::ResourceHandle>> list_resources(
    std::optional<store::ConnectionResourceListQuery> query) {
  return store::list_connection_resources(query.value_or(store::ConnectionResourceListQuery{}));
}

Result<records::ResolvedConnectionRoute> resolve_route(store::ResolveConnectionRouteInput input) {
  return execute_connection_action_request(std::move(input));
}

// The first adapter serving the instance lists its resources; when asked to ("persist"), each one
// found is stored as a manual resource.
Result<OrderedJson> discover_resources(DiscoverConnectionResourcesInput input) {
  // The guard applies just when results will be stored, so a plain listing still works in
  // read-only mode.
  if (input.persist.value_or(false)) {
    NUVRA_TRY(storage::guard_read_only_write("connection.resource.discover"));
  }
  // Copied out of the input after trimming, so the emptiness check, the lookup and the error text
  // all use the same id. An id of spaces alone is refused before anything is loaded.
  const std::string instance_id(trim(input.instance_id));
  if (instance_id.empty()) return fail("连接实例不能为空");
  NUVRA_TRY(load_connection_capability_view());
  NUVRA_TRY_LET(std::optional<records::ConnectionInstance> instance,
                store::get_app_connection_instance(instance_id));
  if (!instance) return fail("连接实例不存在: {}", instance_id);

  NUVRA_TRY_LET(boost::json::value projection_config, load_connection_projection_config());
  // Filled by the call below with the config's text, beside the parsed value it returns; the
  // adapter context is given both.
  std::string mcp_text;
  NUVRA_TRY_LET(boost::json::value mcp, load_mcp_servers_config(&mcp_text));
  // A registry that cannot be loaded counts as an empty one, so discovery goes on without stored
  // auth records instead of failing.
  const auth::ConnectionAuthRegistry registry =
      auth::load_current_connection_auth_registry().value_or(auth::ConnectionAuthRegistry{});
  // The adapters list with the connection's own stored key, unless the serving adapter finds
  // its token itself.
  const auto adapters = catalog::built_in_connector_adapters();
  // The adapters and the Feishu callback must be given this `config`, not `projection_config`: it
  // is the one with the stored base URL, and where wanted the key, applied. An adapter that
  // resolves its own token gets kBaseUrlOnly.
  NUVRA_TRY_LET(const boost::json::value config,
                service::apply_connection_api_key(
                    projection_config, instance->id, instance->connector_id, {},
                    catalog::adapter_resolves_own_token(adapters, instance->connector_id)
                        ? service::StoredKeyUse::kBaseUrlOnly
                        : service::StoredKeyUse::kKeyAndBaseUrl));
  const service::ConnectionActionEnv env = connection_action_env();
  catalog::ProjectionContext context{config, mcp, registry, {}, &google_oauth_client_configured};
  context.mcp_servers_text = mcp_text;
  // This callback borrows `env` and the Feishu one borrows `config`, both by reference, so those
  // locals must stay alive until discover_with_adapters has returned.
  context.discover_drive_files = [&env](const catalog::ResourceDiscoveryRequest& request) {
    return service::branches::discover_drive_files(env, request);
  };
  context.discover_feishu_open_api = [&config](std::string_view instance_id,
                                               const catalog::ResourceDiscoveryRequest& request,
                                               const std::vector<std::string>& domains) {
    return service::branches::discover_feishu_resources(config, instance_id, request, domains);
  };
  context.search_notion_pages = &service::branches::search_notion_pages_for_discovery;
  context.gateway_env_value = &gateway_env_value;
  catalog::ResourceDiscoveryRequest request;
  // Following pages is tied to storing: with persist the request asks for further pages too, while
  // a plain listing leaves paging to the caller through `page_token` and `page_size`.
  request.follow_pages = input.persist.value_or(false);
  // Keeps "no domains given" apart from "an empty list given", since both become an empty vector
  // on the next line.
  request.domains_present = input.domains.has_value();
  request.domains = input.domains.value_or(std::vector<std::string>{});
  request.page_token = input.page_token;
  request.page_size = input.page_size;
  request.parent_ref = input.parent_ref;
  request.query = input.query;
  auto found = catalog::discover_with_adapters(adapters, context, request, *instance);
  // An empty optional means that no adapter took the instance. An adapter that took it and failed
  // is a different case: its own error is returned by the next statement.
  if (!found) return fail("连接不支持资源发现: {}", instance->connector_id);
  NUVRA_TRY_LET(catalog::ResourceDiscoveryResult result, std::move(*found));

  std::vector<records::ResourceHandle> resources;
  if (input.persist.value_or(false)) {
    // The answer is built from the handles the store returns, not from what the adapter found, so
    // the caller sees the rows as stored. The loop ends at the first upsert that fails; rows
    // before it have been written by then.
    for (const records::ResourceHandle& r : result.resources) {
      // Filled by position, so the order here must follow the fields of
      // UpsertConnectionResourceInput. Several are strings, and swapping two of those would still
      // compile.
      store::UpsertConnectionResourceInput row{r.id,           r.instance_id,  r.kind,
                                               r.display_name, r.status,       r.capability_ids,
                                               r.source_ref,   r.metadata_json};
      NUVRA_TRY_LET(records::ResourceHandle stored, store::upsert_connection_resource(row));
      resources.push_back(std::move(stored));
    }
  } else {
    resources = std::move(result.resources);
  }
  // Null when the adapter's detail is not a JSON object; `member` then finds nothing and the
  // defaults below apply.
  const boost::json::object* outcome = result.detail_json.if_object();
  // Returns a copy, with null for both a missing key and an explicit null, so one check covers the
  // two. A detail of {"status":"partial"} gives status "partial", message "" and details {}; no
  // detail at all gives "success", "" and {}.
  const auto member = [&](std::string_view key) -> boost::json::value {
    const boost::json::value* v = outcome ? outcome->if_contains(key) : nullptr;
    return v ? *v : boost::json::value(nullptr);
  };
  boost::json::value status = member("status");
  if (status.is_null()) status = "success";
  boost::json::value message = member("message");
  if (message.is_null()) message = "";
  boost::json::value details = member("details");
  if (details.is_null()) details = boost::json::object();
  // Counts the handles in this answer, so it matches the length of `resources`. It is no total for
  // the provider: a plain listing may be one page of several.
  const std::size_t count = resources.size();
  return OrderedJson(boost::json::object{{"schemaVersion", 1},
                                                {"instanceId", instance->id},
                                                {"connectorId", instance->connector_id},
                                                {"status", std::move(status)},
                                                {"message", std::move(message)},
                                                {"discoveredCount", count},
                                                {"resources", to_ordered_json(resources)},
                                                {"detailJson", to_ordered_json(details)}});
}

// The services are built anew for each call, so paths and environment are those of the moment. A
// runner error is returned as it is; a result goes through the serializer.
Result<OrderedJson> execute_capability(ExecuteConnectionCapabilityInput input) {
  NUVRA_TRY_LET(
      service::ConnectorActionResult result,
      service::run_pinned_connection_action(connection_action_services(), std::move(input)));
  // The wire form: the operation and the evidence lifted out of a copy of the detail.
  return service::serialize_connector_action_result(result);
}

}  // namespace

// Opens the file-local handler to other code, so callers outside the command table get the same id
// checks, write guard and defaults as the command.
Result<OrderedJson> discover_connection_resources(DiscoverConnectionResourcesInput input) {
  return discover_resources(std::move(input));
}

// Gathers what the action runner calls out to. The lambdas capture nothing, so they stay valid
// however long the struct is kept or wherever it is copied.
service::ConnectionActionServices connection_action_services() {
  service::ConnectionActionServices s;
  s.store.app_db = storage_plane::app_db_path();
  s.env = connection_action_env();
  // The runner (unlike the probe) carries the host sessions and re-resolves foreign-host routes.
  s.env.foreign_host_sessions = &service::foreign_host_sessions();
  // A raw pointer: the struct uses the gate without keeping it alive.
  s.env.foreign_host_gate = service::process_foreign_host_gate().get();
  s.env.find_connector_catalog_entry = [](std::string_view connector_id) {
    return get_connector_definition(std::string(connector_id));
  };
  s.executor = service::default_connection_action_executor();
  s.resolve_route = [](const ExecuteConnectionCapabilityInput& input)
      -> Result<records::ResolvedConnectionRoute> {
    // The local echo reference plugin stands for itself, without a connection.
    if (service::is_local_echo_reference_target(input)) {
      // Returning here skips the projection refresh, so the echo target resolves even when a
      // refresh would fail.
      return service::local_echo_reference_route(input);
    }
    // Routes are resolved against the projection, so it is brought up to date first; a failed
    // refresh ends the call before the built-in fallbacks are tried.
    NUVRA_TRY(refresh_connection_projection_if_stale());
    // With no App Connections route, web search and the headless browser lane still serve.
    return service::resolve_route_with_builtin_fallbacks(
        input, input.input_json.value_or(boost::json::value()),
        [](const ExecuteConnectionCapabilityInput& request) {
          // Built from `request`, the lambda's own parameter, and not from the outer `input`, so
          // the lookup uses whatever request the fallback code passes in. The fields are filled by
          // position and must stay in the order of ResolveConnectionRouteInput.
          return store::resolve_connection_route(store::ResolveConnectionRouteInput{
              request.capability_id, request.role_id, request.project_id, request.scope_kind,
              request.scope_id, request.resource_refs, request.target_instance_id,
              request.target_connection_name});
        });
  };
  // Has to follow the assignment of `s.resolve_route`, since a copy taken earlier would be empty.
  // Code that is handed just `env` then resolves routes by the same rules as the runner, echo
  // target and fallbacks included.
  s.env.resolve_route = s.resolve_route;
  // The default models and the instance list go in as callables, so they are read when
  // apply_default_audio_model asks for them and not for every action. The instance query does not
  // refresh the projection.
  s.prepare_audio_input = [](ExecuteConnectionCapabilityInput input) {
    return service::apply_default_audio_model(
        std::move(input), [] { return config::read_default_media_models(); },
        [] { return store::query_connection_instances(store::ConnectionInstanceListQuery{}); });
  };
  s.prepare_audio_runtime = []() -> Status {
    return audio_runtime::prepare_audio_runtime(audio_runtime::local_audio_runtime());
  };
  s.load_capability_view = []() -> Status { return load_connection_capability_view(); };
  // Three outcomes: a failed load is an error, an unknown session gives an empty optional, and a
  // known one gives its thread's `project_id`. Callers can thus tell "no such thread" from "could
  // not read".
  s.session_project = [](std::string_view session_id) -> Result<std::optional<std::string>> {
    NUVRA_TRY_LET(auto thread, domain::chat_store::load_chat_thread_snapshot(session_id));
    if (!thread) return std::optional<std::string>();
    return thread->project_id;
  };
  // A board-bound audio action runs only the request its board context snapshot froze.
  s.verify_audio_context = [](std::string_view project_id,
                              const service::BoardContextSnapshotRef& ref,
                              const boost::json::value& submission) -> Status {
    // Copies the service layer's reference into the design-board type field by field, by position.
    // Both the order and the set of fields have to be kept in step with that type.
    return domain::design_boards::verify_audio_context_submission(
        project_id,
        {ref.schema_version, ref.board_id, ref.generation_node_id, ref.submission_id, ref.sha256},
        submission);
  };
  return s;
}

// Holds no read-only guard and no browser pairing check; those are in
// guarded_upsert_connection_grant, which the command uses. A direct caller has to see to them
// itself.
Result<records::ConnectionGrant> upsert_connection_grant(
    const store::UpsertConnectionGrantInput& input) {
  NUVRA_TRY(load_connection_capability_view());
  // Both values are trimmed but compared case-sensitively: " app:gmail " with "message.read" takes
  // the assistant path, "App:Gmail" does not. A grant without a capability id goes to the general
  // store.
  if (trim(input.instance_id) == "app:gmail" && input.capability_id &&
      trim(*input.capability_id) == "message.read") {
    return upsert_personal_assistant_gmail_grant(input);
  }
  return store::store_connection_grant(input);
}

// Both refusals come before upsert_connection_grant, so a refused grant neither loads the
// capability view nor writes.
Result<records::ConnectionGrant> guarded_upsert_connection_grant(
    const store::UpsertConnectionGrantInput& input) {
  NUVRA_TRY(storage::guard_read_only_write("connection.grant.upsert"));
  // The input is trimmed and lowercased but the constant is not, so the match relies on
  // kBrowserPairingScope being lower case.
  const bool pairing = ascii_lowercase(trim(input.scope_kind)) == store::kBrowserPairingScope;
  // A missing status counts as active, so leaving the field out does not slip past the pairing
  // rule. " Active " counts as well.
  const bool active = !input.status || ascii_lowercase(trim(*input.status)) == "active";
  // Needs both conditions: a pairing grant with some other status goes through, and so does an
  // active grant in another scope.
  if (pairing && active) return fail("浏览器保存权限要在浏览器设置里确认");
  return upsert_connection_grant(input);
}

// The first registration that fails ends the function with its error, so the commands after it are
// not added. Whether a command is added through `table` or `bare` decides its missing-argument
// text, so moving one between them changes what callers see.
Status register_connection_commands(invoke::CommandTable& table) {
  using invoke::add_blocking_command;
  using invoke::json_arg;
  // The handlers added through `bare` answer a missing argument with the sentence alone.
  invoke::CommandTable bare = table.bare_lookup_failures();
  // The argument is optional, so a call without `query` reaches list_instances as an empty
  // optional and lists with the default query.
  NUVRA_TRY(add_blocking_command(
      table, "connection_list_instances", "connection_list_instances", list_instances,
      json_arg<std::optional<store::ConnectionInstanceListQuery>>("query")));
  NUVRA_TRY(add_blocking_command(table, "connection_get_instance", "connection_get_instance",
                                 get_instance, json_arg<std::string>("instanceId")));
  NUVRA_TRY(add_blocking_command(table, "connection_auth_overview", "connection_auth_overview",
                                 auth_overview));
  NUVRA_TRY(
      add_blocking_command(table, "connection_list_grants", "connection_list_grants", list_grants,
                           json_arg<std::optional<store::ConnectionGrantListQuery>>("query")));
  // Goes to the guarded variant, so a grant sent through this command meets the read-only and
  // browser pairing checks.
  NUVRA_TRY(add_blocking_command(
      bare, "connection_upsert_grant", "connection_upsert_grant",
      [](store::UpsertConnectionGrantInput input) {
        return guarded_upsert_connection_grant(input);
      },
      json_arg<store::UpsertConnectionGrantInput>("input")));
  NUVRA_TRY(add_blocking_command(bare, "connection_upsert_resource", "connection_upsert_resource",
                                 upsert_resource,
                                 json_arg<store::UpsertConnectionResourceInput>("input")));
  NUVRA_TRY(add_blocking_command(
      bare, "connection_list_resources", "connection_list_resources", list_resources,
      json_arg<std::optional<store::ConnectionResourceListQuery>>("query")));
  NUVRA_TRY(add_blocking_command(bare, "connection_resolve_route", "connection_resolve_route",
                                 resolve_route,
                                 json_arg<store::ResolveConnectionRouteInput>("input")));
  NUVRA_TRY(add_blocking_command(bare, "connection_discover_resources",
                                 "connection_discover_resources", discover_resources,
                                 json_arg<DiscoverConnectionResourcesInput>("input")));
  NUVRA_TRY(add_blocking_command(
      bare, "connection_connect_api_key", "connection_connect_api_key",
      [](ConnectionApiKeyConnectInput input) { return connect_connection_api_key(input); },
      json_arg<ConnectionApiKeyConnectInput>("input")));
  NUVRA_TRY(add_blocking_command(
      bare, "connection_composio_notion_pilot_connect", "connection_composio_notion_pilot_connect",
      [](ComposioNotionPilotConnectInput input) { return connect_composio_notion_pilot(input); },
      json_arg<ComposioNotionPilotConnectInput>("input")));
  // The argument readers are listed in the order of the lambda's parameters: app, runtime state,
  // then the JSON input. Just the last comes from the caller's arguments.
  NUVRA_TRY(add_blocking_command(
      bare, "connection_start_oauth", "connection_start_oauth",
      [](invoke::AppHandle& app, std::shared_ptr<ConnectionOAuthRuntimeState>& runtime,
         ConnectionOAuthStartInput input) {
        return start_connection_oauth(app, runtime, std::move(input));
      },
      invoke::app_arg(), RuntimeStateArg{}, json_arg<ConnectionOAuthStartInput>("input")));
  NUVRA_TRY(add_blocking_command(
      bare, "connection_auth_refresh", "connection_auth_refresh",
      [](invoke::AppHandle& app, std::string instance_id) {
        return refresh_connection_auth(app, std::move(instance_id));
      },
      invoke::app_arg(), json_arg<std::string>("instanceId")));
  NUVRA_TRY(add_blocking_command(
      table, "connection_auth_disconnect", "connection_auth_disconnect",
      [](std::shared_ptr<ConnectionOAuthRuntimeState>& runtime, std::string instance_id) {
        return disconnect_connection_auth(runtime, instance_id);
      },
      RuntimeStateArg{}, json_arg<std::string>("instanceId")));
  NUVRA_TRY(add_blocking_command(
      table, "connection_test_instance", "connection_test_instance",
      [](std::string instance_id) {
        return connection_test_instance_command(std::move(instance_id));
      },
      json_arg<std::string>("instanceId")));
  NUVRA_TRY(add_blocking_command(
      table, "connection_database_tables", "connection_database_tables",
      [](std::string instance_id) {
        return domain::connectors::database::connection_database_tables(instance_id);
      },
      json_arg<std::string>("instanceId")));
  // The write guard is in the handler itself and runs before save_database_scope, so read-only
  // mode stops the change here.
  NUVRA_TRY(add_blocking_command(
      bare, "connection_database_save_scope", "database_save_scope",
      [](domain::connectors::database::DatabaseScopeInput input) -> Status {
        NUVRA_TRY(storage::guard_read_only_write("connection.database.scope"));
        return domain::connectors::database::save_database_scope(input);
      },
      json_arg<domain::connectors::database::DatabaseScopeInput>("input")));
  NUVRA_TRY(add_blocking_command(table, "connection_execute_capability",
                                 "connection_execute_capability", execute_capability,
                                 json_arg<ExecuteConnectionCapabilityInput>("input")));
  // The sync commands are added through `bare` and so take the short missing-argument answer; the
  // three groups after them use `table` and keep its usual one.
  NUVRA_TRY(register_connection_sync_commands(bare));
  NUVRA_TRY(register_connector_definition_commands(table));
  NUVRA_TRY(register_resource_picker_commands(table));
  NUVRA_TRY(register_chat_reconciliation_commands(table));
  return ok();
}

}  // namespace nuvra::commands::connectors
