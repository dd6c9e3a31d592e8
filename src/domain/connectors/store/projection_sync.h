// Makes the instance and resource tables match the connector service's projection in one
// transaction: projected rows upserted (unchanged ones left alone), rows no longer projected
// deleted, granted browser sessions that went offline kept as not configured, and the grants
// of a foreign host whose catalog changed disabled.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/connectors/store/connection_store.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::store {

Status sync_connection_projection(storage::Connection& connection,
                                  const std::vector<ConnectionInstance>& instances,
                                  const std::vector<ResourceHandle>& resources);
// The same over rows the caller shares with someone else (the catalog's kept rows).
Status sync_shared_connection_projection(storage::Connection& connection,
                                         std::span<const ConnectionInstance* const> instances,
                                         std::span<const ResourceHandle* const> resources);
Status sync_shared_connection_projection(std::span<const ConnectionInstance* const> instances,
                                         std::span<const ResourceHandle* const> resources);
// On a connection of its own; the opener's error unchanged. Also named
// sync_connection_projection_rows.
Status sync_connection_projection(const std::vector<ConnectionInstance>& instances,
                                  const std::vector<ResourceHandle>& resources);

Status delete_stale_projection_rows(storage::Connection& connection, std::string_view table,
                                    const std::vector<std::string>& keep);

// "sha256:" and 64 lower-case hexadecimal digits from the metadata of a configured foreign
// host instance; else none.
std::optional<std::string> foreign_host_catalog_digest(const ConnectionInstance& instance);

}  // namespace nuvra::domain::connectors::store
