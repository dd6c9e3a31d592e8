// Plugin audit events.
#include "domain/plugins/plugin_audit.h"

#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "utils/ids.h"
#include "utils/time.h"

namespace nuvra::domain::plugins {

namespace bj = boost::json;

bj::object plugin_redaction_flags() {
  return bj::object{{"rawAdapterPayloadIncluded", false},
                    {"rawConnectorPayloadIncluded", false},
                    {"credentialValuesIncluded", false},
                    {"secretsIncluded", false}};
}

Status append_plugin_audit_event(std::string_view action, std::string summary, bool failed,
                                 bj::object fields, std::optional<std::string> detail,
                                 std::string_view id_prefix) {
  operations::OperationsAuditEvent event;
  event.id = std::string(id_prefix) + new_uuid_v4();
  event.source = operations::OperationsAuditSource::kOperations;
  event.level =
      failed ? operations::OperationsAuditLevel::kWarning : operations::OperationsAuditLevel::kInfo;
  event.action = std::string(action);
  event.summary = std::move(summary);
  event.detail = std::move(detail);
  // Every plugin event is about one plugin; readers find it by that id.
  if (const bj::value* id = fields.if_contains("pluginId"); id != nullptr && id->is_string()) {
    event.related_resource_id = std::string(id->get_string());
  }
  event.payload_json = bj::value(std::move(fields));
  event.occurred_at = now_rfc3339();
  return operations::append_operations_audit_event(event);
}

Status audit_plugin_lifecycle(const bj::object& record, std::string_view action) {
  const std::string id(text_member(record, "pluginId").value_or(""));
  const std::string version(text_member(record, "version").value_or(""));
  const std::string state(text_member(record, "lifecycleState").value_or(""));
  std::size_t activations = 0;
  if (const bj::value* receipts = record.if_contains("runtimeActivationRecords");
      receipts != nullptr && receipts->is_array()) {
    activations = receipts->get_array().size();
  }
  bj::object fields{{"pluginId", id},
                    {"version", version},
                    {"lifecycleState", state},
                    {"activationCount", activations},
                    {"redaction", plugin_redaction_flags()}};
  return append_plugin_audit_event(
      action, "Plugin lifecycle changed: " + id + " " + version + " is " + state + ".", false,
      std::move(fields), id + " / version=" + version + " / lifecycle=" + state, "audit-");
}

namespace {

// A Domain Pack record without its schema version, its manifest summary under a shorter key.
bj::array domain_pack_summaries(const bj::object& record) {
  bj::array out;
  const bj::value* packs = record.if_contains("domainPacks");
  if (packs == nullptr || !packs->is_array()) return out;
  for (const bj::value& pack : packs->get_array()) {
    if (!pack.is_object()) continue;
    bj::object summary;
    for (const char* key : {"packId", "title", "domain", "version", "publisher", "sourcePath",
                            "manifestDigest", "trustBoundary", "auditStatus", "qualityStatus",
                            "lifecycleStatus", "toolCount", "artifactTypes", "workflowEntries",
                            "previewSurfaces", "workPackEligible", "diagnostics"}) {
      const bj::value* v = pack.get_object().if_contains(key);
      summary[key] = v != nullptr ? *v : bj::value(nullptr);
    }
    const bj::value* manifest = pack.get_object().if_contains("manifestSummaryJson");
    summary["manifestSummary"] = manifest != nullptr ? *manifest : bj::value(nullptr);
    out.push_back(std::move(summary));
  }
  return out;
}

}  // namespace

Status audit_plugin_blocked(const bj::object& record, std::string_view reason) {
  const std::string id(text_member(record, "pluginId").value_or(""));
  const std::string version(text_member(record, "version").value_or(""));
  bj::object gate{{"status", ""}, {"auditStatus", ""}, {"qualityStatus", ""}};
  if (const bj::value* stored = record.if_contains("lifecycleGate"); stored != nullptr) {
    for (const char* key : {"status", "auditStatus", "qualityStatus"}) {
      gate[key] = text_member_or_empty(*stored, key);
    }
  }
  bj::object fields{{"pluginId", id},
                    {"version", version},
                    {"blockedReason", reason},
                    {"lifecycleGate", std::move(gate)},
                    {"domainPacks", domain_pack_summaries(record)},
                    {"redaction",
                     "summary-only; no raw plugin manifest, raw Domain Pack manifest, plugin IO, "
                     "secrets, connector payloads, or artifact bytes"}};
  return append_plugin_audit_event(
      "plugin.blocked", "Plugin enable blocked: " + id + ".", true, std::move(fields),
      id + " / version=" + version + " / blocked=" + std::string(reason), "audit-");
}

}  // namespace nuvra::domain::plugins
