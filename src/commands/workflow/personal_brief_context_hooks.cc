/*
 * Builds the set of callbacks through which a private brief reaches the app database, the role
 * scope check, the connection projection, request routes and model fingerprints. Plain hooks are
 * filled in first; the pinned-route hook then takes a copy of them and turns a pin into a whole
 * request for the shared route preparation. Model fingerprints take another path: a loader reads
 * the projection configuration and returns a resolver that lists chat routes from it. Failures are
 * handed back to the caller as results.
 */
#include "commands/workflow/personal_brief_context_hooks.h"

#include <boost/json/value.hpp>

#include "commands/connectors/projection_reads.h"
#include "commands/workflow/personal_brief_pin.h"
#include "domain/connectors/service/chat_generate.h"
#include "domain/connectors/store/connection_store.h"
#include "storage/app_database.h"

namespace nuvra::commands::workflow {
namespace {

namespace svc = domain::connectors::service;
namespace records = domain::connectors::records;
namespace store = domain::connectors::store;

Result<svc::BriefProjection> load_brief_projection() {
  // The refresh runs before both queries so that they read the refreshed rows; if it fails,
  // neither query is made.
  NUVRA_TRY(connectors::refresh_connection_projection_if_stale());
  svc::BriefProjection projection;
  NUVRA_TRY_LET(projection.instances,
                store::query_connection_instances(store::ConnectionInstanceListQuery{}));
  NUVRA_TRY_LET(projection.resources,
                store::list_connection_resources(store::ConnectionResourceListQuery{}));
  return projection;
}

}  // namespace

svc::BriefModelResolverLoader program_brief_model_resolver_loader() {
  // The configuration is read when the loader is called, not when it is built, and the returned
  // resolver then keeps that one copy for all its calls.
  return []() -> Result<svc::ChatGenerateRouteResolver> {
    NUVRA_TRY_LET(boost::json::value config, connectors::load_connection_projection_config());
    return svc::ChatGenerateRouteResolver(
        [config = std::move(config)](
            const records::ResolvedConnectionRoute& route,
            const boost::json::value& options) -> Result<std::vector<svc::BriefModelRoute>> {
          NUVRA_TRY_LET(auto candidates, svc::chat_generate_routes(config, route, options));
          std::vector<svc::BriefModelRoute> routes;
          // The candidates are local to this call, so their strings can be moved out; their order
          // is kept.
          for (auto& c : candidates) {
            routes.push_back({std::move(c.provider_id), std::move(c.model), std::move(c.base_url),
                              std::move(c.api), std::move(c.api_key)});
          }
          return routes;
        });
  };
}

svc::PrivateBriefContextHooks program_private_brief_context_hooks(
    const PersonalAgentServices& agents, svc::ConnectionActionServices runner) {
  svc::PrivateBriefContextHooks hooks;
  // The opened connection is dropped at once: the caller learns only whether opening worked.
  hooks.open_app_database = []() -> Status {
    NUVRA_TRY(storage::open_app_database());
    return ok();
  };
  hooks.check_role_scope = [&agents](std::string_view project_id,
                                     std::string_view role_id) -> Status {
    NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
    return agents.check_personal_agent_role_scope(c, std::string(project_id), std::string(role_id),
                                                  true);
  };
  hooks.load_projection = &load_brief_projection;
  hooks.validate_request = &validate_private_brief_request;
  hooks.resolve_request_route = std::move(runner.resolve_route);
  // Each call loads the configuration again, so the fingerprint follows the current settings
  // rather than those at the time the hooks were built.
  hooks.model_fingerprint =
      [](const records::ResolvedConnectionRoute& route) -> Result<std::string> {
    NUVRA_TRY_LET(svc::BriefModelRoute model,
                  svc::personal_brief_model(program_brief_model_resolver_loader(), route));
    return svc::model_destination_fingerprint(model);
  };
  // The pinned route: the request a pin stands for, resolved with the role scope checked
  // again and validated against the pin's own grant.
  hooks.resolve_route = [inner = hooks](std::string_view capability_id, std::string_view role_id,
                                        std::string_view project_id,
                                        const svc::PrivateBriefConnectionPin& pin) {
    svc::ExecuteConnectionCapabilityInput request;
    request.capability_id = std::string(capability_id);
    request.role_id = std::string(role_id);
    request.project_id = std::string(project_id);
    request.resource_refs = std::vector<std::string>{pin.resource_id};
    request.target_instance_id = pin.instance_id;
    return svc::prepare_personal_brief_route(inner, std::move(request), pin.grant_id);
  };
  return hooks;
}

}  // namespace nuvra::commands::workflow
