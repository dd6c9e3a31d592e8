// The process-wide cache of computed company operating snapshots: entries live 5 seconds and
// every recorded company audit event empties it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace nuvra::domain::company {

inline constexpr std::chrono::seconds kCompanySnapshotLifetime{5};

// "<tenant>:<company>:<project>", "_" in place of a missing project.
std::string company_snapshot_key(std::string_view tenant_id, std::string_view company_id,
                                 std::optional<std::string_view> project_id);

// Drops every expired entry, then gives a copy of the key's snapshot when there is one.
std::optional<boost::json::value> lookup_company_snapshot(
    std::string_view key,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
void store_company_snapshot(
    std::string_view key, boost::json::value snapshot,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
void clear_company_snapshot_cache();

}  // namespace nuvra::domain::company
