// The scheduled resource sync of connections: the status listing, the policy save and the run
// of due syncs, and their three commands.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "commands/connectors/connection_commands.h"
#include "domain/connectors/store/sync_states.h"
#include "domain/execution/trigger_triage.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::connectors {

struct ConnectionSyncStatusQuery {
  std::optional<std::string> instance_id;
  std::optional<std::string> connector_id;
  std::optional<bool> enabled;
  std::optional<bool> due_only;
};
NUVRA_RECORD(ConnectionSyncStatusQuery, "ConnectionSyncStatusQuery",
             field("instanceId", &T::instance_id), field("connectorId", &T::connector_id),
             field("enabled", &T::enabled), field("dueOnly", &T::due_only))

struct RunConnectionSyncInput {
  std::optional<std::string> instance_id;
  std::optional<bool> force;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(RunConnectionSyncInput, "RunConnectionSyncInput", field("instanceId", &T::instance_id),
             field("force", &T::force), field("limit", &T::limit))

struct ConnectionSyncRunResult {
  std::uint32_t schema_version = 1;
  std::string started_at;
  std::string finished_at;
  std::uint32_t scanned_count = 0;
  std::uint32_t synced_count = 0;
  std::uint32_t skipped_count = 0;
  std::uint32_t failed_count = 0;
  std::vector<domain::connectors::store::ConnectionSyncState> items;
};
NUVRA_RECORD(ConnectionSyncRunResult, "ConnectionSyncRunResult",
             field("schemaVersion", &T::schema_version), field("startedAt", &T::started_at),
             field("finishedAt", &T::finished_at), field("scannedCount", &T::scanned_count),
             field("syncedCount", &T::synced_count), field("skippedCount", &T::skipped_count),
             field("failedCount", &T::failed_count), field("items", &T::items))

// Configured instances with their stored or default state, filtered, by connector then id.
Result<std::vector<domain::connectors::store::ConnectionSyncState>> list_connection_sync_status(
    const ConnectionSyncStatusQuery& query);

Result<domain::connectors::store::ConnectionSyncState> upsert_connection_sync_policy_for_instance(
    const domain::connectors::store::UpsertConnectionSyncPolicyInput& input);

using ResourceDiscovery =
    std::function<Result<boost::json::value>(const DiscoverConnectionResourcesInput&)>;

// Up to `limit` (10; 1..50) due syncs, or every enabled one when forced; one connection's
// failure never stops the others. Each success leaves a summary in the context memory and is
// handed to trigger triage; neither can change the outcome.
Result<ConnectionSyncRunResult> run_due_connection_syncs(
    const RunConnectionSyncInput& input, const ResourceDiscovery& discover,
    domain::execution::ContextMemoryStore& memory);

// The context memory record of one successful sync: its id, kind, title and scope, with the
// source, body, tags, metadata and scopes in its content.
domain::execution::ContextMemoryRecord connection_sync_memory_record(
    const domain::connectors::records::ConnectionInstance& instance,
    const std::vector<domain::connectors::records::ConnectionGrant>& grants,
    const boost::json::object& summary);

Status register_connection_sync_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::connectors
