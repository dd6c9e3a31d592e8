// Completion evidence, effect summaries and the completion decisions.
#include "domain/workflow_capabilities/completion_contracts.h"

#include <cstdint>

#include <boost/json.hpp>

#include "domain/connection_actions/sensitive_text.h"
#include "domain/workflow/node_predicates.h"
#include "domain/workflow_capabilities/completion_verification.h"
#include "domain/workflow_capabilities/node_inputs.h"

#include "utils/text.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

namespace json = boost::json;

// Absent and wrong-typed members both come back as nullopt, so a caller that must tell them apart
// uses optional_text. Comparing the result with a literal is false in both cases.
std::optional<std::string> text(const json::value& v, std::string_view key) {
  const auto* m = json_member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

// Evidence is stored and shown: every reference is a bounded public label, and free text holds
// no credential or address.
bool valid_ref(std::string_view ref) { return connection_actions::is_safe_public_label(ref); }

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (s == v) return true;
  return false;
}

// Lets the identity checks compare optional ids directly: an absent id stays absent, so two absent
// ids are equal.
std::optional<std::string> trimmed(const std::optional<std::string>& v) {
  return v ? trimmed_non_blank_owned(std::string_view(*v)) : std::nullopt;
}

}  // namespace

// Judges the content of a record whose shape read_completion_evidence has already settled. The
// fields are checked one by one first, and the last line then checks that state and status fit
// together.
bool is_valid_completion_evidence(const ActionCompletionEvidence& e) {
  if (e.schema_version != 1 || !one_of(e.route_kind, {"browser", "local", "api"})) return false;
  if (!valid_ref(e.action_id) || !valid_ref(e.route_ref) || !valid_ref(e.invocation_ref))
    return false;
  // The four target ids are optional: an absent one passes, but one that is present must be a
  // public label like the required references.
  for (const auto* id : {&e.connector_id, &e.instance_id, &e.resource_id, &e.grant_id})
    if (*id && !valid_ref(**id)) return false;
  if (!one_of(e.completion_state,
              {"failed", "blocked", "confirmed", "uncertain", "accepted_pending"}))
    return false;
  if (!is_known_verification_method(e.verification_method) ||
      !is_known_verification_status(e.verification_status))
    return false;
  // The limits are inclusive and apply to each list separately: 20 evidence refs plus 20 remote
  // refs pass, 21 in either fails.
  if (e.evidence_refs.size() > 20 || e.remote_refs.size() > 20) return false;
  for (const auto* list : {&e.evidence_refs, &e.remote_refs})
    for (const auto& r : *list)
      if (!valid_ref(r)) return false;
  // Sizes here and for the summary count bytes, not characters. The time is checked for length and
  // sensitive content, not for being a real date.
  if (e.checked_at &&
      (e.checked_at->size() > 64 || connection_actions::contains_sensitive_marker(*e.checked_at)))
    return false;
  if (is_blank(e.summary) || e.summary.size() > 1024 ||
      connection_actions::contains_sensitive_marker(e.summary))
    return false;
  // Two values that are each known can still contradict one another, so a record passing every
  // check above may be refused here.
  return is_consistent_verification(e.completion_state, e.verification_status);
}

namespace {

// The evidence record refuses keys it does not name, at every level.
bool only_keys(const json::object& o, std::initializer_list<std::string_view> keys) {
  // Finds extra keys, not missing ones; the readers below must test for those themselves.
  for (const auto& member : o)
    if (!one_of(member.key(), keys)) return false;
  return true;
}

// A text that may be absent or null; another type does not read.
std::optional<std::optional<std::string>> optional_text(const json::object& o,
                                                        std::string_view key) {
  // The two optional layers carry different answers: an empty outer one means the wrong type, an
  // empty inner one means absent or null. For example, a number gives nullopt, while null gives a
  // filled outer optional holding nothing.
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::nullopt;
  return std::optional<std::string>(std::string(v->get_string()));
}

// A list of texts that must be given.
std::optional<std::vector<std::string>> required_texts(const json::object& o,
                                                       std::string_view key) {
  // Unlike optional_text, absent and null are refused here. An empty array is accepted and gives
  // an empty list, and one element that is not a string refuses the whole list.
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return std::nullopt;
    out.emplace_back(e.get_string());
  }
  return out;
}

}  // namespace

// Settles shape only. A record with schemaVersion 2 or an unknown routeKind still reads, and is
// turned down later by is_valid_completion_evidence, so callers need both steps.
std::optional<ActionCompletionEvidence> read_completion_evidence(const json::value& raw) {
  const json::object* o = raw.if_object();
  if (o == nullptr ||
      !only_keys(*o, {"schemaVersion", "actionId", "routeKind", "routeRef", "invocationRef",
                      "target", "completionState", "verification", "remoteRefs", "summary"}))
    return std::nullopt;
  ActionCompletionEvidence e;
  const auto* version = o->if_contains("schemaVersion");
  if (version == nullptr) return std::nullopt;
  // Boost.JSON keeps signed and unsigned integers as separate kinds, so both are tried. 4294967295
  // reads and 4294967296 does not; a negative number, or a floating-point 1.0, is refused as well.
  if (version->is_int64() && version->get_int64() >= 0 && version->get_int64() <= UINT32_MAX) {
    e.schema_version = version->get_int64();
  } else if (version->is_uint64() && version->get_uint64() <= UINT32_MAX) {
    e.schema_version = static_cast<std::int64_t>(version->get_uint64());
  } else {
    return std::nullopt;
  }
  // Copies a required text into its field and reports whether it was there. A failure part way
  // leaves e half filled, which is harmless because e is then dropped.
  auto need = [&](std::string_view key, std::string& out) {
    auto t = text(raw, key);
    if (t) out = *t;
    return t.has_value();
  };
  if (!need("actionId", e.action_id) || !need("routeKind", e.route_kind) ||
      !need("routeRef", e.route_ref) || !need("invocationRef", e.invocation_ref) ||
      !need("completionState", e.completion_state) || !need("summary", e.summary))
    return std::nullopt;
  // The target object itself is required, yet it may be empty: each id inside it can be absent or
  // null.
  const auto* target = o->if_contains("target");
  if (target == nullptr || !target->is_object() ||
      !only_keys(target->get_object(), {"connectorId", "instanceId", "resourceId", "grantId"}))
    return std::nullopt;
  // Each key is paired with a pointer to its field in e, so the loop fills the record in place.
  const std::pair<std::string_view, std::optional<std::string>*> ids[] = {
      {"connectorId", &e.connector_id},
      {"instanceId", &e.instance_id},
      {"resourceId", &e.resource_id},
      {"grantId", &e.grant_id}};
  for (const auto& [key, slot] : ids) {
    auto id = optional_text(target->get_object(), key);
    // Tests the outer optional only: an id of the wrong type refuses the record, a null id is
    // stored as none.
    if (!id) return std::nullopt;
    *slot = std::move(*id);
  }
  const auto* verification = o->if_contains("verification");
  if (verification == nullptr || !verification->is_object()) return std::nullopt;
  const json::object& v = verification->get_object();
  if (!only_keys(v, {"method", "status", "evidenceRefs", "checkedAt"})) return std::nullopt;
  auto method = text(*verification, "method");
  auto status = text(*verification, "status");
  auto evidence_refs = required_texts(v, "evidenceRefs");
  auto remote_refs = required_texts(*o, "remoteRefs");
  auto checked_at = optional_text(v, "checkedAt");
  // For checked_at this tests the outer optional, so an absent or null checkedAt passes while a
  // numeric one refuses the record.
  if (!method || !status || !evidence_refs || !remote_refs || !checked_at) return std::nullopt;
  e.verification_method = *method;
  e.verification_status = *status;
  e.evidence_refs = std::move(*evidence_refs);
  e.remote_refs = std::move(*remote_refs);
  e.checked_at = std::move(*checked_at);
  // Keeps the record as it was written, so external_effect_summary can pass it on and
  // connection_action_evidence can read it again under the same strict rules.
  e.raw = raw;
  return e;
}

// Missing, malformed and invalid evidence all give nullopt, so for an external write
// check_action_completion reports each of them as a missing contract.
std::optional<ActionCompletionEvidence> completion_evidence_of_result(const json::value& result) {
  const auto* raw = json_member(result, "nuvraCompletionEvidence");
  if (raw == nullptr) return std::nullopt;
  auto e = read_completion_evidence(*raw);
  if (!e || !is_valid_completion_evidence(*e)) return std::nullopt;
  return e;
}

// Builds a receipt with the fields that connection_action_evidence demands of a
// connectionActionReceipt. Key names and the fixed source and status texts must change in both
// places together.
std::optional<json::value> external_effect_summary(const ConnectionActionOutcome& outcome) {
  const auto* runner = json_member(outcome.result, "actionRunner");
  if (runner == nullptr || !runner->is_object()) return std::nullopt;
  const auto invocation = trimmed(text(*runner, "invocationId"));
  const auto node = trimmed(text(*runner, "nodeId"));
  if (!invocation || !node) return std::nullopt;
  auto evidence = completion_evidence_of_result(outcome.result);
  if (!evidence || evidence->completion_state != "confirmed" ||
      evidence->verification_status != "confirmed")
    return std::nullopt;
  // From here the evidence is tied to this very run, so valid evidence from another action,
  // invocation or target yields no summary. With invocationId "inv-7" the reference must be
  // exactly "connector_action_invocation:inv-7".
  if (evidence->action_id != outcome.action_id) return std::nullopt;
  if (evidence->invocation_ref != "connector_action_invocation:" + *invocation) return std::nullopt;
  // Compares optionals as they stand, without trimming: absent on both sides matches, absent on
  // one side does not.
  if (evidence->connector_id != outcome.connector_id ||
      evidence->instance_id != outcome.connection_instance_id ||
      evidence->resource_id != outcome.resource_id || evidence->grant_id != outcome.grant_id)
    return std::nullopt;
  // The usage id is extra information: when it is missing the summary is still made, with
  // usageEventId null.
  json::value usage = nullptr;
  if (const auto* u = json_member(outcome.result, "usageEvent"))
    if (const auto* id = json_member(*u, "id")) usage = *id;
  return json::value(json::object{{"source", "connection_action_runner"},
                                  {"status", "succeeded"},
                                  {"invocationId", *invocation},
                                  {"actionId", outcome.action_id},
                                  {"nodeId", *node},
                                  {"usageEventId", usage},
                                  {"completionEvidence", evidence->raw}});
}

bool is_write_status_complete(std::string_view status, std::string_view action_id,
                              bool external_write) {
  std::string s(trim(status));
  // Lowers ASCII letters only, independent of locale, so "SENT" counts as "sent" and other bytes
  // stay unchanged.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (one_of(s, {"sent", "success", "completed", "succeeded"})) return true;
  // "ready" completes nothing but a web.search that is not an external write. The action id is
  // matched exactly, unlike the status, which was trimmed and lowered.
  return !external_write && action_id == "web.search" && s == "ready";
}

std::expected<std::optional<ActionCompletionEvidence>, CapabilityStepError> check_action_completion(
    const json::value& result, bool external_write) {
  auto evidence = completion_evidence_of_result(result);
  // A read succeeds whatever its evidence says, even with a failed state or no evidence; the
  // caller gets what was found.
  if (!external_write) return evidence;
  if (!evidence)
    return step_error("action_completion_contract_missing",
                      "The external write returned without a completion contract.");
  // Tested before the verification status, so a pending write is reported as pending whatever that
  // status is.
  if (evidence->completion_state == "accepted_pending")
    return step_error("action_completion_pending",
                      "The provider accepted the write, but the target resource is not confirmed "
                      "yet.");
  if (evidence->completion_state == "confirmed" && evidence->verification_status == "confirmed")
    return evidence;
  // A mismatch decides here whatever the remaining state is; failed, blocked or uncertain records
  // without one fall through to the uncertain error.
  if (evidence->verification_status == "mismatch")
    return step_error("action_completion_mismatch",
                      "The target resource does not match the requested postcondition.");
  return step_error("action_completion_uncertain",
                    "The external effect may have occurred and requires reconciliation.");
}

bool is_effectful_capability(std::string_view id) {
  if (id.size() >= 6 && id.ends_with(".write")) return true;
  return one_of(
      id, {"task.write", "calendar.event.write", "calendar.event.create", "message.send",
           "delivery.publish", "browser.click", "browser.type", "browser.submit_form",
           "browser.upload_file", "browser.download_file", "web.fill_form", "web.upload_to_site",
           "web.download_from_site", "audio.music", "audio.dubbing", "audio.transcribe",
           "audio.synthesize", "audio.voice_change", "audio.sound_effects"});
}

json::value external_action_descriptor(const workflow::WorkflowNode& node) {
  // Passes the effect rule in as a callback, so the descriptor follows the same list as
  // is_effectful_capability.
  return workflow::external_action_descriptor(
      node, node_capability_id(node),
      [](std::string_view id) { return is_effectful_capability(id); });
}

namespace {

const json::value* pointer(const json::value& v, std::string_view ptr) {
  // With an error code, find_pointer returns null for a path that does not resolve instead of
  // throwing. A JSON null found at the path is still a non-null pointer.
  boost::system::error_code ec;
  return v.find_pointer(ptr, ec);
}

// Blankness is only tested; the text is returned with its surrounding spaces intact.
std::optional<std::string> non_blank_text(const json::value& v, std::string_view key) {
  auto t = text(v, key);
  if (!t || is_blank(*t)) return std::nullopt;
  return t;
}

// The out-parameter separates two kinds of nullopt: decided false means this was not a successful
// HTTP write and other proof may be tried, decided true means it was one but has no confirmed
// receipt.
std::optional<std::string> http_write_evidence(const workflow::WorkflowNode& node,
                                               const json::value& output, bool& decided) {
  const json::value* method = pointer(output, "/request/method");
  const json::value* status = pointer(output, "/response/statusCode");
  if (method == nullptr || !method->is_string() ||
      !one_of(method->get_string(), {"POST", "PATCH", "DELETE", "PUT"}))
    return std::nullopt;
  if (status == nullptr || !(status->is_int64() || status->is_uint64())) return std::nullopt;
  // Capping an unsigned code at 1000 keeps the cast in range. A huge value therefore cannot wrap
  // into 200 to 299, while 201 stays 201.
  const auto code =
      status->is_int64()
          ? status->get_int64()
          : static_cast<std::int64_t>(std::min<std::uint64_t>(status->get_uint64(), 1000));
  if (code < 200 || code > 299) return std::nullopt;
  // Set before the body is looked up, so a 204 without JSON ends the search with no proof.
  decided = true;
  const json::value* body = pointer(output, "/response/json");
  if (body == nullptr) return std::nullopt;
  return confirmed_http_effect_receipt_ref(node, *body);
}

std::optional<std::string> audit_evidence(const json::value& output) {
  const auto* audit = json_member(output, "auditRef");
  if (audit == nullptr || !audit->is_object()) return std::nullopt;
  const auto source = text(*audit, "source");
  if (source == "channel.message.send") {
    if (text(*audit, "status") != "sent") return std::nullopt;
    return non_blank_text(*audit, "externalRef");
  }
  // The external reference is preferred, with "completed" as the fallback. It must be non-blank
  // text too: a boolean true there proves nothing.
  if (source == "app_connections") {
    if (auto ref = non_blank_text(*audit, "externalRef")) return ref;
    return non_blank_text(*audit, "completed");
  }
  return std::nullopt;
}

std::optional<std::string> connection_action_evidence(const workflow::WorkflowNode& node,
                                                      const json::value& output,
                                                      const json::value& projection) {
  // The action id comes from the node, not from the output, so the receipt is measured against
  // what the node was set up to do. Without one there is nothing to prove.
  const json::value descriptor = external_action_descriptor(node);
  const auto action = text(descriptor, "actionId");
  if (!action || !output.is_object()) return std::nullopt;
  const auto* receipt = json_member(output, "connectionActionReceipt");
  if (receipt == nullptr || !receipt->is_object()) return std::nullopt;
  if (text(*receipt, "source") != "connection_action_runner" ||
      text(*receipt, "status") != "succeeded" || text(*receipt, "actionId") != action ||
      text(*receipt, "nodeId") != node.id)
    return std::nullopt;
  const auto invocation = trimmed(text(*receipt, "invocationId"));
  if (!invocation) return std::nullopt;
  const auto* raw = json_member(*receipt, "completionEvidence");
  // The stored evidence is read and validated afresh, so a receipt's own "succeeded" status is not
  // enough.
  auto evidence = raw == nullptr ? std::nullopt : read_completion_evidence(*raw);
  if (!evidence || !is_valid_completion_evidence(*evidence)) return std::nullopt;
  if (evidence->action_id != *action || evidence->completion_state != "confirmed" ||
      evidence->verification_status != "confirmed" ||
      evidence->invocation_ref != "connector_action_invocation:" + *invocation)
    return std::nullopt;
  const std::pair<const std::optional<std::string>*, std::string_view> targets[] = {
      {&evidence->connector_id, "connectorId"},
      {&evidence->instance_id, "instanceId"},
      {&evidence->resource_id, "resourceId"},
      {&evidence->grant_id, "grantId"}};
  // The evidence must name the same target as the node's projection. Both sides are trimmed, and
  // an id absent from one must be absent from the other.
  for (const auto& [have, key] : targets)
    if (trimmed(*have) != trimmed(text(projection, key))) return std::nullopt;
  // The first remote reference is the preferred proof. A confirmed action without any still
  // returns its invocation reference.
  if (!evidence->remote_refs.empty()) return evidence->remote_refs.front();
  return evidence->invocation_ref;
}

}  // namespace

std::optional<std::string> step_completion_evidence(const workflow::WorkflowNode& node,
                                                    const json::value& output) {
  if (node_capability_id(node) == std::optional<std::string>("http.request")) {
    bool decided = false;
    auto ref = http_write_evidence(node, output, decided);
    // Returns even when ref is empty, so a successful HTTP write without a receipt cannot be
    // proven by the projection routes below.
    if (decided) return ref;
  }
  const auto* projection = json_member(node.metadata, "connectionWorkflowProjection");
  // Channel operations are proven by their audit reference alone; other projections need a full
  // connection action receipt.
  if (projection != nullptr && projection->is_object() &&
      text(*projection, "sourceKind") == "channel_operation")
    return audit_evidence(output);
  if (projection == nullptr || !projection->is_object()) return std::nullopt;
  return connection_action_evidence(node, output, *projection);
}

}  // namespace nuvra::domain::workflow_capabilities
