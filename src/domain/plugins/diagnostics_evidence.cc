// Reading the workflow run guard's audit lines back into evidence records.
#include "domain/plugins/diagnostics_evidence.h"

#include <algorithm>

#include <boost/json.hpp>

#include "storage/manager_audit_log.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// Turns audit lines of the form "[time] [category] {json}" into evidence records. The list
// function reads recent lines and passes each to the parser, which drops a line unless this
// category and the JSON "code" both match. Fields that are missing or of the wrong type become
// empty text or false, so they don't cost the record.
constexpr std::string_view kCategory = "workflow.plugin_preflight_blocked";

std::string text_of(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(trim(std::string_view(v->as_string())));
}

// Only a JSON true counts; the string "true" or the number 1 gives false.
bool is_true(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

}  // namespace

std::optional<PluginPreflightBlockedEvidence> parse_plugin_preflight_audit_line(
    std::string_view line) {
  const auto open = line.find("] [");
  // The leading "[" also guarantees that open is at least 1, so the length open - 1 below can't
  // wrap around.
  if (open == std::string_view::npos || !line.starts_with("[")) return std::nullopt;
  std::string time(line.substr(1, open - 1));
  const std::string_view rest = line.substr(open + 3);
  const auto close = rest.find("] ");
  if (close == std::string_view::npos || rest.substr(0, close) != kCategory) return std::nullopt;
  auto message = json::parse(rest.substr(close + 2));
  if (!message || !message->is_object()) return std::nullopt;
  const bj::object& o = message->as_object();
  const bj::value* code = o.if_contains("code");
  if (!code || !code->is_string() || code->as_string() != "plugin_preflight_blocked") {
    return std::nullopt;
  }
  // "2026-01-01 10:00:00" becomes "2026-01-01T10:00:00"; no zone is added.
  std::replace(time.begin(), time.end(), ' ', 'T');
  PluginPreflightBlockedEvidence e;
  e.occurred_at = std::move(time);
  e.workflow_id = text_of(o, "workflowId");
  e.entrypoint = text_of(o, "entrypoint");
  e.node_id = text_of(o, "nodeId");
  e.node_name = text_of(o, "nodeName");
  e.plugin_id = text_of(o, "pluginId");
  e.connector_id = text_of(o, "connectorId");
  e.readiness_status = text_of(o, "readinessStatus");
  e.block_reason = text_of(o, "blockReason");
  e.runtime_run_eligible = is_true(o, "runtimeRunEligible");
  e.execution_allowed = is_true(o, "executionAllowed");
  e.control_plane = text_of(o, "controlPlane");
  e.diagnostics_recorded = is_true(o, "diagnosticsRecorded");
  return e;
}

PluginDiagnosticsEvidenceList plugin_diagnostics_evidence(std::optional<std::uint64_t> limit) {
  // No limit gives 50, 0 gives 1 and 500 gives 200.
  const std::uint64_t wanted = std::clamp<std::uint64_t>(limit.value_or(50), 1, 200);
  PluginDiagnosticsEvidenceList out;
  // The limit counts audit lines before filtering, so 50 lines with three matching events give
  // three records.
  for (const std::string& line : storage::read_recent_manager_audit_lines(wanted)) {
    if (auto e = parse_plugin_preflight_audit_line(line)) out.events.push_back(std::move(*e));
  }
  out.evidence_count = out.events.size();
  out.notes = {"Only workflow plugin run guard diagnostics are included.",
               "Evidence is derived from manager audit events and remains read-only."};
  return out;
}

}  // namespace nuvra::domain::plugins
