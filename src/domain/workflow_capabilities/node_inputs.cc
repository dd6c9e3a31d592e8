// Node parameters, JSON merges, HTTP guards, redaction and write-intent stamping.
#include "domain/workflow_capabilities/node_inputs.h"

#include <algorithm>

#include <boost/json.hpp>

#include "utils/text.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

namespace json = boost::json;

// An absent text and a blank one both come back empty, so callers can chain fallbacks on a single
// test.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return trimmed_non_blank_owned(std::string_view(*text));
}

// A member of another type counts as missing rather than being converted: a number under the key
// gives no text. The result is a copy, so it does not depend on the lifetime of `v`.
std::optional<std::string> text_member(const json::value& v, std::string_view key) {
  const auto* m = json_member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return std::string(m->get_string());
}

// Only A to Z change, whatever the locale; the bytes of multi-byte characters pass through
// untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Accepts the characters an HTTP header name may hold. Or-ing with 0x20 folds upper case onto
// lower case, so one range test covers both. The search runs over a string_view, which leaves out
// the literal's terminator, so a NUL byte is refused.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Empty text passes, since there is no character to refuse; callers that need content test for
// emptiness themselves.
bool allowed_chars(std::string_view text, std::string_view extra) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    if (!alnum && extra.find(ch) == std::string_view::npos) return false;
  }
  return true;
}

// ASCII letters and digits only, lower-cased: "Set-Cookie" becomes "setcookie".
std::string normalized_key(std::string_view key) {
  std::string out;
  for (char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z'))
      out.push_back(ascii_lower(c));
  }
  return out;
}

// Matched as substrings of the output of normalized_key, so entries must be lower-case letters and
// digits only. One with a hyphen or a capital could never match.
constexpr std::string_view kSecretWords[] = {
    "password",    "passwd",       "secret",       "token",      "apikey",      "authorization",
    "credential",  "privatekey",   "clientsecret", "rawadapter", "rawprovider", "rawpayload",
    "requestbody", "responsebody", "headers",      "cookies",    "setcookie"};

}  // namespace

// The pointer refers into `value` and must not outlive it or be used after that object is changed.
const json::value* json_member(const json::value& value, std::string_view key) {
  const auto* o = value.if_object();
  return o == nullptr ? nullptr : o->if_contains(key);
}

bool is_code_capability_id(std::string_view id) {
  return id == "code.run" || id == "code.transform.javascript" || id == "data.transform";
}

// Delivery nodes are settled by type before any id is read. The rest goes through two rounds:
// first a search for a code capability in every source, then the plain fallbacks. With capability
// "image.generate" and route "code.run" the answer is "code.run".
std::optional<std::string> node_capability_id(const WorkflowNode& node) {
  if (node.type == "delivery") return std::string("project.delivery.create");
  const auto capability = trimmed(node.capability_id);
  const auto route = trimmed(node.route_id);
  const auto meta = trimmed(text_member(node.metadata, "capabilityId"));
  // The route id counts only in this round; a route that is no code capability is never returned.
  for (const auto* c : {&capability, &route, &meta})
    if (*c && is_code_capability_id(**c)) return **c;
  // Entries are trimmed before the comparison, so " data.transform " in the policy still beats a
  // plain capability id.
  for (const auto& entry : node.policy.capabilities)
    if (auto t = trim(entry); is_code_capability_id(t)) return std::string(t);
  if (capability) return capability;
  if (meta) return meta;
  // Last resort: the first policy entry with a dot is taken as an id. For "nodots", " a.b " the
  // result is "a.b".
  for (const auto& entry : node.policy.capabilities) {
    if (entry.find('.') == std::string::npos) continue;
    return trimmed_non_blank_owned(std::string_view(entry));
  }
  return std::nullopt;
}

// A blank or non-text member does not end the search; the next key is tried. Key order is
// therefore priority order.
std::optional<std::string> first_string_field(const json::value& object,
                                              std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (auto t = trimmed(text_member(object, key))) return t;
  return std::nullopt;
}

// All keys are tried in the input before the metadata is looked at. With keys a and b, an input
// that holds only b wins over metadata that holds a.
std::optional<std::string> node_param_string(const WorkflowNode& node, const json::value& input,
                                             std::initializer_list<std::string_view> keys) {
  if (auto v = first_string_field(input, keys)) return v;
  return first_string_field(node.metadata, keys);
}

// Unlike node_param_string this gathers instead of stopping at the first hit, and it alternates
// sources key by key: input then metadata for the first key, then both for the second. That order
// decides which duplicate is kept and how the result is sorted.
std::vector<std::string> collect_node_string_list(const WorkflowNode& node,
                                                  const json::value& input,
                                                  std::initializer_list<std::string_view> keys) {
  std::vector<std::string> out;
  // The single entry point for pieces, so trimming, skipping blanks and dropping duplicates apply
  // alike to split texts and array elements. The comparison is case-sensitive.
  auto add = [&](std::string_view piece) {
    piece = trim(piece);
    if (piece.empty() || std::find(out.begin(), out.end(), piece) != out.end()) return;
    out.emplace_back(piece);
  };
  auto take = [&](const json::value& source, std::string_view key) {
    const auto* o = source.if_object();
    const auto* v = o == nullptr ? nullptr : o->if_contains(key);
    if (v == nullptr) return;
    if (v->is_string()) {
      std::string_view s = v->get_string();
      std::size_t start = 0;
      // Runs once more after the last comma so that the final piece is added too. "a,,b" yields
      // "a", an empty piece that `add` drops, and "b".
      while (true) {
        const auto comma = s.find(',', start);
        add(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    } else if (v->is_array()) {
      // Array elements are taken whole: a comma inside one does not split it, and elements that
      // are not text are skipped.
      for (const auto& e : v->get_array())
        if (e.is_string()) add(e.get_string());
    }
  };
  for (auto key : keys) {
    take(input, key);
    take(node.metadata, key);
  }
  return out;
}

// Shallow merge in which `extra` wins: a nested object under a shared key is replaced as a whole,
// not merged. `base` is taken by value, so the caller's own object changes only if it was moved
// in.
json::value merge_json_objects(json::value base, const json::value& extra) {
  if (base.is_object() && extra.is_object())
    for (const auto& [k, v] : extra.get_object()) base.get_object()[k] = v;
  return base;
}

// The reverse priority of merge_json_objects: `target` wins. A key that is present with a null
// value counts as present and is not filled in.
json::value merge_missing_object_entries(json::value target, const json::value& source) {
  if (target.is_object() && source.is_object())
    for (const auto& [k, v] : source.get_object())
      if (!target.get_object().contains(k)) target.get_object()[k] = v;
  return target;
}

bool host_matches_allowlist(std::string_view host, std::span<const std::string> allowlist) {
  for (const auto& raw : allowlist) {
    std::string_view entry = trim(raw);
    while (entry.starts_with("https://")) entry.remove_prefix(8);
    while (entry.starts_with("http://")) entry.remove_prefix(7);
    entry = entry.substr(0, entry.find('/'));
    entry = entry.substr(0, entry.find(':'));
    // A wildcard covers the domain itself and subdomains at any depth.
    if (entry.starts_with("*.") && entry.size() >= 2) {
      const std::string_view suffix = entry.substr(2);
      if (host == suffix) return true;
      // The character before the suffix must be a dot, which keeps "badexample.com" from matching
      // "*.example.com". The strict size test comes first so that the index cannot underflow.
      if (host.size() > suffix.size() && host.ends_with(suffix) &&
          host[host.size() - suffix.size() - 1] == '.')
        return true;
    } else if (host == entry) {
      return true;
    }
  }
  return false;
}

// Missing headers, or headers that are no object, give an empty map rather than an error. One
// refused header fails the whole call, and the headers accepted before it are dropped with it.
Result<HttpHeaderMap> http_request_headers_from_input(const json::value& input) {
  HttpHeaderMap headers;
  const auto* o = input.if_object();
  const auto* h = o == nullptr ? nullptr : o->if_contains("headers");
  if (h == nullptr || !h->is_object()) return headers;
  for (const auto& [key, value] : h->get_object()) {
    if (!value.is_string()) continue;
    // The trimmed, lower-cased name serves only the checks on reserved names, so " Authorization "
    // is refused as a credential header and not merely for its spaces. The syntax check below
    // reads the key as given.
    const std::string name = lower(trim(key));
    // Dropped silently, unlike the credential headers, which are an error.
    if (name == "host" || name == "content-length") continue;
    if (name == "cookie" || name == "authorization" || name == "proxy-authorization")
      return fail("header {} requires a credential route and cannot be passed inline",
                  std::string_view(key));
    if (key.empty()) return fail("invalid HTTP header name {}: empty name", std::string_view(key));
    for (char c : std::string_view(key))
      if (!is_token_char(static_cast<unsigned char>(c)))
        return fail("invalid HTTP header name {}: invalid character in name",
                    std::string_view(key));
    // Control characters are refused except tab; CR and LF among them would otherwise end the
    // header line early. Bytes from 0x80 up are accepted.
    for (char c : std::string_view(value.get_string())) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t') || u == 0x7f)
        return fail("invalid HTTP header value for {}: invalid character in value",
                    std::string_view(key));
    }
    // Names that differ only in case share one entry, and the later one replaces the earlier.
    headers[lower(std::string_view(key))] = std::string(value.get_string());
  }
  return headers;
}

// The limit counts bytes of the original text; the marker adds 14 more, so a clipped result can
// exceed the limit.
std::string truncate_http_body_text(std::string_view text) {
  if (text.size() <= kHttpBodyTextLimit) return std::string(text);
  // `text` is longer than the limit here, so text[end] is a valid read. It is the first byte to be
  // cut; if it continues a character, the cut moves back to where that character starts.
  std::size_t end = kHttpBodyTextLimit;
  // Back off continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...[truncated]";
}

// Every condition must hold: approval required, effect declared as boolean true, and a name of 1
// to 100 characters from letters, digits and "-._". A malformed name gives no schema, not an
// error.
std::optional<std::string> http_effect_receipt_schema(const WorkflowNode& node) {
  if (!node.policy.requires_approval) return std::nullopt;
  const auto* m = node.metadata.if_object();
  if (m == nullptr) return std::nullopt;
  // Only a node that declares its effect outright names a receipt: no flag is no effect.
  const auto* effect = m->if_contains("externalEffect");
  if (effect == nullptr || !effect->is_bool() || !effect->get_bool()) return std::nullopt;
  const auto* schema = m->if_contains("httpEffectReceiptSchema");
  if (schema == nullptr || !schema->is_string()) return std::nullopt;
  std::string_view s = schema->get_string();
  if (s.empty() || s.size() > 100 || !allowed_chars(s, "-._")) return std::nullopt;
  return std::string(s);
}

// The response body must name the schema the node declared, so a node without a valid schema never
// yields a reference.
std::optional<std::string> confirmed_http_effect_receipt_ref(const WorkflowNode& node,
                                                             const json::value& body) {
  const auto schema = http_effect_receipt_schema(node);
  const auto* o = body.if_object();
  if (!schema || o == nullptr) return std::nullopt;
  // Exact, untrimmed comparisons. A missing member is an empty optional and so differs from the
  // expected text.
  if (text_member(body, "schema") != schema) return std::nullopt;
  if (text_member(body, "status") != "confirmed") return std::nullopt;
  auto ref = text_member(body, "externalRef");
  if (!ref || ref->empty() || ref->size() > 200 || !allowed_chars(*ref, "-./:_"))
    return std::nullopt;
  return ref;
}

// Works by member name alone: scalars are returned as they are, and text values are not searched
// for secrets. Array elements are kept in number and order, while objects may lose members.
json::value redact_action_value(const json::value& value) {
  if (const auto* a = value.if_array()) {
    json::array out;
    for (const auto& e : *a) out.push_back(redact_action_value(e));
    return out;
  }
  const auto* o = value.if_object();
  if (o == nullptr) return value;
  json::object out;
  for (const auto& [key, v] : *o) {
    const std::string n = normalized_key(key);
    // Has to come before the word search, where "doctoken" would match "token" and be dropped.
    if (n == "doctoken") {
      out["documentRef"] = redact_action_value(v);
      continue;
    }
    // Compared whole rather than listed among the words, since as a substring it would also drop
    // keys such as "drawing".
    if (n == "raw") continue;
    bool secret = false;
    // Substring search on the normalized key: "X-Api-Key" becomes "xapikey", which contains
    // "apikey".
    for (auto word : kSecretWords) secret = secret || n.find(word) != std::string::npos;
    if (secret) continue;
    out[key] = redact_action_value(v);
  }
  return out;
}

// An allow-list at the top level with redaction below it: other members are left out whatever they
// hold, and a result that is no object gives an empty object.
json::value redacted_action_result(const json::value& result) {
  json::object out;
  const auto* o = result.if_object();
  if (o == nullptr) return out;
  for (std::string_view key : {"adapterId", "action", "transport", "controlPlane", "actionRunner",
                               "usageEvent", "outbox", "redaction"})
    if (const auto* v = o->if_contains(key)) out[key] = redact_action_value(*v);
  return out;
}

// Records are expected oldest first, so the walk runs backwards and the first record of the node
// decides. A later rejection thus cancels an earlier approval. The pointer refers into the
// caller's span.
const workflow::WorkflowApprovalRecord* approved_entry(
    std::span<const workflow::WorkflowApprovalRecord> approvals, std::string_view node_id) {
  for (auto it = approvals.rbegin(); it != approvals.rend(); ++it) {
    if (it->node_id != node_id) continue;
    return lower(it->decision) == "approve" ? &*it : nullptr;
  }
  return nullptr;
}

// Works on a copy of the input. An input that is no object is replaced by a new object once an
// approval is found.
json::value stamp_approved_write_intent(const WorkflowNode& node, std::string_view run_id,
                                        std::span<const workflow::WorkflowApprovalRecord> approvals,
                                        std::string_view capability_id, const json::value& input,
                                        bool needs) {
  if (!needs) return input;
  const auto* approval = approved_entry(approvals, node.id);
  if (approval == nullptr) return input;
  json::object params = input.is_object() ? input.get_object() : json::object();
  json::object intent;
  // Extra members of the caller's intent are carried over. "writeIntent" has priority: when that
  // key exists, "write_intent" is not used as the base, even if the former is no object.
  if (const auto* w = params.if_contains("writeIntent")) {
    if (w->is_object()) intent = w->get_object();
  } else if (const auto* w2 = params.if_contains("write_intent"); w2 && w2->is_object()) {
    intent = w2->get_object();
  }
  std::optional<std::string> reason;
  // The first non-blank text wins, in this order; the approver's comment and then a generated
  // sentence follow as fallbacks.
  for (auto [outer, inner] : {std::pair{"writeIntent", "reason"},
                              {"writeIntent", "purpose"},
                              {"write_intent", "reason"},
                              {"write_intent", "purpose"}}) {
    const auto* o = params.if_contains(outer);
    if (o == nullptr) continue;
    if (auto t = trimmed(text_member(*o, inner))) {
      reason = t;
      break;
    }
  }
  if (!reason && approval->comment) reason = *approval->comment;
  if (!reason)
    reason = "Approved workflow capability write for " + node.id + " in run " +
             std::string(run_id) + ".";
  // Set after the caller's members were copied, so values the input supplied under these keys are
  // overwritten.
  intent["confirmed"] = true;
  intent["riskAccepted"] = true;
  intent["reason"] = *reason;
  intent["source"] = "workflow-capability-node";
  intent["confirmation"] = "workflow:" + std::string(run_id) + ":" + node.id;
  intent["approval"] =
      json::object{{"status", "approved"},
                   {"approvalId", "workflow:" + approval->run_id + ":" + approval->node_id + ":" +
                                      approval->created_at},
                   {"operator", approval->operator_name},
                   {"approvedAt", approval->created_at},
                   {"capabilityId", capability_id},
                   {"workflowRunId", run_id},
                   {"nodeId", node.id}};
  // Removes the second spelling so that the result holds one intent only. This must follow the
  // search for a reason, which still reads it.
  params.erase("write_intent");
  params["writeIntent"] = std::move(intent);
  return params;
}

}  // namespace nuvra::domain::workflow_capabilities
