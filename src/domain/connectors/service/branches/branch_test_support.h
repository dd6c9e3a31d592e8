// Routes, resources and settings documents for calling the branches directly in tests.
#pragma once

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"

namespace nuvra::domain::connectors::service::branches::testing {

inline records::ResourceHandle test_resource(std::string connector, std::string kind,
                                             std::vector<std::string> capabilities,
                                             std::optional<std::string> source_ref,
                                             boost::json::value metadata = nullptr) {
  records::ResourceHandle resource;
  resource.id = "res-1";
  resource.instance_id = "inst-1";
  resource.connector_id = std::move(connector);
  resource.kind = std::move(kind);
  resource.display_name = "Granted";
  resource.status = "configured";
  resource.capability_ids = std::move(capabilities);
  resource.source_ref = std::move(source_ref);
  resource.metadata_json = std::move(metadata);
  return resource;
}

inline records::ResolvedConnectionRoute test_route(std::string connector, std::string capability,
                                                   std::optional<records::ResourceHandle> resource,
                                                   std::string instance_id = "inst-1") {
  records::ResolvedConnectionRoute route;
  route.route_id = "route-1";
  route.capability_id = std::move(capability);
  route.connector_id = connector;
  route.instance.id = std::move(instance_id);
  route.instance.connector_id = std::move(connector);
  route.instance.status = "connected";
  route.resource = std::move(resource);
  route.grant.id = "grant-1";
  route.grant.instance_id = route.instance.id;
  route.grant.status = "active";
  return route;
}

inline ConnectionActionEnv env_with_config(boost::json::value config) {
  ConnectionActionEnv env;
  env.load_configuration = [config]() -> Result<boost::json::value> { return config; };
  return env;
}

inline ExecuteConnectionCapabilityInput action_input(std::string capability) {
  ExecuteConnectionCapabilityInput input;
  input.capability_id = std::move(capability);
  return input;
}

}  // namespace nuvra::domain::connectors::service::branches::testing
