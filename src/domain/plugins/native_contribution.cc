#include "domain/plugins/native_contribution.h"

#include <algorithm>

namespace nuvra::domain::plugins {

bool plugin_contribution_matches_query(const NativeContributionRecord& record,
                                       const PluginContributionQuery& query) {
  if (query.contribution_kind && *query.contribution_kind != record.contribution_kind) {
    return false;
  }
  if (query.capability_id &&
      std::find(record.provided_capabilities.begin(), record.provided_capabilities.end(),
                *query.capability_id) == record.provided_capabilities.end()) {
    return false;
  }
  if (query.plugin_id && *query.plugin_id != record.plugin_id) return false;
  if (query.trust_level && *query.trust_level != record.trust_level) return false;
  return !query.readiness_state || *query.readiness_state == record.readiness_state;
}

}  // namespace nuvra::domain::plugins
