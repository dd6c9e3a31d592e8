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

}  // namespace nuvra::domain::plugins
