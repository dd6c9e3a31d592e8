// Workflow plugin run guard diagnostics as read-only evidence: the manager audit lines the
// workflow engine writes when a plugin step fails its preflight, read back newest first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/record.h"

namespace nuvra::domain::plugins {

struct PluginPreflightBlockedEvidence {
  std::uint32_t schema_version = 1;
  std::string event_kind = "workflow.plugin_preflight_blocked";
  std::optional<std::string> occurred_at;
  std::string workflow_id;
  std::string entrypoint;
  std::string node_id;
  std::string node_name;
  std::string plugin_id;
  std::string connector_id;
  std::string readiness_status;
  std::string block_reason;
  bool runtime_run_eligible = false;
  bool execution_allowed = false;
  std::string control_plane;
  bool diagnostics_recorded = false;
  std::string redaction =
      "redacted-summary-only; no run input, secrets, credentials, connector payload, or plugin IO";
};
NUVRA_RECORD(PluginPreflightBlockedEvidence, "PluginPreflightBlockedEvidence",
             field("schemaVersion", &T::schema_version), field("eventKind", &T::event_kind),
             field("occurredAt", &T::occurred_at), field("workflowId", &T::workflow_id),
             field("entrypoint", &T::entrypoint), field("nodeId", &T::node_id),
             field("nodeName", &T::node_name), field("pluginId", &T::plugin_id),
             field("connectorId", &T::connector_id), field("readinessStatus", &T::readiness_status),
             field("blockReason", &T::block_reason),
             field("runtimeRunEligible", &T::runtime_run_eligible),
             field("executionAllowed", &T::execution_allowed),
             field("controlPlane", &T::control_plane),
             field("diagnosticsRecorded", &T::diagnostics_recorded),
             field("redaction", &T::redaction))

struct PluginDiagnosticsEvidenceList {
  std::uint32_t schema_version = 1;
  std::string lifecycle_state = "read-only";
  std::uint64_t evidence_count = 0;
  bool redacted = true;
  std::vector<PluginPreflightBlockedEvidence> events;
  std::vector<std::string> notes;
};
NUVRA_RECORD(PluginDiagnosticsEvidenceList, "PluginDiagnosticsEvidenceList",
             field("schemaVersion", &T::schema_version),
             field("lifecycleState", &T::lifecycle_state),
             field("evidenceCount", &T::evidence_count), field("redacted", &T::redacted),
             field("events", &T::events), field("notes", &T::notes))

// One audit line; nothing for a line that is not such an event.
std::optional<PluginPreflightBlockedEvidence> parse_plugin_preflight_audit_line(
    std::string_view line);

// The last `limit` audit lines (50 without one, at least 1, at most 200), newest first.
PluginDiagnosticsEvidenceList plugin_diagnostics_evidence(std::optional<std::uint64_t> limit);

}  // namespace nuvra::domain::plugins
