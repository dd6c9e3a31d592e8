// Result shaping and bounds of connection actions.
#include "domain/connectors/service/action_results.h"

#include <algorithm>
#include <initializer_list>
#include <map>

#include <boost/json.hpp>

#include "domain/connectors/secret_vault/secret_vault.h"
#include "domain/connectors/service/completion_evidence.h"
#include "utils/json_members.h"
#include "utils/listing_text.h"
#include "utils/ordered_json.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service {
namespace {

namespace json = boost::json;

// Checked after the vault's own codes.
constexpr std::string_view kReasonCodes[] = {
    "connection_secret_unavailable",    "connection_provider_timeout",
    "connection_provider_rate_limited", "connection_provider_auth_failed",
    "connection_provider_unavailable",  "connection_provider_invalid_response",
    "connection_route_unavailable",
};

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Picks the stable code that a message leads with. The vault's codes are tried first, then the
// fixed list, and a message that leads with none of them becomes "tool_execution_failed". For
// example, "connection_provider_timeout: slow" gives "connection_provider_timeout", while "request
// was slow" gives the fallback.
std::string_view reason_code(std::string_view message) {
  for (std::string_view code : secret_vault::secret_vault_error_codes()) {
    if (error_has_code(message, code)) return code;
  }
  for (std::string_view code : kReasonCodes) {
    if (error_has_code(message, code)) return code;
  }
  return "tool_execution_failed";
}

// A missing or unreadable operation envelope counts as not pending, so a damaged one cannot turn a
// pending result into a success in is_success_status.
bool has_pending_operation(const json::value& detail) {
  if (!detail.is_object()) return false;
  const json::value* op = detail.get_object().if_contains("nuvraOperation");
  if (op == nullptr) return false;
  auto envelope = from_json_value<records::ConnectionCapabilityOperationEnvelope>(*op);
  return envelope && envelope->status == "pending";
}

}  // namespace

// The limit applies to the kept text and not to the marker, so a cut result can be up to 14 bytes
// longer than max_bytes.
std::string truncate_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // Reading text[end] is in range because the text is longer than max_bytes here. With "aé" and a
  // limit of 2, byte 2 is the second half of "é", so end steps back to 1 and only "a" is kept.
  std::size_t end = max_bytes;
  // Back off continuation bytes so the prefix ends on a character boundary.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  std::string out(text.substr(0, end));
  out += "...[truncated]";
  return out;
}

namespace {

// A value its source already cut at this bound (a database cell, say) keeps the source's marker
// instead of losing it to a second cut.
bool cut_by_source(std::string_view text, std::size_t max_text) {
  constexpr std::string_view kSourceMarker = "\xE2\x80\xA6[truncated]";
  // The source's marker is 14 bytes long, so with a limit of 1024 a marked text of up to 1038
  // bytes passes unchanged. This marker begins with the single ellipsis character, unlike the
  // three dots that truncate_text appends.
  return text.ends_with(kSourceMarker) && text.size() - kSourceMarker.size() <= max_text;
}

json::value bound_walk(const json::value& value, std::size_t max_items, std::size_t max_text,
                       bool redact);

// Items beyond the limit are dropped without a marker. Items have no name, so redaction inside an
// array can act only on the named members of objects further down.
json::array bound_array(const json::array& in, std::size_t max_items, std::size_t max_text,
                        bool redact) {
  json::array out;
  for (std::size_t i = 0; i < in.size() && i < max_items; ++i)
    out.push_back(bound_walk(in[i], max_items, max_text, redact));
  return out;
}

// Applies the limits to each container and string on its own, not to the value as a whole: with a
// limit of 40, an array may hold 40 arrays of 40 items each. Numbers, booleans and null pass
// through unchanged.
json::value bound_walk(const json::value& value, std::size_t max_items, std::size_t max_text,
                       bool redact) {
  switch (value.kind()) {
    case json::kind::string:
      if (cut_by_source(value.get_string(), max_text)) return value;
      return json::value(truncate_text(value.get_string(), max_text));
    case json::kind::array:
      return bound_array(value.get_array(), max_items, max_text, redact);
    case json::kind::object: {
      // The first members in key order; each is found once, not looked up by its key again.
      const json::object& in = value.get_object();
      // Sorting pointers avoids copying the values. Which members survive the limit then depends
      // on their names alone and not on the order in which the provider sent them.
      std::vector<const json::key_value_pair*> members;
      members.reserve(in.size());
      for (const auto& kv : in) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      if (members.size() > max_items) members.resize(max_items);
      json::object out(members.size());
      for (const json::key_value_pair* kv : members) {
        // With redaction on, each member goes through redact_bounded_member, which sees its name
        // first and then walks back into this function. That keeps the check active at every
        // depth.
        out.emplace(kv->key(),
                    redact ? redact_bounded_member(kv->key(), kv->value(), max_items, max_text)
                           : bound_walk(kv->value(), max_items, max_text, false));
      }
      return out;
    }
    default:
      return value;
  }
}

// Matches a word anywhere in the name and ignores case, so "channelSecret" is caught, and so is a
// harmless name such as "maxTokens". A member with such a name is replaced whole, including any
// object or array under it.
bool names_a_secret(std::string_view name) {
  for (std::string_view word : {"secret", "token", "authorization", "password", "cookie",
                                "providerbody", "rawproviderpayload"}) {
    if (contains_ignoring_ascii_case(name, word)) return true;
  }
  return false;
}

}  // namespace

json::value bound_json_value(const json::value& value, std::size_t max_items,
                             std::size_t max_text) {
  return bound_walk(value, max_items, max_text, false);
}

json::array bound_json_array(const json::array& array, std::size_t max_items,
                             std::size_t max_text) {
  return bound_array(array, max_items, max_text, false);
}

// Unlike bound_json_value, this one also redacts members by name. A bare string or number at the
// top has no name and is only bounded.
json::value bound_stored_json_value(const json::value& value, std::size_t max_items,
                                    std::size_t max_text) {
  return bound_walk(value, max_items, max_text, true);
}

json::value redact_bounded_member(std::string_view name, const json::value& value,
                                  std::size_t max_items, std::size_t max_text) {
  // A boolean holds no secret: flags such as "tokenIncluded" or "rawProviderPayloadStored" say
  // whether something was kept, and must read as written.
  if (!value.is_bool() && names_a_secret(name)) return json::value("[redacted]");
  return bound_walk(value, max_items, max_text, true);
}

// Capabilities whose answers are naturally long lists or tables get 1000 items, and the rest get
// 40. This limit is separate from the text limit below: "web.read" is raised in both, while
// "database.query" is raised only here.
std::size_t output_item_limit(std::string_view c) {
  if (one_of(c, {"web.read", "web.fetch", "http.read", "database.query", "database.schema",
                 "audio.list_voices"}))
    return 1000;
  return 40;
}

std::size_t output_text_limit(std::string_view c) {
  if (one_of(c, {"web.read", "web.fetch", "browser.observe"})) return 32000;
  return 1024;
}

// Works on its own copy, so the caller's route keeps its details. The instance id stays, which
// lets replay_terminal_result match the stored route to the live one and put the details back.
records::ResolvedConnectionRoute strip_route_instance_details(
    records::ResolvedConnectionRoute route) {
  route.instance.config_summary.clear();
  route.instance.metadata_json = json::object();
  route.instance.last_test_result.reset();
  return route;
}

std::string_view caller_kind_text(ConnectionActionCaller caller) {
  switch (caller) {
    case ConnectionActionCaller::kChat:
      return "chat";
    case ConnectionActionCaller::kWorkflow:
      return "workflow";
    case ConnectionActionCaller::kScheduledTask:
      return "scheduled_task";
    case ConnectionActionCaller::kTavrel:
      return "tavrel";
    case ConnectionActionCaller::kChannel:
      return "channel";
    case ConnectionActionCaller::kKnowledge:
      return "knowledge";
    case ConnectionActionCaller::kVideo:
      return "video";
    case ConnectionActionCaller::kMedia:
      return "media";
    case ConnectionActionCaller::kDomainPack:
      return "domain_pack";
    case ConnectionActionCaller::kLiveArtifact:
      return "live_artifact";
    case ConnectionActionCaller::kLegacyInternal:
      return "legacy_internal";
  }
  // Reached only for a value outside the listed callers. The switch has no default, so compilers
  // that warn about unhandled enum values can point out a caller added later.
  return "legacy_internal";
}

// The order is the priority: the session comes first, then the task run, the task and the tool
// call. Only presence is tested, so the first id that is set wins.
std::optional<std::string> action_caller_id(const ConnectionActionContext& c) {
  for (const auto* v : {&c.session_id, &c.task_run_id, &c.task_id, &c.tool_call_id}) {
    if (*v) return **v;
  }
  return std::nullopt;
}

// Accepts the bare code, "[code]" at the very start, or "code:" as a prefix. A longer word that
// merely starts with the code does not match, as "abc_extra" does not carry "abc".
bool error_has_code(std::string_view text, std::string_view code) {
  if (text == code) return true;
  // The size check comes first because the last comparison reads index code.size() + 1. For the
  // code "abc" the shortest match is "[abc]", which has 5 bytes and its closing bracket at index
  // 4.
  if (text.size() > code.size() + 1 && text.front() == '[' && text.substr(1, code.size()) == code &&
      text[code.size() + 1] == ']')
    return true;
  return text.size() > code.size() && text.starts_with(code) && text[code.size()] == ':';
}

// Turns an execution error into a result with status "failed" and an empty output object.
ConnectorActionResult failed_action_result(const records::ResolvedConnectionRoute& route,
                                           std::string_view message) {
  ConnectorActionResult r;
  r.capability_id = route.capability_id;
  r.route = route;
  r.status = "failed";
  r.output_json = json::object();
  const std::string_view code = reason_code(message);
  // For the built-in web search the raw error text is left out, and only its reason code is
  // carried. "connection_provider_timeout: read failed" becomes "connection_provider_timeout:
  // web.search failed during provider execution".
  if (is_builtin_web_search(route)) {
    r.message = std::string(code) + ": web.search failed during provider execution";
    r.detail_json = json::object{{"reasonCode", code},
                                 {"stage", "provider_execution"},
                                 {"provider", route.connector_id},
                                 {"rawProviderPayloadIncluded", false},
                                 {"secretsIncluded", false}};
  } else {
    const std::string bounded = truncate_text(message, 1024);
    r.message = "connection action failed: " + bounded;
    r.detail_json = json::object{{"error", bounded}};
  }
  return r;
}

// Unlike failed_action_result, this keeps the message whole, without a prefix or a cut.
ConnectorActionResult blocked_action_result(const records::ResolvedConnectionRoute& route,
                                            std::string_view message) {
  ConnectorActionResult r;
  r.capability_id = route.capability_id;
  r.route = route;
  r.status = "blocked";
  r.message = std::string(message);
  r.output_json = json::object();
  r.detail_json = json::object();
  return r;
}

// A class set by the executor wins. Otherwise the wording decides: "HTTP 500" contains "http" once
// lowercased and counts as dispatched, while "route is missing" has none of the words and counts
// as not dispatched. Rewording an unclassified failure can therefore change its class.
DispatchClass classify_dispatch(const ExecutorFailure& failure) {
  if (failure.dispatch_class != DispatchClass::kUnclassified) return failure.dispatch_class;
  const std::string lower = ascii_lowercase(failure.message);
  for (std::string_view word : {"provider", "http", "status code"}) {
    if (lower.find(word) != std::string::npos) return DispatchClass::kDispatched;
  }
  return DispatchClass::kNotDispatched;
}

bool is_success_status(const ConnectorActionResult& result) {
  const std::string s = ascii_lowercase(trim(result.status));
  if (one_of(s, {"sent", "ready", "success", "completed", "succeeded"})) return true;
  // A pending result counts as success only when its detail carries a readable operation that is
  // itself pending, meaning the work was accepted and goes on elsewhere.
  return ascii_lowercase(result.status) == "pending" && has_pending_operation(result.detail_json);
}

bool is_builtin_web_search(const records::ResolvedConnectionRoute& route) {
  return route.capability_id == "web.search" && route.instance.source_kind != "foreign_host";
}

// Builds the error text from the status and message, with defaults when they are blank. A result
// with status " Failed ", an empty message and uncertain evidence gives
// "[connection_action_outcome_unknown] [connection_action_terminal_failed] connection action did
// not complete successfully". The unknown-outcome prefix has to stay in front, since codes are
// matched where they lead.
std::string terminal_error_text(const ConnectorActionResult& x) {
  std::string prefix;
  if (x.detail_json.is_object()) {
    if (const json::value* raw =
            x.detail_json.get_object().if_contains("nuvraCompletionEvidence")) {
      auto evidence = read_completion_evidence(*raw);
      if (evidence && evidence->completion_state == "uncertain")
        prefix = "[connection_action_outcome_unknown] ";
    }
  }
  std::string status = ascii_lowercase(trim(x.status));
  if (status.empty()) status = "failed";
  std::string message(trim(x.message));
  if (message.empty()) message = "connection action did not complete successfully";
  return prefix + "[connection_action_terminal_" + status + "] " + message;
}

namespace {

// Only an envelope that reads and passes its check is carried; a broken one is dropped without
// an error.
// A stored result's own keys and its route, from its text: the envelope and the evidence are
// left to their own readers (unknown keys here), as they are dropped rather than refused.
struct StoredResultText {
  std::uint32_t schema_version = 1;
  std::string capability_id;
  records::ResolvedConnectionRoute route;
  std::string status;
  std::string message;
  json::value output_json;
  json::value detail_json;
};
NUVRA_RECORD(StoredResultText, "WireResult", field("schemaVersion", &T::schema_version),
             field("capabilityId", &T::capability_id), field("route", &T::route),
             field("status", &T::status), field("message", &T::message),
             field("outputJson", &T::output_json), field("detailJson", &T::detail_json))

std::optional<records::ConnectionCapabilityOperationEnvelope> kept_operation(
    const json::value& value) {
  auto env = from_json_value<records::ConnectionCapabilityOperationEnvelope>(value);
  if (!env || !records::validate_connection_operation_envelope(*env)) return std::nullopt;
  return std::move(*env);
}

}  // namespace

namespace {

// Moves the operation and the evidence out of the detail into members of their own.
// deserialize_connector_action_result puts them back, so the two functions must agree on the key
// names.
WireResult wire_of(ConnectorActionResult result) {
  WireResult wire{result.schema_version,
                  std::move(result.capability_id),
                  std::move(result.route),
                  std::move(result.status),
                  std::move(result.message),
                  std::move(result.output_json),
                  std::move(result.detail_json),
                  std::nullopt,
                  std::nullopt};
  if (wire.detail_json.is_object()) {
    json::object& d = wire.detail_json.as_object();
    if (const json::value* op = d.if_contains("nuvraOperation"))
      wire.operation = kept_operation(*op);
    // Evidence readers would refuse is not carried either.
    if (const json::value* ev = d.if_contains("nuvraCompletionEvidence")) {
      wire.completion_evidence = read_completion_evidence(*ev);
    }
    // The erasing comes last because op and ev point into this object. All three keys go even when
    // an envelope or evidence could not be read, so a broken one does not stay behind in the
    // detail.
    d.erase("nuvraOperation");
    d.erase("nuvraCompletionSignal");
    d.erase("nuvraCompletionEvidence");
  }
  return wire;
}

}  // namespace

Result<OrderedJson> serialize_connector_action_result(const ConnectorActionResult& result) {
  return to_ordered_json(wire_of(result));
}

json::value stored_connector_action_result(ConnectorActionResult result) {
  return to_json_value(wire_of(std::move(result)));
}

// The raw text is optional. When it is given, the result must also pass a check of that text, and
// a doubled operation or evidence member is dropped. A parsed object holds one value per key, so a
// repeated key shows only in the text.
Result<ConnectorActionResult> deserialize_connector_action_result(
    const json::value& value, std::optional<std::string_view> text) {
  if (!value.is_object()) return fail("bounded connection action result is not an object");
  // A stored result is read back under the same rules it was written with: a broken envelope
  // or evidence readers would refuse is dropped, never carried into the replay.
  // Only a result with something to drop is copied.
  const json::object& stored = value.get_object();
  const json::value* op = stored.if_contains("operation");
  const bool drop_operation =
      op != nullptr &&
      (!kept_operation(*op) || (text && nuvra::json::doubled_member_text(*text, "operation")));
  const json::value* ev = stored.if_contains("completionEvidence");
  const bool drop_evidence =
      ev != nullptr && (!read_completion_evidence(*ev) ||
                        (text && nuvra::json::doubled_member_text(*text, "completionEvidence")));
  // Run for its error alone, and the parsed value is not used. The result returned is always read
  // from the JSON value below.
  if (text) NUVRA_TRY(from_json_text<StoredResultText>(*text));
  auto read = [&]() -> Result<WireResult> {
    if (!drop_operation && !drop_evidence) return from_json_value<WireResult>(value);
    json::object copy = stored;
    if (drop_operation) copy.erase("operation");
    if (drop_evidence) copy.erase("completionEvidence");
    return from_json_value<WireResult>(copy);
  };
  NUVRA_TRY_LET(WireResult wire, read());
  ConnectorActionResult r{wire.schema_version,        wire.capability_id,
                          std::move(wire.route),      std::move(wire.status),
                          std::move(wire.message),    std::move(wire.output_json),
                          std::move(wire.detail_json)};
  // The detail must be an object to take these members back, so any other kind of value is
  // replaced by an empty object. With neither member present the detail is left as it was stored.
  if (wire.operation || wire.completion_evidence) {
    if (!r.detail_json.is_object()) r.detail_json = json::object();
    if (wire.operation)
      r.detail_json.as_object()["nuvraOperation"] = to_json_value(*wire.operation);
    if (wire.completion_evidence) {
      r.detail_json.as_object()["nuvraCompletionEvidence"] =
          to_json_value(*wire.completion_evidence);
    }
  }
  return r;
}

// Rewrites a stored result so that it holds no preview content: the message and output are
// replaced by fixed values, and the detail is rebuilt from a short list of allowed keys. A new
// detail key is therefore dropped until it is added to that list. A value that is not an object is
// returned unchanged.
json::value make_transient_action_result(json::value stored) {
  if (!stored.is_object()) return stored;
  json::object& o = stored.as_object();
  o["message"] = "Transient preview completed. Reload the source to view its content.";
  o["outputJson"] = json::object{{"contentRetained", false}, {"reloadRequired", true}};
  if (json::value* detail = o.if_contains("detailJson"); detail && detail->is_object()) {
    // Built apart from the old detail, because the values are copied out of it and assigning to it
    // earlier would destroy them.
    json::object kept;
    for (std::string_view key : {"actionRunner", "quota", "usageEvent", "outbox"}) {
      if (const json::value* v = detail->get_object().if_contains(key)) kept[key] = *v;
    }
    kept["dataPolicy"] = json::object{{"retention", "transient_only"}};
    kept["redaction"] =
        json::object{{"rawProviderPayloadStored", false}, {"previewContentStored", false}};
    *detail = std::move(kept);
  }
  o.erase("operation");
  if (json::value* route = o.if_contains("route"); route && route->is_object()) {
    route->as_object()["resource"] = nullptr;
    route->as_object()["detailJson"] = json::object();
  }
  return stored;
}

// Answers a repeated call from the stored row without running the action again. A stored failure
// comes back as an error, so the caller sees a failed call and not a result with a failed status.
Result<ConnectorActionResult> replay_terminal_result(
    const ConnectorActionInvocation& row, const records::ResolvedConnectionRoute& route) {
  auto stored = deserialize_connector_action_result(row.bounded_result, row.bounded_result_text);
  if (!stored)
    return fail("[connection_action_replay_invalid] bounded terminal result for {} is invalid: {}",
                route.route_id, stored.error());
  ConnectorActionResult r = std::move(*stored);
  // Puts the live instance in place of the stored one when the ids match, which restores details
  // that strip_route_instance_details may have removed. With another id the stored instance is
  // kept.
  if (r.route.instance.id == route.instance.id) r.route.instance = route.instance;
  // Both the row's status and the result's own must say success. The built-in web search is the
  // exception: its failed results are returned as results, carrying their reason code.
  if ((row.status == "succeeded" && is_success_status(r)) || is_builtin_web_search(route)) return r;
  return fail(terminal_error_text(r));
}

// Without a verdict the decision is "unmetered", and neither a policy nor remaining units are
// written. With a warning and 3 units left, the verdict has decision "warn", the policy id and
// remainingUnits 3. The mode and the consumed units are written in both cases.
json::value quota_record_json(std::string_view mode,
                              const std::optional<ConnectorQuotaEvaluation>& verdict,
                              std::uint64_t consumed_units) {
  json::object v;
  if (!verdict) {
    v["decision"] = "unmetered";
  } else {
    switch (verdict->decision) {
      case QuotaDecision::kWithinLimit:
        v["decision"] = "allow";
        break;
      case QuotaDecision::kWarning:
        v["decision"] = "warn";
        break;
      case QuotaDecision::kExceeded:
        v["decision"] = "block";
        break;
    }
    v["policyId"] = verdict->policy_id;
    v["remainingUnits"] = verdict->remaining_units;
  }
  return json::object{{"mode", mode}, {"consumedUnits", consumed_units}, {"verdict", std::move(v)}};
}

}  // namespace nuvra::domain::connectors::service
