// What an installed plugin record carries about its admission: the lifecycle gate's verdict,
// the human review and the review an update needs. Each is written with every key in order,
// an absent optional as null. The member values are the defaults an installed record takes when
// it has no gate or review; a gate or review that is present carries its required keys.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "utils/record.h"

namespace nuvra::domain::plugins {

struct PluginLifecycleGateRecord {
  std::string status = "installed_disabled";
  std::string audit_status = "pending";
  std::string quality_status = "pending";
  std::optional<std::string> enabled_at;
  std::optional<std::string> updated_at;
  std::vector<std::string> notes;
  friend bool operator==(const PluginLifecycleGateRecord&,
                         const PluginLifecycleGateRecord&) = default;
};
NUVRA_RECORD(PluginLifecycleGateRecord, "PluginLifecycleGateRecord",
             field("status", &T::status), field("auditStatus", &T::audit_status),
             field("qualityStatus", &T::quality_status), field("enabledAt", &T::enabled_at),
             field("updatedAt", &T::updated_at), field("notes", &T::notes))

struct PluginReviewState {
  std::string status = "pending";
  std::optional<std::string> reviewed_at;
  std::optional<std::string> reviewer_id;
  std::optional<std::string> notes;
  friend bool operator==(const PluginReviewState&, const PluginReviewState&) = default;
};
NUVRA_RECORD(PluginReviewState, "PluginReviewState", field("status", &T::status),
             field("reviewedAt", &T::reviewed_at), field("reviewerId", &T::reviewer_id),
             field("notes", &T::notes))

struct PluginUpdateDeltaReview {
  std::string status;
  std::optional<std::string> previous_version;
  std::string next_version;
  std::optional<std::string> previous_manifest_digest;
  std::optional<std::string> next_manifest_digest;
  std::optional<std::string> previous_package_digest;
  std::optional<std::string> next_package_digest;
  std::vector<std::string> added_permissions;
  std::vector<std::string> added_capabilities;
  std::vector<std::string> added_connectors;
  std::vector<std::string> added_routes;
  std::vector<std::string> added_resource_grants;
  std::vector<std::string> added_domains;
  std::vector<std::string> added_actions;
  std::vector<std::string> changed_actions;
  std::vector<std::string> removed_actions;
  bool signature_changed = false;
  bool digest_changed = false;
  bool requires_review = false;
  std::vector<std::string> notes;
  friend bool operator==(const PluginUpdateDeltaReview&, const PluginUpdateDeltaReview&) = default;
};
NUVRA_RECORD(PluginUpdateDeltaReview, "PluginUpdateDeltaReview",
             field("status", &T::status), field("previousVersion", &T::previous_version),
             field("nextVersion", &T::next_version),
             field("previousManifestDigest", &T::previous_manifest_digest),
             field("nextManifestDigest", &T::next_manifest_digest),
             field("previousPackageDigest", &T::previous_package_digest),
             field("nextPackageDigest", &T::next_package_digest),
             field("addedPermissions", &T::added_permissions).defaulted(),
             field("addedCapabilities", &T::added_capabilities).defaulted(),
             field("addedConnectors", &T::added_connectors).defaulted(),
             field("addedRoutes", &T::added_routes).defaulted(),
             field("addedResourceGrants", &T::added_resource_grants).defaulted(),
             field("addedDomains", &T::added_domains).defaulted(),
             field("addedActions", &T::added_actions).defaulted(),
             field("changedActions", &T::changed_actions).defaulted(),
             field("removedActions", &T::removed_actions).defaulted(),
             field("signatureChanged", &T::signature_changed).defaulted(),
             field("digestChanged", &T::digest_changed).defaulted(),
             field("requiresReview", &T::requires_review).defaulted(),
             field("notes", &T::notes).defaulted())

// A record as the stored object that holds it, keys in declaration order.
template <class R>
boost::json::object admission_record_object(const R& record) {
  return to_json_value(record).as_object();
}

}  // namespace nuvra::domain::plugins
