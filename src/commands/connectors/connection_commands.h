// The connection commands of the interface: instances, the authorization overview, grants,
// resources, routes, the API-key connect, the OAuth start and the capability run, with their
// argument records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/catalog/connector_adapter.h"
#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_runner.h"
#include "domain/connectors/service/action_types.h"
#include "domain/connectors/store/grant_rules.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::connectors {

using domain::connectors::service::ConnectionActionCaller;
using domain::connectors::service::ConnectionActionContext;
using domain::connectors::service::ExecuteConnectionCapabilityInput;

struct DiscoverConnectionResourcesInput {
  std::string instance_id;
  std::optional<std::vector<std::string>> domains;
  std::optional<std::string> page_token;
  std::optional<std::uint32_t> page_size;
  std::optional<std::string> parent_ref;
  std::optional<std::string> query;
  std::optional<bool> persist;
};
NUVRA_RECORD(DiscoverConnectionResourcesInput, "DiscoverConnectionResourcesInput",
             field("instanceId", &T::instance_id), field("domains", &T::domains),
             field("pageToken", &T::page_token), field("pageSize", &T::page_size),
             field("parentRef", &T::parent_ref), field("query", &T::query),
             field("persist", &T::persist))

// Discovers an instance's resources through the adapter that owns it; stored when persisted.
Result<OrderedJson> discover_connection_resources(DiscoverConnectionResourcesInput input);

// The connector service's grant write: the view refreshed first, the personal assistant's
// Gmail read grant to its own store, every other grant to the connection store.
Result<domain::connectors::records::ConnectionGrant> upsert_connection_grant(
    const domain::connectors::store::UpsertConnectionGrantInput& input);
// The guard, then the browser pairing refusal, then the write.
Result<domain::connectors::records::ConnectionGrant> guarded_upsert_connection_grant(
    const domain::connectors::store::UpsertConnectionGrantInput& input);

// The runner's hooks in this program: app.db, the registered executor, route resolution over
// fresh projections, the default audio model, the local audio runtime and chat projects.
domain::connectors::service::ConnectionActionServices connection_action_services();

Status register_connection_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::connectors
