// Completion signals and completion evidence.
#include "domain/connectors/service/completion_evidence.h"

#include <algorithm>
#include <initializer_list>

#include <boost/json.hpp>

#include "domain/connection_actions/sensitive_text.h"
#include "domain/workflow_capabilities/completion_verification.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace json = boost::json;
using connection_actions::contains_sensitive_marker;
using connection_actions::is_safe_public_label;
using workflow_capabilities::is_consistent_verification;
using workflow_capabilities::is_known_verification_method;
using workflow_capabilities::is_known_verification_status;

constexpr std::string_view kUnknownOutcomeSummary =
    "Provider dispatch completed with an unknown external outcome.";

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool all_labels(const std::vector<std::string>& refs) {
  return std::all_of(refs.begin(), refs.end(),
                     [](const std::string& r) { return is_safe_public_label(r); });
}

bool valid_summary(std::string_view summary) {
  return !trim(summary).empty() && summary.size() <= 1024 && !contains_sensitive_marker(summary);
}

bool valid_checked_at(const std::optional<std::string>& at) {
  return !at || (at->size() <= 64 && !contains_sensitive_marker(*at));
}

const json::value* member(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(key);
}

bool non_blank_text_at(const json::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  const json::value* found = v.find_pointer(pointer, ec);
  return found != nullptr && found->is_string() && !trim(found->get_string()).empty();
}

bool has_valid_operation(const json::value& detail) {
  const json::value* op = member(detail, "nuvraOperation");
  return op != nullptr && from_json_value<records::ConnectionCapabilityOperationEnvelope>(*op);
}

// Whether the response alone shows the action completed (no signal present).
bool response_contract_confirms(const ConnectorActionResult& r) {
  const std::string& c = r.capability_id;
  const json::value& o = r.output_json;
  if (c == "chat.generate")
    return non_blank_text_at(o, "/text") || non_blank_text_at(o, "/content") ||
           non_blank_text_at(o, "/message");
  if (has_valid_operation(r.detail_json)) return false;
  if (const json::value* w = member(r.route.detail_json, "writeOperation");
      w && w->is_bool() && w->get_bool())
    return false;
  for (std::string_view suffix :
       {".create", ".write", ".update", ".delete", ".send", ".publish", ".upload", ".submit",
        ".click", ".type", ".generate", ".synthesize", ".transcribe"}) {
    if (c.ends_with(suffix)) return false;
  }
  if (c == "table.read") {
    if (!o.is_object()) return false;
    if (const json::value* n = member(o, "rowCount")) {
      if (n->is_uint64()) return true;
      if (n->is_int64() && n->get_int64() >= 0) return true;
      if (n->is_double()) {
        const double d = n->get_double();
        if (d >= 0 && d == static_cast<double>(static_cast<long long>(d))) return true;
      }
    }
    const json::value* rows = member(o, "rows");
    return rows != nullptr && rows->is_array();
  }
  if (c == "document.read")
    return non_blank_text_at(o, "/text") || non_blank_text_at(o, "/content") ||
           non_blank_text_at(o, "/body");
  switch (o.kind()) {
    case json::kind::null:
      return false;
    case json::kind::bool_:
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return true;
    case json::kind::string:
      return !trim(o.get_string()).empty();
    case json::kind::array:
      return !o.get_array().empty();
    case json::kind::object:
      return !o.get_object().empty();
  }
  return false;
}

std::optional<std::string> label_or_null(std::string_view v) {
  if (!is_safe_public_label(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<ConnectionCompletionSignalV1> read_completion_signal(
    const ConnectorActionResult& result) {
  const json::value* raw = member(result.detail_json, "nuvraCompletionSignal");
  if (raw == nullptr) return std::nullopt;
  auto signal = from_json_value<ConnectionCompletionSignalV1>(*raw);
  if (!signal) return std::nullopt;
  const auto& s = *signal;
  if (s.schema_version != 1 || !is_known_verification_method(s.method) ||
      !is_known_verification_status(s.status))
    return std::nullopt;
  if (s.evidence_refs.size() > 20 || s.remote_refs.size() > 20) return std::nullopt;
  if (!all_labels(s.evidence_refs) || !all_labels(s.remote_refs)) return std::nullopt;
  if (!valid_summary(s.summary) || !valid_checked_at(s.checked_at)) return std::nullopt;
  return std::move(*signal);
}

json::value unknown_outcome_signal_json() {
  return json::object{{"schemaVersion", 1},          {"method", "none"},
                      {"status", "unverifiable"},    {"evidenceRefs", json::array()},
                      {"remoteRefs", json::array()}, {"summary", kUnknownOutcomeSummary},
                      {"checkedAt", now_rfc3339()}};
}

ActionCompletionEvidenceV1 build_action_completion_evidence(const ConnectorActionResult& r,
                                                            std::string_view invocation_id) {
  const std::optional<ConnectionCompletionSignalV1> s = read_completion_signal(r);
  const std::string t = ascii_lowercase(trim(r.status));
  bool unknown = false;
  {
    boost::system::error_code ec;
    const json::value* o = r.detail_json.find_pointer("/usageEvent/outcome", ec);
    unknown = o != nullptr && o->is_string() && o->get_string() == "unknown_outcome";
  }
  ActionCompletionEvidenceV1 e;
  auto set = [&](std::string_view state, std::string_view status, std::string_view method,
                 std::string_view summary) {
    e.completion_state = std::string(state);
    e.verification.status = std::string(status);
    e.verification.method = std::string(method);
    e.summary = std::string(summary);
  };
  if (t == "blocked") {
    set("blocked", "unverifiable", "none", "Action was blocked before completion.");
  } else if (unknown) {
    set("uncertain", "unverifiable", s ? std::string_view(s->method) : "none",
        s ? std::string_view(s->summary) : kUnknownOutcomeSummary);
  } else if (!one_of(t, {"sent", "ready", "success", "pending", "completed", "succeeded"})) {
    set("failed", "mismatch", "none", "Action execution failed.");
  } else if (s && s->status == "confirmed") {
    set("confirmed", "confirmed", s->method, s->summary);
  } else if (s && s->status == "mismatch") {
    set("failed", "mismatch", s->method, s->summary);
  } else if (s && s->status == "pending") {
    set("accepted_pending", "pending", s->method, s->summary);
  } else if (s) {
    set("uncertain", "unverifiable", s->method, s->summary);
  } else if (response_contract_confirms(r)) {
    set("confirmed", "confirmed", "response_contract",
        "Action returned a non-empty bounded response.");
  } else {
    set("uncertain", "unverifiable", "none",
        "Action returned without a bounded completion verification signal.");
  }
  e.invocation_ref = "connector_action_invocation:" + std::string(invocation_id);
  e.verification.evidence_refs.push_back(e.invocation_ref);
  if (s) {
    for (const std::string& ref : s->evidence_refs) {
      if (e.verification.evidence_refs.size() >= 20) break;
      if (std::find(e.verification.evidence_refs.begin(), e.verification.evidence_refs.end(),
                    ref) == e.verification.evidence_refs.end())
        e.verification.evidence_refs.push_back(ref);
    }
    e.remote_refs = s->remote_refs;
  }
  e.verification.checked_at = s && s->checked_at ? *s->checked_at : now_rfc3339();
  e.action_id = r.capability_id;
  e.route_ref = is_safe_public_label(r.route.route_id)
                    ? r.route.route_id
                    : "connection:" + r.route.connector_id + ":" + r.capability_id;
  const std::string& c = r.capability_id;
  if (r.route.connector_id == "browser_automation" || c.starts_with("browser.") ||
      (c.starts_with("web.") && c != "web.search")) {
    e.route_kind = "browser";
  } else if (r.route.instance.source_kind.starts_with("local")) {
    e.route_kind = "local";
  } else {
    e.route_kind = "api";
  }
  e.target.connector_id = label_or_null(r.route.connector_id);
  e.target.instance_id = label_or_null(r.route.instance.id);
  if (r.route.resource) e.target.resource_id = label_or_null(r.route.resource->id);
  e.target.grant_id = label_or_null(r.route.grant.id);
  e.schema_version = 1;
  return e;
}

bool is_valid_completion_evidence(const ActionCompletionEvidenceV1& e) {
  if (e.schema_version != 1 || !is_safe_public_label(e.action_id)) return false;
  if (!one_of(e.route_kind, {"browser", "local", "api"})) return false;
  if (!is_safe_public_label(e.route_ref) || !is_safe_public_label(e.invocation_ref)) return false;
  for (const auto* v :
       {&e.target.connector_id, &e.target.instance_id, &e.target.resource_id, &e.target.grant_id}) {
    if (*v && !is_safe_public_label(**v)) return false;
  }
  if (!one_of(e.completion_state,
              {"confirmed", "accepted_pending", "uncertain", "failed", "blocked"}))
    return false;
  if (!is_known_verification_method(e.verification.method) ||
      !is_known_verification_status(e.verification.status))
    return false;
  if (e.verification.evidence_refs.size() > 20 || !all_labels(e.verification.evidence_refs))
    return false;
  if (!valid_checked_at(e.verification.checked_at)) return false;
  if (e.remote_refs.size() > 20 || !all_labels(e.remote_refs)) return false;
  if (!valid_summary(e.summary)) return false;
  return is_consistent_verification(e.completion_state, e.verification.status);
}

std::optional<ActionCompletionEvidenceV1> read_completion_evidence(const json::value& value) {
  auto e = from_json_value<ActionCompletionEvidenceV1>(value);
  if (!e || !is_valid_completion_evidence(*e)) return std::nullopt;
  return std::move(*e);
}

}  // namespace nuvra::domain::connectors::service
