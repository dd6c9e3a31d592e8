// One native contribution: a capability a plugin (or the built-in connectors, as one plugin)
// adds to the system, with its identity, what it provides and needs, and whether it is ready.
#pragma once

#include <string>
#include <vector>

#include "utils/record.h"

namespace nuvra::domain::plugins {

struct NativeContributionRecord {
  std::string contribution_id;
  std::string plugin_id;
  std::string plugin_version;
  std::string manifest_digest;
  std::string trust_level;
  std::string contribution_kind;
  std::vector<std::string> provided_capabilities;
  std::vector<std::string> target_constraints;
  std::vector<std::string> required_permissions;
  std::vector<std::string> ui_surfaces;
  std::vector<std::string> artifact_contracts;
  std::vector<std::string> delivery_contracts;
  std::string readiness_state;
  friend bool operator==(const NativeContributionRecord&,
                         const NativeContributionRecord&) = default;
};
NUVRA_RECORD(NativeContributionRecord, "NativeContributionRecord",
             field("contributionId", &T::contribution_id), field("pluginId", &T::plugin_id),
             field("pluginVersion", &T::plugin_version),
             field("manifestDigest", &T::manifest_digest), field("trustLevel", &T::trust_level),
             field("contributionKind", &T::contribution_kind),
             field("providedCapabilities", &T::provided_capabilities),
             field("targetConstraints", &T::target_constraints),
             field("requiredPermissions", &T::required_permissions),
             field("uiSurfaces", &T::ui_surfaces),
             field("artifactContracts", &T::artifact_contracts),
             field("deliveryContracts", &T::delivery_contracts),
             field("readinessState", &T::readiness_state))

}  // namespace nuvra::domain::plugins
