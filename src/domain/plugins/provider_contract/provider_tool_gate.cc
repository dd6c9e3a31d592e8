#include "domain/plugins/provider_contract/provider_tool_gate.h"

#include <chrono>
#include <vector>

#include <boost/json.hpp>

#include "domain/company/approval_records.h"
#include "domain/company/company_service.h"
#include "domain/plugins/plugin_lockfile_store.h"
#include "domain/plugins/provider_contract/provider_bindings.h"
#include "domain/plugins/provider_contract/provider_text_checks.h"
#include "storage/app_database.h"
#include "utils/hash.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

constexpr std::string_view kPayloadKey = "pluginProviderToolV1";

std::string text_of(const bj::object& object, std::string_view key) {
  return std::string(text_member(object, key).value_or(""));
}

std::optional<std::string> optional_text_of(const bj::object& object, std::string_view key) {
  auto text = text_member(object, key);
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

const bj::object& object_of(const bj::object& object, std::string_view key) {
  static const bj::object kEmpty;
  const bj::value* v = object.if_contains(key);
  return v != nullptr && v->is_object() ? v->get_object() : kEmpty;
}

bool absent_or_blank(const std::optional<std::string>& text) { return !text || is_blank(*text); }

// The 16 values an approval of this call pins, members in byte order of their names.
bj::object approved_call(const PluginProviderToolPreflightInput& input, const bj::object& binding) {
  const bj::object& catalog = object_of(binding, "catalog");
  return bj::object{{"bindingId", input.binding_id},
                    {"capabilityId", input.capability_id},
                    {"catalogDigest", input.catalog_digest},
                    {"connectionInstanceId", text_of(binding, "connectionInstanceId")},
                    {"connectorId", text_of(binding, "connectorId")},
                    {"idempotencyKey", input.idempotency_key ? bj::value(*input.idempotency_key)
                                                             : bj::value(nullptr)},
                    {"packageDigest", input.package_digest},
                    {"pluginId", input.plugin_id},
                    {"pluginVersion", input.plugin_version},
                    {"providerId", text_of(catalog, "providerId")},
                    {"providerKind", text_of(binding, "providerKind")},
                    {"requestId", input.request_id},
                    {"resourceGrantId", input.resource_grant_id},
                    {"runId", input.run_id},
                    {"toolId", input.tool_id},
                    {"toolSchemaDigest", input.tool_schema_digest}};
}

// The approval record names this exact call, is approved and has not expired.
bool approval_admits(const PluginProviderToolPreflightInput& input, const bj::object& binding) {
  auto connection = storage::open_app_database();
  if (!connection) return false;
  auto record = company::get_approval_record(*connection, trim(*input.approval_id));
  if (!record || record->status != "approved") return false;
  if (record->expires_at) {
    auto expiry = parse_rfc3339(*record->expires_at);
    if (!expiry || now() >= *expiry) return false;
  }
  if (!record->payload.is_object()) return false;
  const bj::value* pinned = record->payload.get_object().if_contains(kPayloadKey);
  if (pinned == nullptr || !pinned->is_object()) return false;
  for (const auto& expected : approved_call(input, binding)) {
    const bj::value* held = pinned->get_object().if_contains(expected.key());
    if (held == nullptr || *held != expected.value()) return false;
  }
  return true;
}

std::string ticket_id(const PluginProviderToolPreflightInput& input, const bj::object& binding,
                      const bj::object& policy) {
  const std::vector<std::string> parts{input.request_id,
                                       input.run_id,
                                       text_of(binding, "bindingId"),
                                       text_of(binding, "packageDigest"),
                                       text_of(object_of(binding, "catalog"), "catalogDigest"),
                                       input.tool_id,
                                       text_of(policy, "schemaDigest"),
                                       input.approval_id.value_or(""),
                                       input.idempotency_key.value_or("")};
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) joined += '\n';
    joined += parts[i];
  }
  return "provider-ticket-" + sha256_hex_of_bytes(joined);
}

// 1 to 256 bytes once trimmed, without C0 or C1 control characters.
bool is_permission_id(std::string_view id) {
  return !id.empty() && id.size() <= 256 && !has_control_character(id);
}

Status check_pinned_grant(const bj::object& binding, std::string_view provider_kind) {
  std::vector<std::string> capability_ids{text_of(binding, "capabilityId")};
  if (provider_kind == "mcp") capability_ids.emplace_back("tool.invoke");
  NUVRA_TRY(require_binding_connection_instance(binding));
  NUVRA_TRY_LET(
      connectors::records::ConnectionGrant grant,
      find_active_connection_grant(text_of(binding, "connectionInstanceId"),
                                   text_of(binding, "resourceGrantId"), capability_ids, false));
  if (grant.resource_id != optional_text_of(binding, "connectionGrantResourceId") ||
      grant.capability_id != optional_text_of(binding, "connectionGrantCapabilityId") ||
      grant.scope_kind != text_of(binding, "connectionGrantScopeKind") ||
      grant.scope_id != text_of(binding, "connectionGrantScopeId")) {
    return fail("connection_grant_changed");
  }
  return require_connection_resource(text_of(binding, "connectionInstanceId"), grant.resource_id,
                                     capability_ids);
}

}  // namespace

bool execution_tickets_differ(const PluginProviderToolExecutionTicket& a,
                              const PluginProviderToolExecutionTicket& b) {
  return !(a == b);
}

bool approval_required_by_policy(const bj::object& policy) {
  const std::string_view approval = text_member(policy, "approvalPolicy").value_or("");
  const std::string_view effect = text_member(policy, "effect").value_or("");
  return approval == "required" ||
         (approval == "conditional" && (effect == "destructive" || effect == "publish"));
}

Result<ProviderToolContext> resolve_provider_tool_context(
    const PluginProviderToolPreflightInput& input) {
  for (const std::string* field :
       {&input.request_id, &input.run_id, &input.plugin_id, &input.plugin_version,
        &input.package_digest, &input.capability_id, &input.binding_id, &input.catalog_digest,
        &input.tool_id, &input.tool_schema_digest, &input.resource_grant_id}) {
    if (is_blank(*field)) return fail("provider_unavailable");
  }
  NUVRA_TRY_LET(StrictPluginLockfile lockfile, load_strict_plugin_lockfile());
  auto found = lockfile.plugins.find(input.plugin_id);
  if (found == lockfile.plugins.end()) return fail("provider_unavailable");
  const bj::object& record = found->second;
  if (text_member(record, "lifecycleState") != "registered-enabled") {
    return fail("plugin_lifecycle_not_enabled");
  }
  if (text_member(record, "trustLevel") == "blocked") return fail("plugin_trust_blocked");
  if (plugin_review_status(record) != "approved") return fail("plugin_review_required");

  const bj::object* bound = nullptr;
  for (const bj::value& b : list_member(record, "providerBindings")) {
    if (b.is_object() && text_member_or_empty(b, "bindingId") == input.binding_id &&
        text_member_or_empty(b, "capabilityId") == input.capability_id &&
        text_member_or_empty(b, "pluginId") == input.plugin_id) {
      bound = &b.get_object();
      break;
    }
  }
  if (bound == nullptr) return fail("provider_unavailable");
  const bj::object& binding = *bound;
  const bj::object& catalog = object_of(binding, "catalog");
  const std::string kind = text_of(binding, "providerKind");
  const bool adapter = kind == "adapter_executor";
  if (adapter) {
    if (!is_safe_identifier(text_of(binding, "bindingId")) ||
        !is_safe_identifier(text_of(binding, "resourceGrantId")) ||
        !is_safe_identifier(input.binding_id) || !is_safe_identifier(input.resource_grant_id) ||
        !is_labelled_sha256_digest(text_of(binding, "packageDigest")) ||
        !is_labelled_sha256_digest(text_of(binding, "manifestDigest")) ||
        !is_labelled_sha256_digest(input.package_digest) ||
        !is_sha256_digest_text(text_of(catalog, "catalogDigest")) ||
        !is_sha256_digest_text(input.catalog_digest)) {
      return fail("provider_unavailable");
    }
    if (text_names_secret(input.request_id) || text_names_secret(input.run_id) ||
        (input.idempotency_key && text_names_secret(*input.idempotency_key))) {
      return fail("provider_redaction_failed");
    }
  }
  if (text_member(binding, "availability") != "ready") return fail("provider_unavailable");

  const std::optional<std::string> record_manifest = optional_text_of(record, "manifestDigest");
  const std::optional<std::string> record_package = optional_text_of(record, "packageDigest");
  const std::string bound_manifest = text_of(binding, "manifestDigest");
  const bool manifest_changed = record_manifest != bound_manifest;
  if (text_of(record, "version") != input.plugin_version || manifest_changed ||
      bound_manifest.empty() || record_package != input.package_digest ||
      text_of(binding, "pluginVersion") != input.plugin_version ||
      text_of(binding, "packageDigest") != input.package_digest) {
    return fail(manifest_changed ? "plugin_manifest_changed" : "provider_catalog_changed");
  }
  if (text_of(catalog, "catalogDigest") != input.catalog_digest) {
    return fail("provider_catalog_changed");
  }
  const bool grant_kind = provider_kind_requires_connection_grant(kind);
  if (text_of(binding, "resourceGrantId") != input.resource_grant_id) {
    return fail(grant_kind ? "connection_grant_required" : "resource_grant_required");
  }
  const bj::value* policy = object_of(catalog, "tools").if_contains(input.tool_id);
  if (policy == nullptr || !policy->is_object()) return fail("provider_tool_schema_changed");
  const std::string schema = text_of(policy->get_object(), "schemaDigest");
  if (adapter && (!is_sha256_digest_text(schema) || !is_sha256_digest_text(input.tool_schema_digest))) {
    return fail("provider_unavailable");
  }
  const bj::value* listed = object_of(catalog, "toolSchemaDigests").if_contains(input.tool_id);
  if (schema != input.tool_schema_digest || listed == nullptr || !listed->is_string() ||
      listed->get_string() != schema) {
    return fail("provider_tool_schema_changed");
  }
  if (grant_kind) {
    NUVRA_TRY(check_pinned_grant(binding, kind));
  } else if (!has_granted_resource_grant(record, text_of(binding, "connectorId"),
                                         text_of(binding, "resourceGrantId"))) {
    return fail("resource_grant_required");
  }
  return ProviderToolContext{binding, policy->get_object()};
}

Result<PluginProviderToolExecutionTicket> preflight_provider_tool(
    const PluginProviderToolPreflightInput& input) {
  NUVRA_TRY_LET(ProviderToolContext context, resolve_provider_tool_context(input));
  const bj::object& binding = context.binding;
  const bj::object& policy = context.policy;
  const bool needs_approval = approval_required_by_policy(policy);
  if (needs_approval && absent_or_blank(input.approval_id)) return fail("approval_required");
  if (text_member(policy, "idempotency") == "required" && absent_or_blank(input.idempotency_key)) {
    return fail("idempotency_required");
  }
  if (needs_approval && !approval_admits(input, binding)) return fail("approval_required");
  NUVRA_TRY(require_binding_connection_instance(binding));

  const bj::object& catalog = object_of(binding, "catalog");
  PluginProviderToolExecutionTicket t;
  t.ticket_id = ticket_id(input, binding, policy);
  t.request_id = input.request_id;
  t.run_id = input.run_id;
  t.plugin_id = text_of(binding, "pluginId");
  t.plugin_version = text_of(binding, "pluginVersion");
  t.manifest_digest = text_of(binding, "manifestDigest");
  t.package_digest = text_of(binding, "packageDigest");
  t.capability_id = text_of(binding, "capabilityId");
  t.binding_id = text_of(binding, "bindingId");
  t.provider_kind = text_of(binding, "providerKind");
  t.provider_id = text_of(catalog, "providerId");
  t.connector_id = text_of(binding, "connectorId");
  t.connection_instance_id = text_of(binding, "connectionInstanceId");
  t.resource_grant_id = text_of(binding, "resourceGrantId");
  t.connection_grant_resource_id = optional_text_of(binding, "connectionGrantResourceId");
  t.connection_grant_capability_id = optional_text_of(binding, "connectionGrantCapabilityId");
  t.connection_grant_scope_kind = text_of(binding, "connectionGrantScopeKind");
  t.connection_grant_scope_id = text_of(binding, "connectionGrantScopeId");
  t.catalog_digest = text_of(catalog, "catalogDigest");
  t.tool_id = input.tool_id;
  t.tool_schema_digest = text_of(policy, "schemaDigest");
  t.effect = text_of(policy, "effect");
  t.operation_mode = text_of(policy, "operationMode");
  t.approval_id = input.approval_id;
  t.idempotency_key = input.idempotency_key;
  return t;
}

Result<ProviderToolApprovalResult> create_provider_tool_approval(
    const PluginProviderToolApprovalInput& input) {
  if (!input.confirmed) return fail("approval_not_confirmed");
  const std::string permission_id(trim(input.permission_id));
  if (!is_permission_id(permission_id)) return fail("approval_permission_invalid");
  if (input.preflight.approval_id) return fail("approval_already_bound");
  NUVRA_TRY_LET(ProviderToolContext context, resolve_provider_tool_context(input.preflight));
  if (text_member(context.binding, "providerKind") == "adapter_executor" &&
      text_names_secret(permission_id)) {
    return fail("provider_redaction_failed");
  }
  if (!approval_required_by_policy(context.policy)) return fail("approval_not_required");
  if (text_member(context.policy, "idempotency") == "required" &&
      absent_or_blank(input.preflight.idempotency_key)) {
    return fail("idempotency_required");
  }
  NUVRA_TRY(require_binding_connection_instance(context.binding));
  NUVRA_TRY_LET(company::LocalTenantContext tenant, company::resolve_local_tenant_context());
  NUVRA_TRY_LET(company::Company default_company,
                company::ensure_default_company(tenant.tenant_id, tenant.owner_user_id));

  const Timestamp at = now();
  const std::string requested_at = format_rfc3339(at);
  const std::string expires_at =
      format_rfc3339(at + std::chrono::seconds(kProviderToolApprovalSeconds));
  company::NewApprovalRecord record{
      .tenant_id = tenant.tenant_id,
      .company_id = default_company.id,
      .project_id = std::nullopt,
      .scope_kind = "plugin_provider_tool",
      .scope_id = input.preflight.binding_id,
      .trigger_kind = "plugin_provider_tool",
      .status = "approved",
      .requested_by = tenant.owner_user_id,
      .approved_by = tenant.owner_user_id,
      .decision_comment = "Confirmed by Nuvra permission gate.",
      .payload = bj::object{{"permissionId", permission_id},
                            {kPayloadKey, approved_call(input.preflight, context.binding)},
                            {"source", "nuvra-runtime-permission-gate"}},
      .requested_at = requested_at,
      .decided_at = requested_at,
      .expires_at = expires_at};
  NUVRA_TRY_LET(storage::Connection connection, storage::open_app_database());
  NUVRA_TRY_LET(company::ApprovalRecord created,
                company::create_approval_record(connection, record));
  return ProviderToolApprovalResult{created.id, permission_id, expires_at};
}

}  // namespace nuvra::domain::plugins
