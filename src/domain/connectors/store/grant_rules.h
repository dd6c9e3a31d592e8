// The rules every grant write obeys (scope kinds and statuses, live scope rows, the browser
// pairing rules, configured targets that offer the capability), the grant writer itself, and
// the write of manual resources, which the projection sync never removes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/store/connection_store.h"
#include "storage/sqlite.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::connectors::store {

inline constexpr std::string_view kBrowserAutomationInstance = "app:browser_automation";
inline constexpr std::string_view kBrowserCaptureCapability = "browser.capture.library";
inline constexpr std::string_view kBrowserPairingScope = "browser_pairing";

// Trimmed and ASCII-lower-cased, then: org/organization, role, project, capability,
// browser_pairing. Else "不支持的授权范围: " + the value as given.
Result<std::string> normalize_grant_scope_kind(std::string_view kind);
// "active" or "disabled"; else "不支持的授权状态: " + the value as given.
Result<std::string> normalize_grant_status(std::string_view status);

// "检查数据表失败(<table>): <cause>" when the catalogue cannot be asked.
Result<bool> connection_table_exists(storage::Connection& connection, std::string_view table);
// The role, project or company row must exist and not be archived; a database without the
// table accepts the scope unchecked.
Status ensure_grant_scope_active(storage::Connection& connection, std::string_view table,
                                 std::string_view scope_id, std::string_view label);
// "paired:" and 64 lower-case hexadecimal digits.
bool is_paired_browser_scope_id(std::string_view scope_id);
Status check_browser_capture_grant(std::string_view instance_id,
                                   const std::optional<std::string>& resource_id,
                                   const std::optional<std::string>& capability_id,
                                   std::string_view scope_kind);
Status check_active_grant_targets(const ConnectionInstance& instance,
                                  const std::optional<ResourceHandle>& resource,
                                  const std::optional<std::string>& capability_id,
                                  std::string_view status);

// Trimmed, ASCII-lower-cased, every character but letters, digits, "-", "." and "_" made "-",
// runs of "-" collapsed, "-" trimmed off the ends; "resource" when nothing is left.
std::string slugify_connection_id_part(std::string_view text);
// Trimmed, empty entries and later repeats dropped, first-seen order.
std::vector<std::string> normalize_capability_ids(const std::vector<std::string>& ids);

struct UpsertConnectionGrantInput {
  std::optional<std::string> id;
  std::string instance_id;
  std::optional<std::string> resource_id;
  std::optional<std::string> capability_id;
  std::string scope_kind;
  std::string scope_id;
  std::optional<std::string> grantee_label;
  std::optional<std::string> status;
};
NUVRA_RECORD(UpsertConnectionGrantInput, "UpsertConnectionGrantInput", field("id", &T::id),
             field("instanceId", &T::instance_id), field("resourceId", &T::resource_id),
             field("capabilityId", &T::capability_id), field("scopeKind", &T::scope_kind),
             field("scopeId", &T::scope_id), field("granteeLabel", &T::grantee_label),
             field("status", &T::status))

// Validates in the rules' order and inserts the row, or updates the row of the same id (its
// created_at kept), all in one immediate transaction; the stored grant read back.
Result<ConnectionGrant> store_connection_grant(storage::Connection& connection,
                                               const UpsertConnectionGrantInput& input);
Result<ConnectionGrant> store_connection_grant(const UpsertConnectionGrantInput& input);
// The same write inside a transaction the caller holds (immediate: the rules read first).
Result<ConnectionGrant> write_connection_grant(storage::Connection& connection,
                                               const UpsertConnectionGrantInput& input);

struct UpsertConnectionResourceInput {
  std::optional<std::string> id;
  std::string instance_id;
  std::string kind;
  std::string display_name;
  std::optional<std::string> status;
  std::optional<std::vector<std::string>> capability_ids;
  std::optional<std::string> source_ref;
  std::optional<boost::json::value> metadata_json;
};
NUVRA_RECORD(UpsertConnectionResourceInput, "UpsertConnectionResourceInput", field("id", &T::id),
             field("instanceId", &T::instance_id), field("kind", &T::kind),
             field("displayName", &T::display_name), field("status", &T::status),
             field("capabilityIds", &T::capability_ids), field("sourceRef", &T::source_ref),
             field("metadataJson", &T::metadata_json))

// A manual resource (projection_managed 0), its connector that of its instance.
Result<ResourceHandle> upsert_connection_resource(const UpsertConnectionResourceInput& input);

}  // namespace nuvra::domain::connectors::store
