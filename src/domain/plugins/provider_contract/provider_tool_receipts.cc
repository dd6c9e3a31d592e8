/*
 * Turns the outcome of an admitted provider tool call into a receipt, a list of canonical chat
 * events and one audit line. record_provider_tool_receipt drives it: it checks the outcome against
 * a table of statuses, scans its texts for secrets, fills the receipt from the ticket and the
 * outcome, builds the events and appends the audit line last. Outcomes of adapter executors face
 * stricter rules, and their ticket is put through the gate again first. Receipt ids are derived
 * from the outcome, so recording the same one twice adds no second audit line; the check for that
 * and the append share one lock.
 */
#include "domain/plugins/provider_contract/provider_tool_receipts.h"

#include <algorithm>
#include <mutex>

#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "domain/plugins/provider_contract/provider_text_checks.h"
#include "runtime/canonical/canonical_event.h"
#include "utils/hash.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;
namespace ops = domain::operations;
using runtime::canonical::CanonicalChatEvent;

// Refusals decided here use one of these two codes and do not say which check failed. Even the
// gate's own error is replaced by the first one when an adapter ticket is checked again.
constexpr std::string_view kInvalid = "provider_receipt_invalid";
constexpr std::string_view kRedaction = "provider_redaction_failed";
constexpr std::string_view kArtifactRefPrefix = "nuvra-artifact://";
constexpr std::string_view kConnectionExecutionPrefix = "nuvra-connection-execution:";

Error invalid() { return Error(std::string(kInvalid)); }

// The effect states each status allows, and whether the status counts as a failure.
struct StatusRule {
  std::string_view status;
  std::vector<std::string_view> effect_states;
  bool failure;
};
// Built once on first use and never changed, so the pointers handed out by rule_of stay good. The
// views refer to string literals. Cancelled counts as a failure, which makes its audit line an
// error and sets isError on its event; pending does not.
const std::vector<StatusRule>& status_rules() {
  static const std::vector<StatusRule> kRules{{"succeeded", {"executed", "published"}, false},
                                              {"cancelled", {"cancelled"}, true},
                                              {"pending", {"pending"}, false},
                                              {"blocked", {"blocked"}, true},
                                              {"needs_connection", {"blocked"}, true},
                                              {"failed", {"blocked", "unknown"}, true}};
  return kRules;
}

// Returns null for an unknown status. The recorder refuses that, while the event builder treats it
// as not a failure.
const StatusRule* rule_of(std::string_view status) {
  for (const StatusRule& rule : status_rules()) {
    if (rule.status == status) return &rule;
  }
  return nullptr;
}

bool is_effect_state(std::string_view state) {
  for (std::string_view s :
       {"executed", "published", "cancelled", "blocked", "pending", "unknown"}) {
    if (s == state) return true;
  }
  return false;
}

// The prefix has 16 characters, so a valid id has exactly 80. The length is checked first, which
// keeps the iterator offset below within the text. Upper-case hex is refused.
bool is_ticket_id(std::string_view id) {
  constexpr std::string_view kPrefix = "provider-ticket-";
  if (id.size() != kPrefix.size() + 64 || !id.starts_with(kPrefix)) return false;
  return std::all_of(id.begin() + kPrefix.size(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Copies what a caller would have sent. Fields the gate works out for itself, such as the manifest
// digest, effect and operation mode, are left out so that they come from stored state and can be
// compared. The optional approval and key are copied as optionals, because absent and empty are
// different.
PluginProviderToolPreflightInput preflight_of(const PluginProviderToolExecutionTicket& t) {
  PluginProviderToolPreflightInput in;
  in.request_id = t.request_id;
  in.run_id = t.run_id;
  in.plugin_id = t.plugin_id;
  in.plugin_version = t.plugin_version;
  in.package_digest = t.package_digest;
  in.capability_id = t.capability_id;
  in.binding_id = t.binding_id;
  in.catalog_digest = t.catalog_digest;
  in.tool_id = t.tool_id;
  in.tool_schema_digest = t.tool_schema_digest;
  in.resource_grant_id = t.resource_grant_id;
  in.approval_id = t.approval_id;
  in.idempotency_key = t.idempotency_key;
  return in;
}

// An adapter executor ticket is only taken when it is still the ticket the gate would issue.
Status check_adapter_ticket(const PluginProviderToolExecutionTicket& t) {
  if (!is_labelled_sha256_digest(t.package_digest) ||
      !is_labelled_sha256_digest(t.manifest_digest) || !is_sha256_digest_text(t.catalog_digest) ||
      !is_sha256_digest_text(t.tool_schema_digest) || !is_safe_identifier(t.resource_grant_id) ||
      !is_safe_identifier(t.binding_id) || !is_ticket_id(t.ticket_id)) {
    return fail(invalid());
  }
  // Asks the gate again at the time of recording, so a binding revoked or an approval expired
  // since the call began makes the receipt invalid. The comparison then catches a ticket whose
  // other fields were altered, such as the operation mode that picks the outcome rules.
  auto fresh = preflight_provider_tool(preflight_of(t));
  if (!fresh || execution_tickets_differ(*fresh, t)) return fail(invalid());
  return ok();
}

// The limit of 256 is in bytes, and the title must already be trimmed. Slashes in either direction
// are refused, so "report 1" can pass but "docs/report 1" cannot.
bool is_artifact_title(std::string_view title) {
  return !title.empty() && title.size() <= 256 && trim(title) == title &&
         !has_control_character(title) && title.find('/') == std::string_view::npos &&
         title.find('\\') == std::string_view::npos &&
         title.find("://") == std::string_view::npos && !text_has_secret_marker(title);
}

// The prefix must be tested first: substr throws when its start lies beyond the end of the text.
bool is_artifact_ref(std::string_view ref) {
  return ref.starts_with(kArtifactRefPrefix) &&
         is_safe_artifact_id(ref.substr(kArtifactRefPrefix.size()));
}

// The operation-mode rules of an adapter executor outcome.
Status check_adapter_outcome(const PluginProviderToolReceiptInput& input) {
  const bool succeeded = input.status == "succeeded";
  // Artifacts may come only with success, whatever the mode. The pollable branch relies on this
  // when it returns early for other statuses.
  if (!input.artifact_candidates.empty() && !succeeded) return fail(invalid());
  const std::string& mode = input.ticket.operation_mode;
  if (mode == "synchronous") {
    if (!input.artifact_candidates.empty()) return fail(invalid());
    // A synchronous success must name the execution that produced it. Other statuses may leave the
    // reference out, but one that is given must have the same form.
    if (input.output_ref) {
      const std::string_view ref = *input.output_ref;
      if (!ref.starts_with(kConnectionExecutionPrefix) ||
          !is_sha256_digest_text(ref.substr(kConnectionExecutionPrefix.size()))) {
        return fail(invalid());
      }
    } else if (succeeded) {
      return fail(invalid());
    }
    return ok();
  }
  if (mode == "pollable") {
    // With a reference, its form decides; without one, the outcome is refused only if it
    // succeeded. A pending call with no reference therefore passes and a succeeded one does not.
    if (input.output_ref ? !is_artifact_ref(*input.output_ref) : succeeded) return fail(invalid());
    if (!succeeded || input.artifact_candidates.empty()) return ok();
    bool output_named = false;
    for (const PluginProviderArtifactCandidateInput& c : input.artifact_candidates) {
      if (!is_safe_artifact_id(c.artifact_id) || !is_safe_artifact_id(c.kind) ||
          !is_artifact_title(c.title) ||
          c.output_ref != std::string(kArtifactRefPrefix) + c.artifact_id) {
        return fail(invalid());
      }
      // At least one candidate has to be the artifact that the outcome names as its output;
      // otherwise the list and the output would describe different results.
      if (c.output_ref == input.output_ref) output_named = true;
    }
    return output_named ? ok() : fail(invalid());
  }
  // A mode other than these two has no rules here and is refused.
  return fail(invalid());
}

// Returns views into the input, so the list must not outlive it. Status and effect state are left
// out because the table limits them to fixed words, and ticket texts are left out too, which is
// why the recorder checks the request and run ids separately.
std::vector<std::string_view> scanned_texts(const PluginProviderToolReceiptInput& input) {
  std::vector<std::string_view> texts{input.output_summary};
  for (const std::optional<std::string>* o :
       {&input.operation_id, &input.output_ref, &input.error_code}) {
    if (*o) texts.emplace_back(**o);
  }
  for (const std::string& ref : input.provenance_refs) texts.emplace_back(ref);
  for (const PluginProviderArtifactCandidateInput& c : input.artifact_candidates) {
    texts.insert(texts.end(), {c.artifact_id, c.kind, c.title});
    if (c.output_ref) texts.emplace_back(*c.output_ref);
  }
  return texts;
}

// Hashes six texts: ticket id, status, effect state, operation id, output reference and error
// code. Absent and empty count as the same. The summary, retryable flag, provenance and artifacts
// are not part of it, so a repeat that differs only in its summary gets the same receipt id. A
// pending outcome and its later success get different ids.
std::string receipt_id(const PluginProviderToolReceiptInput& input) {
  const std::string joined = input.ticket.ticket_id + "\n" + input.status + "\n" +
                             input.effect_state + "\n" + input.operation_id.value_or("") + "\n" +
                             input.output_ref.value_or("") + "\n" + input.error_code.value_or("");
  return "provider-receipt-" + sha256_hex_of_bytes(joined);
}

// Writes an absent text as null, so the member is still present in the JSON.
bj::value optional_value(const std::optional<std::string>& text) {
  return text ? bj::value(*text) : bj::value(nullptr);
}

bj::array text_array(const std::vector<std::string>& texts) {
  bj::array out;
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

bj::object redaction_object() {
  return bj::object{{"credentialValuesIncluded", false}, {"secretsIncluded", false}};
}

OrderedJson event_value(const CanonicalChatEvent& event) {
  return OrderedJson(runtime::canonical::serialize_canonical_chat_event_value(event));
}

// Serialises the duplicate check and the append of receipt audit lines in this process.
std::mutex& receipt_audit_mutex() {
  static std::mutex m;
  return m;
}

Status append_receipt_audit(const ProviderToolReceipt& receipt, bool failure) {
  const std::string id = "audit-" + receipt.receipt_id;
  // The lock covers the read as well as the append. Were it taken only for the append, two threads
  // could both miss the id and write the line twice.
  std::lock_guard<std::mutex> guard(receipt_audit_mutex());
  for (const ops::OperationsAuditEvent& event : ops::read_operations_audit_log()) {
    // A repeat counts as success and leaves the first line as it was, with its original summary
    // and time. This makes it possible to record again after a lost answer.
    if (event.id == id) return ok();
  }
  bj::value payload = to_json_value(receipt);
  // The redaction note is added to the audit payload alone; the receipt handed back to the caller
  // does not carry it.
  payload.as_object()["redaction"] = redaction_object();
  ops::OperationsAuditEvent event;
  event.id = id;
  event.source = ops::OperationsAuditSource::kOperations;
  event.level = failure ? ops::OperationsAuditLevel::kError : ops::OperationsAuditLevel::kInfo;
  event.action = "plugin.provider_tool.receipt";
  event.summary = receipt.output_summary;
  event.detail = receipt.plugin_id + " / " + receipt.tool_id + " / " + receipt.request_id;
  event.payload_json = std::move(payload);
  event.occurred_at = now_rfc3339();
  event.related_resource_id = receipt.plugin_id;
  return ops::append_operations_audit_event(event);
}

}  // namespace

// Names the plugin, binding, grant, tool and receipt behind an artifact, so that it can be traced
// without the receipt at hand. Designated initialisers must follow the order of the struct's
// declaration, so a new field has to go in its matching place.
bj::value foreign_plugin_provider_provenance(std::string_view source,
                                             const ProviderToolReceipt& r) {
  const PluginProviderToolProvenance provenance{.source = std::string(source),
                                                .plugin_id = r.plugin_id,
                                                .plugin_version = r.plugin_version,
                                                .package_digest = r.package_digest,
                                                .capability_id = r.capability_id,
                                                .binding_id = r.binding_id,
                                                .provider_kind = r.provider_kind,
                                                .provider_id = r.provider_id,
                                                .resource_grant_id = r.resource_grant_id,
                                                .approval_id = r.approval_id,
                                                .catalog_digest = r.catalog_digest,
                                                .tool_id = r.tool_id,
                                                .tool_schema_digest = r.tool_schema_digest,
                                                .request_id = r.request_id,
                                                .receipt_id = r.receipt_id,
                                                .provenance_refs = r.provenance_refs};
  return to_json_value(provenance);
}

// The events come in a fixed order: started, then for a pending call one progress delta and
// nothing more, otherwise completed followed by one event per candidate. A success with two
// artifacts gives four events, a pending call two. The request id serves as toolCallId and ties
// them together.
std::vector<OrderedJson> build_provider_tool_receipt(
    const ProviderToolReceipt& receipt,
    const std::vector<PluginProviderArtifactCandidateInput>& candidates) {
  const std::string name = "plugin.provider." + receipt.provider_kind + "." + receipt.tool_id;
  std::vector<OrderedJson> events;
  CanonicalChatEvent started{.type = "tool.started", .fields = {}, .ts = std::nullopt};
  started.set("toolCallId", bj::value(receipt.request_id))
      .set("name", bj::value(name))
      .set("title", bj::value(receipt.tool_id))
      .set("summary", bj::value("Provider tool execution passed Nuvra preflight."))
      .set("scope", bj::value("plugin_provider"));
  events.push_back(event_value(started));
  // A pending call gets no completed event, since its result is not known yet. The recorder has
  // already made sure that the operation id is there for this text.
  if (receipt.status == "pending") {
    CanonicalChatEvent delta{.type = "tool.output.delta", .fields = {}, .ts = std::nullopt};
    delta.set("toolCallId", bj::value(receipt.request_id))
        .set("text",
             bj::value("Provider operation " + receipt.operation_id.value_or("") + " is pending."))
        .set("stream", bj::value("progress"));
    events.push_back(event_value(delta));
    return events;
  }
  bj::object result;  // the receipt's members in their written order
  const bj::value written = to_json_value(receipt);
  for (const auto& member : written.as_object()) {
    // The summary is left out of the result because it goes into the event's own summary member
    // below.
    if (member.key() == "schemaVersion" || member.key() == "outputSummary") continue;
    result.emplace(member.key(), member.value());
  }
  const StatusRule* rule = rule_of(receipt.status);
  const bool failure = rule != nullptr && rule->failure;
  CanonicalChatEvent completed{.type = "tool.completed", .fields = {}, .ts = std::nullopt};
  completed.set("toolCallId", bj::value(receipt.request_id))
      .set("name", bj::value(name))
      .set("result", bj::value(std::move(result)))
      .set("summary", bj::value(receipt.output_summary))
      .set("isError", bj::value(failure));
  // A failure always carries a message: a cancelled call without an error code reports
  // "provider_operation_failed".
  if (failure) {
    completed.set("errorMessage",
                  bj::value(receipt.error_code.value_or("provider_operation_failed")));
  }
  events.push_back(event_value(completed));
  for (const PluginProviderArtifactCandidateInput& c : candidates) {
    CanonicalChatEvent created{.type = "artifact.created", .fields = {}, .ts = std::nullopt};
    created.set("artifact", bj::object{{"artifactId", c.artifact_id},
                                       {"kind", c.kind},
                                       {"title", c.title},
                                       {"outputRef", optional_value(c.output_ref)},
                                       {"receiptId", receipt.receipt_id},
                                       {"requestId", receipt.request_id},
                                       {"provenanceRefs", text_array(receipt.provenance_refs)},
                                       {"provenance", foreign_plugin_provider_provenance(
                                                          "foreign_plugin_provider", receipt)}});
    events.push_back(event_value(created));
  }
  return events;
}

Result<ProviderToolReceiptResult> record_provider_tool_receipt(
    const PluginProviderToolReceiptInput& input) {
  const PluginProviderToolExecutionTicket& t = input.ticket;
  const bool adapter = t.provider_kind == "adapter_executor";
  // The ticket comes before the outcome, because the outcome rules depend on the ticket's
  // operation mode.
  if (adapter) NUVRA_TRY(check_adapter_ticket(t));

  const StatusRule* rule = rule_of(input.status);
  // The null check must stay first, since the last condition reads the rule. Status and effect
  // state have to fit together: "succeeded" with "blocked" is refused although both words are
  // known. Counts equal to the limits are accepted.
  if (rule == nullptr || !is_effect_state(input.effect_state) || is_blank(input.output_summary) ||
      input.artifact_candidates.size() > kProviderReceiptMaxArtifacts ||
      input.provenance_refs.size() > kProviderReceiptMaxProvenanceRefs ||
      std::find(rule->effect_states.begin(), rule->effect_states.end(), input.effect_state) ==
          rule->effect_states.end()) {
    return fail(invalid());
  }
  const std::vector<std::string_view> texts = scanned_texts(input);
  if (adapter) {
    // This scan runs before the form checks, so an output reference that holds a secret is
    // reported as a redaction failure and not just as invalid.
    if (text_names_secret(t.request_id) || text_names_secret(t.run_id) ||
        std::any_of(texts.begin(), texts.end(),
                    [](std::string_view text) { return text_names_secret(text); })) {
      return fail(std::string(kRedaction));
    }
    NUVRA_TRY(check_adapter_outcome(input));
  }
  // Without an operation id nobody could ask later how the pending call ended.
  if (input.status == "pending" && (!input.operation_id || is_blank(*input.operation_id))) {
    return fail(invalid());
  }
  // Applies to each provider kind and covers the full summary, before it is shortened for the
  // receipt, so a marker in the part that would be cut off is still found.
  if (std::any_of(texts.begin(), texts.end(),
                  [](std::string_view text) { return text_has_secret_marker(text); })) {
    return fail(std::string(kRedaction));
  }

  ProviderToolReceipt r;
  r.receipt_id = receipt_id(input);
  r.ticket_id = t.ticket_id;
  r.request_id = t.request_id;
  r.run_id = t.run_id;
  r.plugin_id = t.plugin_id;
  r.plugin_version = t.plugin_version;
  r.manifest_digest = t.manifest_digest;
  r.package_digest = t.package_digest;
  r.capability_id = t.capability_id;
  r.binding_id = t.binding_id;
  r.provider_kind = t.provider_kind;
  r.provider_id = t.provider_id;
  r.resource_grant_id = t.resource_grant_id;
  r.connection_grant_resource_id = t.connection_grant_resource_id;
  r.connection_grant_capability_id = t.connection_grant_capability_id;
  r.connection_grant_scope_kind = t.connection_grant_scope_kind;
  r.connection_grant_scope_id = t.connection_grant_scope_id;
  r.approval_id = t.approval_id;
  r.catalog_digest = t.catalog_digest;
  r.tool_id = t.tool_id;
  r.tool_schema_digest = t.tool_schema_digest;
  r.status = input.status;
  r.effect_state = input.effect_state;
  r.operation_id = input.operation_id;
  r.output_summary = std::string(truncate_chars(input.output_summary, kProviderReceiptSummaryChars));
  r.output_ref = input.output_ref;
  for (const PluginProviderArtifactCandidateInput& c : input.artifact_candidates) {
    // The receipt keeps just the ids of the artifacts. Their kinds and titles travel in the
    // artifact events.
    r.artifact_ids.push_back(c.artifact_id);
  }
  if (adapter) {
    // The receipt vouches only for what the gate pinned, not for references the tool chose.
    r.provenance_refs = {"plugin-package:" + t.package_digest, "plugin-binding:" + t.binding_id,
                         "connection-grant:" + t.resource_grant_id,
                         "foreign-host-catalog:" + t.catalog_digest,
                         "foreign-host-tool-schema:" + t.tool_schema_digest};
    // The reference has already passed the mode's form check, so it is either a connection
    // execution or an artifact reference.
    if (input.output_ref) r.provenance_refs.push_back(*input.output_ref);
  } else {
    r.provenance_refs = input.provenance_refs;
  }
  r.error_code = input.error_code;
  r.retryable = input.retryable;

  ProviderToolReceiptResult result;
  // The events must be built before the receipt is moved into the result; afterwards r no longer
  // holds its texts.
  result.canonical_events = build_provider_tool_receipt(r, input.artifact_candidates);
  result.receipt = std::move(r);
  // Last on purpose: nothing is logged for an outcome that was refused. If the append fails, the
  // caller gets the error and neither receipt nor events, and a new attempt arrives at the same
  // audit id.
  NUVRA_TRY(append_receipt_audit(result.receipt, rule->failure));
  return result;
}

}  // namespace nuvra::domain::plugins
