// Item projection, profiles, token lifecycle, usage entries and the readiness fixture.
#include "domain/connectors/provider_pool/response_items.h"

#include <fmt/core.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "utils/json_writer.h"
#include "utils/text.h"
#include "utils/time.h"
#include "utils/json_helpers.h"

namespace nuvra::domain::connectors::provider_pool {
namespace {

namespace bj = boost::json;
using L = auth::ConnectionLifecycleState;

// Digits with one optional leading "+"; overflow fails.
std::optional<std::size_t> parse_index(std::string_view segment) {
  // Only one sign is dropped, so "+0" reads as 0, while "-0" and "++1" fail at the digit check and
  // a lone "+" is left empty and rejected.
  if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::size_t digit = static_cast<std::size_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently and turn a huge
    // index into a small valid one. n * 10 + digit fits exactly when n is at most (SIZE_MAX -
    // digit) / 10, rounded down.
    if (n > (SIZE_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Tries the keys in the order given and takes the first usable value, so the caller's list is a
// ranking. A blank string, boolean, null, array or object under a key does not stop the search:
// {"name":" ","id":42} yields "42" from the title list.
std::optional<std::string> key_fallback(const bj::value& item,
                                        std::initializer_list<std::string_view> keys) {
  if (!item.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    const bj::value* v = item.as_object().if_contains(key);
    if (!v) continue;
    if (v->is_string() && !is_blank(v->as_string())) return std::string(trim(v->as_string()));
    if (v->is_number()) return json::write(*v);
  }
  return std::nullopt;
}

// An unset path, a path that leads nowhere and a value without text all end as nullopt, so callers
// need just one check before using a fallback.
std::optional<std::string> text_at(const bj::value& item, std::optional<std::string_view> path) {
  if (!path) return std::nullopt;
  const bj::value* v = read_json_path(item, *path);
  return v ? json_value_text(*v) : std::nullopt;
}

bool present(const std::optional<std::string>& text) { return text && !is_blank(*text); }

}  // namespace

// Walks one segment at a time and returns a pointer into `value`, not a copy, so the result is
// usable only while that document lives unchanged. The container met at each step decides how a
// segment is read: "0" is an index in an array but a member name in an object.
const bj::value* read_json_path(const bj::value& value, std::string_view path) {
  // Only the whole path "$" means the root. In "$.x" the first segment is looked up as a member
  // that is literally named "$".
  if (path == "$") return &value;
  const bj::value* current = &value;
  std::size_t start = 0;
  // The bound includes path.size() so that an empty last segment is still visited. The final
  // segment sets start to path.size() + 1, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('.', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    // Empty segments are skipped, so "a..1" equals "a.1", and an empty path returns the value
    // itself.
    if (segment.empty()) continue;
    if (current->is_array()) {
      const std::optional<std::size_t> index = parse_index(segment);
      if (!index || *index >= current->as_array().size()) return nullptr;
      current = &current->as_array()[*index];
    } else if (current->is_object()) {
      current = current->as_object().if_contains(segment);
      if (!current) return nullptr;
    } else {
      // A scalar or null has nothing to descend into, so a path with segments left over fails here
      // instead of returning the value reached so far.
      return nullptr;
    }
  }
  return current;
}

// Null, arrays, objects and blank strings give nullopt. That lets the projection treat them like a
// missing member and move on to its fallbacks.
std::optional<std::string> json_value_text(const bj::value& value) {
  if (value.is_bool() || value.is_number()) return json::write(value);
  if (value.is_string() && !is_blank(value.as_string())) {
    return std::string(trim(value.as_string()));
  }
  return std::nullopt;
}

// Depth-first search for the first array, returned as a pointer into `value`. An array ends the
// search as soon as it is met, even when empty, and its elements are not searched. Recursion
// therefore passes through objects only, and nullptr means that no array was reached through them.
const bj::array* find_item_list(const bj::value& value) {
  if (value.is_array()) return &value.as_array();
  if (!value.is_object()) return nullptr;
  const bj::object& object = value.as_object();
  // The preferred names are checked on this object before any descent, and in this order. In
  // {"data":{"items":[1]},"values":[2]} the result is [2], because "values" is a direct member and
  // "data" is entered only afterwards.
  for (std::string_view key : {"items", "results", "nodes", "values"}) {
    if (const bj::value* v = object.if_contains(key); v && v->is_array()) return &v->as_array();
  }
  // The system's key order: ascending bytes.
  std::vector<std::string_view> keys;
  for (const auto& member : object) keys.push_back(member.key());
  std::sort(keys.begin(), keys.end());
  // A Boost.JSON object iterates in insertion order, so the sorted keys keep the choice
  // independent of how the provider orders its members. {"meta":{"items":[]},"data":[1,2]} gives
  // [1,2], since "data" sorts before "meta".
  for (std::string_view key : keys) {
    if (const bj::array* found = find_item_list(object.at(key))) return found;
  }
  return nullptr;
}

std::string clip_chars(std::string_view text, std::size_t n) {
  return std::string(truncate_chars(text, n));
}

// Counts the bytes of the serialized text, not characters, and builds the whole text to do so.
std::size_t json_text_length(const bj::value& value) { return json::write(value).size(); }

// Each field is resolved by itself: configured path first, then common member names, then a fixed
// text for title and summary. Every input item yields one output item, even if nothing in it was
// readable, so positions in the result match positions in `items`.
std::vector<bj::value> project_provider_items(std::span<const bj::value> items,
                                              std::optional<std::string_view> title_path,
                                              std::optional<std::string_view> summary_path,
                                              std::optional<std::string_view> url_path,
                                              std::string_view ref, std::size_t counter) {
  std::vector<bj::value> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const bj::value& item = items[i];
    // Numbering starts at 1 and continues after `counter`: with counter 5, the first item is
    // number 6. The same n goes into the default title and the sourceRef, so the two agree.
    const std::size_t n = counter + i + 1;
    std::optional<std::string> title = text_at(item, title_path);
    if (!present(title)) title = key_fallback(item, {"title", "name", "identifier", "key", "id"});
    std::optional<std::string> summary = text_at(item, summary_path);
    if (!present(summary))
      summary = key_fallback(item, {"summary", "description", "url", "html_url"});
    bj::object projected;
    projected["title"] = clip_chars(title ? *title : fmt::format("Result {}", n), 160);
    projected["summary"] = clip_chars(summary ? *summary : "Bounded provider-pool result.", 280);
    projected["sourceRef"] = fmt::format("{}#{}", ref, n);
    // The url has no fallback keys and no default text. Without a value at url_path the member is
    // left out instead of being set to null.
    if (std::optional<std::string> url = text_at(item, url_path)) {
      projected["url"] = clip_chars(*url, 240);
    }
    out.emplace_back(std::move(projected));
  }
  return out;
}

// Chooses the items in three stages: the spec's list pointer, then a search of the whole body,
// then the body itself as a single item. The chosen values are copied before projection, so the
// result does not refer to `body`.
std::vector<bj::value> extract_provider_items(const bj::value& body, std::string_view context_ref,
                                              const ProviderRequestSpec& spec) {
  std::vector<bj::value> items;
  const bj::array* list = nullptr;
  bool listed = false;
  if (spec.list_pointer) {
    if (const bj::value* at = read_json_path(body, *spec.list_pointer)) {
      if (at->is_array()) {
        list = &at->as_array();
        // Set even for an empty array: a list found at the pointer is an answer with no items, and
        // the search must not replace it with some other array in the body.
        listed = true;
      } else if (at->is_object()) {
        items.push_back(*at);
        listed = true;
      }
    }
  }
  // Reached when there is no pointer, when it leads nowhere, or when it lands on null or a scalar.
  // With list_pointer "count" and {"count":4,"values":[{"name":"y"}]} the search finds "values".
  if (!listed) {
    list = find_item_list(body);
    if (!list) items.push_back(body);
  }
  if (list) {
    // The cap is applied while copying, so a long list costs five copies. A list of seven gives
    // sourceRefs numbered 1 to 5.
    for (std::size_t i = 0; i < list->size() && i < 5; ++i) items.push_back((*list)[i]);
  }
  return project_provider_items(items, spec.title_path, spec.summary_path, spec.url_path,
                                context_ref, 0);
}

// The first document has precedence over the second, and presence alone decides: a
// "profileIdentity" holding null is returned as null. Callers must therefore not assume that the
// result is an object.
bj::value connection_profile(const ConnectionActionRequest& request) {
  for (const bj::value* document : {&request.first_document, &request.second_document}) {
    if (!document->is_object()) continue;
    if (const bj::value* p = document->as_object().if_contains("profileIdentity")) return *p;
  }
  return bj::object{{"accountId", request.connection_instance_id},
                    {"displayName", request.display_name},
                    {"grantedScopes", bj::array()}};
}

std::string connection_profile_label(const ConnectionActionRequest& request) {
  const bj::value profile = connection_profile(request);
  // Starts from the request's display name so that a null or otherwise non-object profile, or one
  // without string names, still produces a label. "Acme" with only accountId "u1" becomes "Acme ·
  // u1"; with a null profile it becomes "Acme · Acme".
  std::string name = request.display_name;
  if (profile.is_object()) {
    const bj::object& p = profile.as_object();
    if (const bj::value* v = p.if_contains("displayName"); v && v->is_string()) {
      name = std::string(v->as_string());
    } else if (const bj::value* a = p.if_contains("accountId"); a && a->is_string()) {
      name = std::string(a->as_string());
    }
  }
  return request.display_name + " · " + name;
}

// The exact moment of expiry counts as reached. Text that does not parse counts as not reached, so
// a token with an unreadable expiry is reported as "fresh".
bool timestamp_reached(std::string_view text) {
  auto at = parse_rfc3339(text);
  return at && now() >= *at;
}

// The order of the checks sets the priority. A missing access token outranks everything, even when
// a refresh token exists, and the refresh token matters only once the access token has expired.
// token_lifecycle_document compares these strings literally, so a renamed state must be changed
// there too.
std::string token_lifecycle_state(const auth::ConnectionAuthSnapshot& snapshot,
                                  const auth::ConnectionSecretValue* secret) {
  if (!secret || !secret->access_token || is_blank(*secret->access_token)) {
    return "missing_access_token";
  }
  if (!snapshot.expires_at) return "non_expiring";
  if (!timestamp_reached(*snapshot.expires_at)) return "fresh";
  if (!secret->refresh_token || is_blank(*secret->refresh_token)) {
    return "access_expired_reconnect_required";
  }
  // Without a refresh expiry the refresh token is taken as usable.
  if (!snapshot.refresh_expires_at) return "access_expired_refresh_available";
  return timestamp_reached(*snapshot.refresh_expires_at) ? "refresh_expired"
                                                         : "access_expired_refresh_available";
}

// Reports two views that may differ: "state" comes from the tokens and their times,
// "nuvraLifecycleState" and "reasonCode" from the connection's lifecycle. A refreshing connection
// whose token has no expiry shows "non_expiring" beside "refresh_in_progress". Both pointers may
// be null, and the fields read from them then become null or false.
bj::object token_lifecycle_document(const auth::ConnectionAuthSnapshot* snapshot,
                                    const auth::ConnectionSecretValue* secret,
                                    std::optional<L> lifecycle) {
  const std::string state =
      snapshot ? token_lifecycle_state(*snapshot, secret) : "missing_auth_snapshot";
  std::string reason;
  std::string nuvra_state;
  // An unknown lifecycle is handled as disconnected, so it is reported as a missing credential
  // whatever the tokens look like.
  const L kind = lifecycle.value_or(L::kDisconnected);
  switch (kind) {
    case L::kDisconnected:
      reason = "provider_connection_missing";
      nuvra_state = "credential_missing";
      break;
    case L::kPending:
    case L::kExchanging:
      reason = "provider_oauth_not_ready";
      nuvra_state = "refresh_in_progress";
      break;
    case L::kRefreshing:
      reason = "provider_oauth_refresh_in_progress";
      nuvra_state = "refresh_in_progress";
      break;
    case L::kError: {
      reason = "provider_oauth_error";
      // The decision rests on the error text, matched without regard to ASCII case, and not on
      // refresh_exhausted_at. "Refresh EXHAUSTED after 10 attempts" gives "refresh_exhausted";
      // "boom", or no snapshot, gives "refresh_failed".
      const bool exhausted =
          snapshot && snapshot->last_error &&
          ascii_lowercase(*snapshot->last_error).find("exhaust") != std::string::npos;
      nuvra_state = exhausted ? "refresh_exhausted" : "refresh_failed";
      break;
    }
    // Only here does the token state decide the outcome. kTokenExpired shares the branch, so the
    // snapshot's times count for more than the recorded lifecycle.
    case L::kConnected:
    case L::kTokenExpired:
      if (state == "fresh" || state == "non_expiring" || state == "unknown_expiry") {
        reason = "provider_oauth_ready";
        nuvra_state = "valid";
      } else if (state == "refresh_expired") {
        reason = "provider_oauth_refresh_expired";
        nuvra_state = "reconnect_required";
      } else if (state == "missing_access_token") {
        reason = "provider_access_token_missing";
        nuvra_state = "credential_missing";
      } else if (state == "access_expired_refresh_available") {
        reason = "provider_oauth_refresh_required";
        nuvra_state = "refresh_required";
      } else if (state == "access_expired_reconnect_required") {
        reason = "provider_oauth_reconnect_required";
        nuvra_state = "reconnect_required";
      } else {
        // A null snapshot arrives here, because its state "missing_auth_snapshot" matches none of
        // the names above.
        reason = "provider_connection_not_ready";
        nuvra_state = "refresh_failed";
      }
      break;
  }
  const auto has = [](const std::optional<std::string>& v) { return v && !is_blank(*v); };
  bj::object doc;
  doc["state"] = state;
  doc["nuvraLifecycleState"] = nuvra_state;
  doc["reasonCode"] = reason;
  doc["lastRefreshSuccessAt"] =
      text_or_null(snapshot ? snapshot->last_refresh_success_at : std::nullopt);
  doc["lastRefreshFailureAt"] =
      text_or_null(snapshot ? snapshot->last_refresh_failure_at : std::nullopt);
  doc["refreshExhaustedAt"] =
      text_or_null(snapshot ? snapshot->refresh_exhausted_at : std::nullopt);
  doc["refreshAttempts"] = snapshot && snapshot->refresh_attempts
                               ? bj::value(*snapshot->refresh_attempts)
                               : bj::value(nullptr);
  // Tokens are reduced to presence flags, and a blank token counts as absent, the same rule
  // token_lifecycle_state applies.
  doc["hasAccessToken"] = secret != nullptr && has(secret->access_token);
  doc["hasRefreshToken"] = secret != nullptr && has(secret->refresh_token);
  doc["expiresAt"] = text_or_null(snapshot ? snapshot->expires_at : std::nullopt);
  doc["refreshExpiresAt"] = text_or_null(snapshot ? snapshot->refresh_expires_at : std::nullopt);
  doc["rawTokenIncluded"] = false;
  return doc;
}

std::string format_provider_pool_error(std::string_view code, std::string_view display_name,
                                       std::string_view action, std::string_view detail) {
  return fmt::format("[{}] {} provider-pool action {}: {}", code, display_name, action, detail);
}

bj::object build_provider_pool_usage_entry(const ConnectionActionRequest& request,
                                           std::string_view action_id, const UsageFigures& f) {
  // Zero attempts is recorded as one. The raw count is still needed for retryCount below, where
  // the zero test keeps the unsigned subtraction from wrapping: 0 gives 1 attempt and 0 retries, 3
  // gives 3 and 2.
  const std::uint32_t attempts = f.attempts == 0 ? 1 : f.attempts;
  bj::object entry;
  entry["schemaVersion"] = 1;
  entry["source"] = "nuvra_provider_pool_execution_metrics";
  entry["connectorId"] = request.provider_id;
  entry["providerId"] = request.provider_id;
  entry["actionId"] = action_id;
  entry["capabilityId"] = request.action;
  entry["connectionInstanceId"] = request.connection_instance_id;
  entry["connectionProfile"] = connection_profile(request);
  entry["scopeKind"] = request.grant_scope_kind;
  entry["scopeId"] = request.grant_scope_id;
  entry["status"] = f.status;
  entry["executionMode"] = f.execution_mode;
  entry["attemptCount"] = attempts;
  entry["retryCount"] = f.attempts == 0 ? 0u : f.attempts - 1;
  entry["pageCount"] = f.pages < 2 ? 1u : static_cast<unsigned>(f.pages);
  entry["responseSizeClass"] = f.size_class;
  entry["bytesSent"] = f.bytes_sent;
  entry["bytesReceived"] = f.bytes_received;
  entry["inputItemCount"] = 1;
  entry["outputItemCount"] = f.output_item_count;
  entry["cacheStatus"] = "not_applicable";
  entry["tokenLifecycleState"] = f.token_lifecycle_state;
  entry["redactionClass"] = "connector_summary_refs_only";
  entry["rawConnectorPayloadIncluded"] = false;
  // A caller's key is used trimmed; a missing or blank one is replaced by a key built from
  // request, provider, action and the adjusted attempt count. It is thus repeatable for the same
  // inputs, for example "connector:local:req:coda:coda.doc.list:1" for both 0 and 1 attempts.
  entry["idempotencyKey"] = f.idempotency_key && !is_blank(*f.idempotency_key)
                                ? std::string(trim(*f.idempotency_key))
                                : fmt::format("connector:local:{}:{}:{}:{}", request.request_id,
                                              request.provider_id, action_id, attempts);
  return entry;
}

// Nothing is counted or clipped here, although "bounded" is set to true, so the caller must have
// limited `items` and `summary` beforehand.
bj::object bounded_output_document(std::string_view summary, bj::array items,
                                   std::string_view context_ref,
                                   const ConnectionActionRequest& request) {
  return bj::object{{"summary", summary},
                    {"items", std::move(items)},
                    {"contextRefs", bj::array{bj::value(context_ref)}},
                    {"bounded", true},
                    {"connectionProfile", connection_profile(request)},
                    {"connectionProfileLabel", connection_profile_label(request)},
                    {"rawConnectorPayloadIncluded", false}};
}

bj::object provider_pool_metadata(const ConnectionActionRequest& request,
                                  std::string_view action_id, std::string_view executor_mode) {
  return bj::object{{"adapterId", "nuvra_provider_pool"},
                    {"providerId", request.provider_id},
                    {"actionId", action_id},
                    {"readOnly", true},
                    {"executorMode", executor_mode},
                    {"providerPool", "nuvra"},
                    {"connectionProfile", connection_profile(request)},
                    {"connectionProfileLabel", connection_profile_label(request)},
                    {"rawConnectorPayloadIncluded", false}};
}

// Builds the result from the request and input alone, without calling a provider, yet through the
// same output, metadata and usage builders, so its documents have their usual shape.
ProviderPoolActionResult build_provider_pool_fixture_outcome(ConnectionActionRequest request,
                                                             const bj::value& input,
                                                             std::string_view action_id) {
  std::string query = "read-only request";
  std::optional<std::string> key;
  if (input.is_object()) {
    const bj::object& in = input.as_object();
    for (std::string_view name : {"query", "resourceId", "owner"}) {
      const bj::value* v = in.if_contains(name);
      if (!v) continue;
      if (v->is_string()) query = std::string(trim(v->as_string()));
      // The break stands outside the string test, so the first name present decides even when its
      // value is unusable: {"query":5,"resourceId":"abc"} keeps the default text.
      break;
    }
    if (const bj::value* k = in.if_contains("idempotencyKey"); k && k->is_string()) {
      key = std::string(k->as_string());
    }
  }
  const std::string summary =
      fmt::format("{} read-only capability returned a bounded fixture observation for {}.",
                  request.display_name, query);
  const std::string source_ref = fmt::format("connector:{}:{}", request.provider_id, action_id);
  UsageFigures figures;
  figures.execution_mode = "deterministic_readiness_fixture";
  figures.output_item_count = 1;
  figures.attempts = 1;
  figures.pages = 1;
  figures.token_lifecycle_state = "fixture";
  figures.idempotency_key = key;
  bj::object output = bounded_output_document(
      summary,
      bj::array{bj::object{
          {"title", query},
          {"summary",
           "Provider-pool fixture output; use live readiness to verify external credentials."},
          {"sourceRef", source_ref},
          {"providerPoolFixture", true}}},
      source_ref, request);
  bj::object metadata =
      provider_pool_metadata(request, action_id, "deterministic_readiness_fixture");
  metadata["providerExecutionMetrics"] =
      build_provider_pool_usage_entry(request, action_id, figures);
  ProviderPoolActionResult result;
  result.action = request.action;
  result.summary = summary;
  result.output = std::move(output);
  result.metadata = std::move(metadata);
  // The request is moved last because the summary, profile, metadata and usage entry all read from
  // it above.
  result.request = std::move(request);
  return result;
}

}  // namespace nuvra::domain::connectors::provider_pool
