// Provider answers: stream events, payload search, outcomes, receipts and error classes.
#include "commands/capability_runtime/media_provider_adapter/media_answer.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/redaction.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::media_provider_adapter {
namespace {

namespace bj = boost::json;

// The error code overload makes a path that does not resolve come back as null instead of
// throwing, so callers can probe answers of any shape.
const bj::value* pointer(const bj::value& v, std::string_view ptr) {
  boost::system::error_code ec;
  return v.find_pointer(ptr, ec);
}
// The view points into the value's own string and is good only until that value is changed or
// destroyed. The text is not trimmed, unlike in trimmed_string, so comparisons against it are
// exact.
std::optional<std::string_view> pointer_string(const bj::value& v, std::string_view ptr) {
  const bj::value* p = pointer(v, ptr);
  if (!p || !p->is_string()) return std::nullopt;
  return std::string_view(p->as_string());
}

std::string cut(std::string_view text, std::size_t n) {
  return redact_secrets_and_truncate(text, n);
}

// The searches go depth first with an object's members in ascending byte order of their keys,
// whatever order the answer listed them in.
std::vector<const bj::key_value_pair*> sorted_members(const bj::object& o) {
  // The pointers refer to the object's own members, so the object must not be changed while the
  // list is in use. Sorting makes the searches give the same hit for answers that differ only in
  // member order.
  std::vector<const bj::key_value_pair*> out;
  out.reserve(o.size());
  for (const auto& kv : o) out.push_back(&kv);
  std::sort(out.begin(), out.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  return out;
}

std::optional<std::string> trimmed_string(const bj::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  const std::string_view t = trim(std::string_view(v->as_string()));
  // A blank string counts as absent, which lets the searches move on to the next key instead of
  // settling on an empty value.
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The whole trimmed status has to equal a word, ignoring ASCII case: " Failed " matches "failed",
// but "partially failed" does not.
bool word_in(std::string_view status, std::initializer_list<std::string_view> words) {
  const std::string s = ascii_lowercase(trim(status));
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

std::optional<std::string> id_of(const bj::value& v) {
  // The order of the keys is their priority within one object, so {"task_id":"b","id":"a"} gives
  // "a". Numeric ids are not found, because the search accepts strings alone.
  return find_string_by_keys(v, {"id", "generationId", "generation_id", "taskId", "task_id",
                                 "jobId", "job_id", "requestId", "request_id"});
}
std::optional<std::string> status_of(const bj::value& v) {
  return find_string_by_keys(
      v, {"status", "state", "taskStatus", "task_status", "jobStatus", "job_status"});
}

// The id becomes part of a URL path in add_video_content_url, where a slash or question mark would
// change which address is asked for.
bool is_visible_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<bj::value> counter(const bj::object& usage,
                                 std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    // With {"input_tokens":"12","prompt_tokens":12} the result is empty: the string under the
    // first key ends the search and the second key is not consulted.
    const bj::value* v = usage.if_contains(k);
    if (!v) continue;
    // The first key present decides.
    double d = 0;
    if (v->is_int64())
      d = double(v->as_int64());
    else if (v->is_uint64())
      d = double(v->as_uint64());
    else if (v->is_double())
      d = v->as_double();
    else
      return std::nullopt;
    // The double is used just for the range check of 0 to 1e9. The original value is returned, so
    // an integer counter stays an integer in the receipt.
    if (!std::isfinite(d) || d < 0 || d > 1e9) return std::nullopt;
    return *v;
  }
  return std::nullopt;
}

}  // namespace

// ---- errors ----

MediaProviderError media_provider_error(std::string code, std::string message) {
  return {std::move(code), std::move(message), std::nullopt};
}

MediaProviderError classify_media_transport_error(const utils::http_client::HttpFailure& failure,
                                                  TransportPhase phase,
                                                  std::optional<std::uint16_t> status,
                                                  bool body_error,
                                                  std::optional<std::string_view> io_kind) {
  using Kind = utils::http_client::HttpFailure::Kind;
  const bool timeout = failure.kind == Kind::kTimedOut;
  MediaProviderError e;
  // The phase is tested first, so a timeout while the body is being read is reported as a read
  // failure and not as a submit timeout. This is also the one branch that records an HTTP status.
  if (phase == TransportPhase::kResponseBody) {
    e.code = "provider_response_read_failed";
    e.http_status = status;
  } else if (failure.connect_failed) {
    e.code = "provider_connection_failed";
  } else if (timeout) {
    e.code = "provider_submit_timeout";
  } else {
    e.code = "provider_submit_transport_error";
  }
  // A timeout without a given kind shows as "io=Some(TimedOut)" in the message. Any other failure
  // without a kind shows "io=None".
  if (!io_kind && timeout) io_kind = "TimedOut";
  e.message = fmt::format(
      "媒体请求传输失败（phase={}, timeout={}, connect={}, body={}, "
      "io={}）；请先核对任务与用量记录。",
      phase == TransportPhase::kSubmit ? "submit" : "response_body", timeout,
      failure.connect_failed, body_error,
      io_kind ? fmt::format("Some({})", *io_kind) : std::string("None"));
  return e;
}

// Finds the class from body text and, when strict, from the status too. The order decides:
// specific body markers come first, then the status table, then looser phrases. A strict 404 that
// mentions "model_pricing_unavailable" is therefore a pricing error, and without strict the status
// has no effect at all.
std::string classify_quota_error(bool strict, std::uint16_t status, std::string_view body_text) {
  const std::string t = ascii_lowercase(body_text);
  auto has = [&](std::string_view s) { return t.find(s) != std::string::npos; };
  // This must precede the status table, which would turn the same 403 into provider_token_expired.
  if (strict && status == 403 && has("pre_consume_token_quota_failed") &&
      has("token quota is not enough"))
    return "provider_token_quota_insufficient";
  if (has("model_pricing_unavailable")) return "provider_pricing_unavailable";
  if (strict) {
    switch (status) {
      case 400:
      case 422:
        return has("schema") ? "provider_schema_invalid" : "provider_route_unavailable";
      case 401:
      case 403:
        return "provider_token_expired";
      case 402:
        return "provider_quota_exhausted";
      case 404:
        return "provider_model_not_found";
      case 429:
        return "provider_rate_limited";
      // Statuses outside the table, such as 500 or the 200 of a stream that carried an error, go
      // on to the phrase search below.
      default:
        break;
    }
  }
  if (has("model not found") || has("no endpoints found")) return "provider_model_not_found";
  if (has("insufficient balance") || has("quota")) return "provider_quota_exhausted";
  return "provider_route_unavailable";
}

// Reads the upstream error nested in a gateway answer. Either a numeric status of 402 or one of
// the balance phrases in the message is enough.
bool is_insufficient_balance_error(const bj::value& body) {
  const bj::value* up = pointer(body, "/error/upstream");
  if (!up || !up->is_object()) return false;
  const bj::value* status = up->as_object().if_contains("status");
  // Boost.JSON keeps signed and unsigned integers as separate kinds, so both have to be tested. A
  // status given as a string does not count.
  if (status && ((status->is_int64() && status->as_int64() == 402) ||
                 (status->is_uint64() && status->as_uint64() == 402)))
    return true;
  const bj::value* m = up->as_object().if_contains("message");
  if (!m || !m->is_string()) return false;
  const std::string lower = ascii_lowercase(std::string_view(m->as_string()));
  return lower.find("insufficient_balance") != std::string::npos ||
         lower.find("insufficient balance") != std::string::npos ||
         lower.find("余额不足") != std::string::npos;
}

bool is_gateway_invalid_media_request(const MediaProviderRoute& route, std::uint16_t status,
                                      const bj::value& body) {
  // All four conditions must hold, so the same error text from a route that is not a managed
  // gateway goes to the ordinary classification.
  return status == 400 && is_managed_gateway_route(route) &&
         pointer_string(body, "/error/type") == "nuvra_gateway_error" &&
         pointer_string(body, "/error/message") == "invalid_media_request";
}

std::string provider_http_error_message(std::string_view prefix, std::uint16_t status,
                                        std::string_view body_text) {
  const std::string_view t = trim(body_text);
  std::string detail;
  // A blank body, or an excerpt that comes out empty, leaves no dangling separator: the result is
  // "prefix: HTTP 502" rather than "prefix: HTTP 502 - ".
  if (!t.empty()) {
    std::string excerpt = cut(t, 800);
    if (!excerpt.empty()) detail = " - " + excerpt;
  }
  return fmt::format("{}: HTTP {}{}", prefix, status, detail);
}

// Covers answers whose HTTP status was a success but whose content could not be used, which is why
// the schema error carries that status.
MediaProviderError incompatible_success_response_error(std::uint16_t status,
                                                       std::string_view content_type,
                                                       std::string_view reason) {
  const std::string_view shown = is_blank(content_type) ? "未声明 Content-Type" : content_type;
  return {
      "provider_schema_invalid",
      fmt::format("媒体生成服务返回了不兼容的成功响应（HTTP {}，{}）：{}", status, shown, reason),
      status};
}

MediaProviderError classify_media_http_error(MediaRouteProtocol protocol,
                                             const MediaProviderRoute& route, std::uint16_t status,
                                             std::string_view body_text) {
  // A body that is not JSON becomes null. The pointer lookups then all find nothing, and the
  // status and the raw text decide through classify_quota_error.
  const bj::value body = json::parse(body_text).value_or(bj::value(nullptr));
  std::string code;
  if (is_managed_gateway_route(route) &&
      pointer_string(body, "/error/type") == "nuvra_gateway_error" &&
      pointer_string(body, "/error/message") == "media_submission_pending_verification") {
    // A pending verification normally keeps its own code, but an upstream balance failure inside
    // the same answer is more definite and replaces it.
    code = is_insufficient_balance_error(body) ? "provider_quota_exhausted"
                                               : "media_submission_pending_verification";
  } else if (is_gateway_invalid_media_request(route, status, body)) {
    code = "media_request_invalid";
  } else if (protocol == MediaRouteProtocol::kArkContentGeneration && status < 500) {
    // Ark names its own error classes ("InputTextSensitiveContentDetected").
    auto own = pointer_string(body, "/error/code");
    // The provider's text is used directly as the error code, so it must be 1 to 128 characters of
    // letters, digits, dot, underscore or hyphen. Otherwise the general classification supplies
    // the code, as it does for every status from 500 up.
    bool well_formed = own && !own->empty() && own->size() <= 128;
    if (well_formed) {
      for (char c : *own) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) well_formed = false;
      }
    }
    code = well_formed ? std::string(*own) : classify_quota_error(true, status, body_text);
  } else {
    code = classify_quota_error(true, status, body_text);
  }
  return {std::move(code), provider_http_error_message("媒体生成请求失败", status, body_text),
          status};
}

// ---- payloads ----

bool is_cancelled_status(std::string_view s) { return word_in(s, {"canceled", "cancelled"}); }
// Cancelled statuses count as failed here too. Code that needs to tell the two apart must ask
// is_cancelled_status first, as failed_or_finished does.
bool is_failed_status(std::string_view s) {
  return word_in(
      s, {"error", "failed", "failure", "errored", "expired", "canceled", "rejected", "cancelled"});
}
bool is_succeeded_status(std::string_view s) {
  return word_in(s, {"done", "ready", "success", "complete", "finished", "completed", "succeeded"});
}

// Turns each accepted body form into one JSON value that extract_media_payload can search. The
// forms are tried in order: raw image bytes, an event stream, a bare URL, then JSON. The image and
// URL forms apply to image requests alone and are wrapped as a completed answer with one data
// entry.
std::expected<bj::value, MediaProviderError> parse_media_provider_success_body(
    bool is_video, const MediaProviderRoute& route, std::uint16_t http_status,
    std::string_view content_type, std::string_view body) {
  // This has to come before the text conversion below, since image bytes are not text and must be
  // encoded exactly as they arrived.
  if (!is_video && content_type.size() > 5 && content_type.starts_with("image/") && !body.empty()) {
    return bj::object{{"status", "completed"},
                      {"model", route.model},
                      {"data", bj::array{bj::object{{"b64_json", base64_encode(body)},
                                                    {"mime_type", content_type}}}}};
  }
  const std::string text = utf8_lossy(body);
  // The text is checked as well as the header, so a stream sent under another content type is
  // still recognised. Valid JSON does not trip the check, because its member names are quoted and
  // its strings hold no raw line breaks.
  const bool stream = content_type.find("text/event-stream") != std::string_view::npos ||
                      trim_start(text).starts_with("data:") ||
                      text.find("\ndata:") != std::string::npos;
  if (stream) {
    std::vector<bj::value> events = parse_sse_json_events(text);
    if (events.empty())
      return std::unexpected(
          incompatible_success_response_error(http_status, content_type, "SSE 响应中没有可读事件"));
    // A stream can report a failure after the HTTP status was already sent as a success. With
    // status 200 no entry of the status table applies, so the error text decides: "insufficient
    // balance" gives provider_quota_exhausted.
    if (auto error = codex_stream_error_message(events)) {
      return std::unexpected(MediaProviderError{classify_quota_error(true, http_status, *error),
                                                "媒体生成请求失败: " + *error, http_status});
    }
    bj::object out;
    // Points into the events list, and the last completed or done event wins. Its response must be
    // copied out before the events are moved into the result further down.
    const bj::value* final_response = nullptr;
    for (const bj::value& e : events) {
      auto type = pointer_string(e, "/type");
      if (type && (*type == "response.completed" || *type == "response.done") && e.is_object() &&
          e.as_object().contains("response"))
        final_response = &e.as_object().at("response");
    }
    if (final_response) {
      out["response"] = *final_response;
      if (final_response->is_object()) {
        if (const bj::value* o = final_response->as_object().if_contains("output"))
          out["output"] = *o;
      }
    }
    // Without an output member in the final response, the output is rebuilt from the separately
    // finished items in the order they arrived.
    if (!out.contains("output")) {
      bj::array items;
      for (const bj::value& e : events) {
        if (pointer_string(e, "/type") == "response.output_item.done" && e.is_object()) {
          if (const bj::value* item = e.as_object().if_contains("item")) items.push_back(*item);
        }
      }
      if (!items.empty()) out["output"] = std::move(items);
    }
    bj::array all;
    for (bj::value& e : events) all.push_back(std::move(e));
    out["events"] = std::move(all);
    return out;
  }
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) {
    return std::unexpected(incompatible_success_response_error(
        http_status, content_type, "响应体为空；此模型路由需要返回 JSON、SSE 或图片内容"));
  }
  // The entire body must be one URL: white space, quotes or angle brackets rule it out, and so
  // does a bare scheme, which is what the length test of 8 or 7 characters is for.
  if (!is_video && (trimmed.starts_with("http://") || trimmed.starts_with("https://")) &&
      trimmed.find_first_of(" \t\r\n\"<>") == std::string_view::npos &&
      trimmed.size() > (trimmed.starts_with("https://") ? 8u : 7u)) {
    return bj::object{{"status", "completed"},
                      {"model", route.model},
                      {"data", bj::array{bj::object{{"url", trimmed}}}}};
  }
  auto parsed = json::parse(trimmed);
  if (!parsed) {
    return std::unexpected(incompatible_success_response_error(
        http_status, content_type, "响应不是可解析的 JSON、SSE 或图片内容"));
  }
  return std::move(*parsed);
}

// Searches depth first, trying an object's own keys before anything nested in it. For
// {"data":[{"url":"b"}],"url":"a"} the result is "a"; for {"b":{"url":"x"},"a":{"url":"y"}} it is
// "y", as member "a" is visited first.
std::optional<std::string> find_string_by_keys(const bj::value& value,
                                               std::initializer_list<std::string_view> keys) {
  if (const bj::array* a = value.if_array()) {
    for (const bj::value& item : *a) {
      if (auto found = find_string_by_keys(item, keys)) return found;
    }
    return std::nullopt;
  }
  const bj::object* o = value.if_object();
  if (!o) return std::nullopt;
  for (std::string_view key : keys) {
    const bj::value* member = o->if_contains(key);
    if (!member) continue;
    if (auto s = trimmed_string(member)) return s;
    // A key may hold a list of strings, as "image_urls" can, and the first one that is not blank
    // is taken. An object under the key is not a hit here but is still searched by the recursion
    // below.
    if (const bj::array* list = member->if_array()) {
      for (const bj::value& item : *list) {
        if (auto s = trimmed_string(&item)) return s;
      }
    }
  }
  for (const auto* kv : sorted_members(*o)) {
    if (auto found = find_string_by_keys(kv->value(), keys)) return found;
  }
  return std::nullopt;
}

// Looks for objects whose type says they are image output, which permits reading general names
// such as "result" and "data" that would be ambiguous elsewhere.
// {"type":"image_generation_call","result":"AAAA"} gives "AAAA" as base64. A typed object without
// a usable member does not end the search, and its children are still visited.
std::optional<std::pair<PayloadKind, std::string>> find_typed_image_output(const bj::value& value) {
  if (const bj::array* a = value.if_array()) {
    for (const bj::value& item : *a) {
      if (auto found = find_typed_image_output(item)) return found;
    }
    return std::nullopt;
  }
  const bj::object* o = value.if_object();
  if (!o) return std::nullopt;
  if (auto type = trimmed_string(o->if_contains("type"))) {
    const std::string t = ascii_lowercase(*type);
    if (t == "image" || t == "output_image" || t == "image_generation_call") {
      for (std::string_view k :
           {"result", "b64_json", "base64", "image_base64", "imageBase64", "data"}) {
        if (auto s = trimmed_string(o->if_contains(k))) return std::pair{PayloadKind::kBase64, *s};
      }
      for (std::string_view k : {"url", "image_url", "imageUrl", "output_url", "outputUrl"}) {
        if (auto s = trimmed_string(o->if_contains(k))) return std::pair{PayloadKind::kUrl, *s};
      }
    } else if (t == "output_text") {
      // Plain text counts as media only when it starts with a URL scheme, and then the whole
      // trimmed text is returned as the URL.
      if (auto s = trimmed_string(o->if_contains("text"))) {
        if (s->starts_with("http://") || s->starts_with("https://"))
          return std::pair{PayloadKind::kUrl, *s};
      }
    }
  }
  for (const auto* kv : sorted_members(*o)) {
    if (auto found = find_typed_image_output(kv->value())) return found;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> find_inline_media_data(const bj::value& value,
                                                                          bool is_video) {
  if (const bj::array* a = value.if_array()) {
    for (const bj::value& item : *a) {
      if (auto found = find_inline_media_data(item, is_video)) return found;
    }
    return std::nullopt;
  }
  const bj::object* o = value.if_object();
  if (!o) return std::nullopt;
  for (std::string_view key : {"inlineData", "inline_data"}) {
    const bj::value* part = o->if_contains(key);
    if (!part || !part->is_object()) continue;
    auto data = trimmed_string(part->as_object().if_contains("data"));
    if (!data) continue;
    auto mime = trimmed_string(part->as_object().if_contains("mimeType"));
    if (!mime) mime = trimmed_string(part->as_object().if_contains("mime_type"));
    // A part without a media type takes the default for the requested kind and so passes the test
    // that follows.
    const std::string type = mime.value_or(is_video ? "video/mp4" : "image/png");
    // The first five characters must name the requested family, so an "audio/wav" part is passed
    // over and the search goes on.
    if (type.size() < 5 || type.substr(0, 5) != (is_video ? "video" : "image")) continue;
    return std::pair{*data, type};
  }
  for (const auto* kv : sorted_members(*o)) {
    if (auto found = find_inline_media_data(kv->value(), is_video)) return found;
  }
  return std::nullopt;
}

std::optional<bool> status_from_success_flag(const bj::value& value) {
  if (const bj::array* a = value.if_array()) {
    for (const bj::value& item : *a) {
      if (auto found = status_from_success_flag(item)) return found;
    }
    return std::nullopt;
  }
  const bj::object* o = value.if_object();
  if (!o) return std::nullopt;
  for (std::string_view key : {"success", "ok"}) {
    const bj::value* v = o->if_contains(key);
    // Only a real boolean counts; "success":"true" as a string is skipped and the search continues
    // with "ok" and then the nested members.
    if (v && v->is_bool()) return v->as_bool();
  }
  for (const auto* kv : sorted_members(*o)) {
    if (auto found = status_from_success_flag(kv->value())) return found;
  }
  return std::nullopt;
}

// Tries the most explicit evidence first: typed image output, inline data, base64 by key, then a
// URL by key. Each step runs only while nothing has been found, so base64 anywhere in the answer
// wins over a URL, even one nearer the top.
MediaPayload extract_media_payload(const bj::value& value, bool is_video) {
  MediaPayload p;
  std::optional<std::string> inline_mime;
  if (!is_video) {
    if (auto typed = find_typed_image_output(value)) {
      p.kind = typed->first;
      p.payload = std::move(typed->second);
    }
  }
  if (p.kind == PayloadKind::kNone) {
    if (auto inline_data = find_inline_media_data(value, is_video)) {
      p.kind = PayloadKind::kBase64;
      p.payload = std::move(inline_data->first);
      inline_mime = std::move(inline_data->second);
    }
  }
  if (p.kind == PayloadKind::kNone) {
    auto b64 =
        is_video
            ? find_string_by_keys(value, {"b64_json", "base64", "video_base64", "videoBase64"})
            : find_string_by_keys(value, {"b64_json", "base64", "image_base64", "imageBase64"});
    if (b64) {
      p.kind = PayloadKind::kBase64;
      p.payload = std::move(*b64);
    } else {
      auto url = is_video
                     ? find_string_by_keys(
                           value, {"url", "video_url", "videoUrl", "output_url", "outputUrl"})
                     : find_string_by_keys(value, {"url", "image_url", "imageUrl", "image_urls",
                                                   "imageUrls", "output_url", "outputUrl"});
      if (url) {
        p.kind = PayloadKind::kUrl;
        p.payload = std::move(*url);
      }
    }
  }
  // The type found beside inline data belongs to that data, so it outranks a media type found
  // elsewhere in the answer.
  p.mime_type = inline_mime ? inline_mime
                            : find_string_by_keys(
                                  value, {"mime_type", "mimeType", "media_type", "mediaType"});
  p.remote_id = id_of(value);
  p.status = status_of(value);
  // The flag is a fallback for answers without status text: {"success":false} becomes "failed",
  // while {"status":"queued","success":true} stays "queued".
  if (!p.status) {
    if (auto flag = status_from_success_flag(value)) p.status = *flag ? "completed" : "failed";
  }
  return p;
}

namespace {
// Callers come here with a cancelled, failed or succeeded status and no payload. The last branch
// therefore means success without a file, which is stored as a failure because there is nothing to
// save.
void failed_or_finished(MediaResponseOutcome& out, const std::string& status) {
  if (is_cancelled_status(status)) {
    out.state = MediaRemoteState::kCancelled;
    out.message = "远端媒体任务已取消。";
  } else if (is_failed_status(status)) {
    out.state = MediaRemoteState::kFailed;
    out.message = "远端媒体任务失败: " + status;
  } else {
    out.state = MediaRemoteState::kFailed;
    out.message = "远端媒体任务已完成，但响应中没有找到可保存的媒体文件。";
  }
}
}  // namespace

MediaResponseOutcome interpret_media_submit_response(MediaRouteProtocol protocol, bool is_video,
                                                     const bj::value& value) {
  MediaResponseOutcome out;
  out.payload = extract_media_payload(value, is_video);
  out.receipt = build_media_response_receipt(value);
  const std::optional<std::string>& status = out.payload.status;
  // Media in the answer outranks its status, so a result is kept even when the status text is
  // unfinished or names a failure.
  if (out.payload.kind != PayloadKind::kNone) {
    out.state = MediaRemoteState::kMediaReady;
    return out;
  }
  if (status &&
      (is_cancelled_status(*status) || is_failed_status(*status) || is_succeeded_status(*status))) {
    failed_or_finished(out, *status);
    return out;
  }
  bool submitted;
  // A video without media or a final status always counts as submitted. An image does so only on
  // the Responses protocol, with an id to ask about later and an unfinished status such as
  // "queued"; otherwise it is a failure, as no media will follow.
  if (protocol == MediaRouteProtocol::kOpenAiResponses && out.payload.remote_id &&
      !is_blank(*out.payload.remote_id)) {
    submitted =
        is_video || (status && word_in(*status, {"in_progress", "running", "queued", "pending"}));
  } else {
    submitted = is_video;
  }
  if (!submitted) {
    out.state = MediaRemoteState::kFailed;
    out.message = "Provider 响应中没有找到可保存的媒体内容";
    return out;
  }
  out.state = MediaRemoteState::kSubmitted;
  out.message = is_video ? "Provider 已创建视频任务，但尚未返回可预览文件。"
                         : "Provider 已创建图片任务，正在等待生成结果。";
  return out;
}

MediaResponseOutcome interpret_media_poll_response(MediaRouteProtocol protocol, bool is_video,
                                                   const bj::value& value,
                                                   std::optional<std::string> task_reference) {
  MediaResponseOutcome out;
  // The caller's task reference is carried into every outcome, so a running task can be asked
  // about again.
  out.task_reference = std::move(task_reference);
  out.payload = extract_media_payload(value, is_video);
  out.receipt = build_media_response_receipt(value);
  if (out.payload.kind != PayloadKind::kNone) {
    out.state = MediaRemoteState::kMediaReady;
    return out;
  }
  const std::optional<std::string>& status = out.payload.status;
  // A missing or unknown status means still running, so a new status word from a provider does not
  // end the task early.
  if (!status || !(is_cancelled_status(*status) || is_failed_status(*status) ||
                   is_succeeded_status(*status))) {
    out.state = MediaRemoteState::kRunning;
    return out;
  }
  failed_or_finished(out, *status);
  // A cancelled task keeps its own message. For a failure the provider's code and message, joined
  // as "code: message" when both exist, replace the general text.
  if (out.state == MediaRemoteState::kFailed &&
      protocol == MediaRouteProtocol::kArkContentGeneration) {
    const bj::value* error = pointer(value, "/error");
    if (error && error->is_object()) {
      auto code = trimmed_string(error->as_object().if_contains("code"));
      auto message = trimmed_string(error->as_object().if_contains("message"));
      std::string detail = code && message ? *code + ": " + *message
                           : code          ? *code
                           : message       ? *message
                                           : std::string();
      if (!detail.empty()) out.message = "远端视频任务失败（" + cut(detail, 300) + "）";
    }
  }
  return out;
}

// Adds a download address to a finished video answer that has an id but no media. The later
// payload search then finds it under "video_url" like any provider's URL. Every answer that misses
// a condition is returned unchanged.
bj::value add_video_content_url(bool is_video, const MediaProviderRoute& route, bj::value value) {
  if (!is_video || route.provider_id != "velkora") return value;
  bj::object* o = value.if_object();
  if (!o) return value;
  if (pointer_string(value, "/object") != "video" ||
      pointer_string(value, "/status") != "completed")
    return value;
  // An address or data the provider already supplied must not be overwritten by the derived one.
  if (extract_media_payload(value, true).kind != PayloadKind::kNone) return value;
  // The id is a view into the value being extended. The right side of the assignment is evaluated
  // first, so the URL is built before the new member can move the stored strings.
  auto id = pointer_string(value, "/id");
  if (!id || !is_visible_id(*id)) return value;
  (*o)["video_url"] = media_route_task_url(route.base_url, "videos/{id}/content", *id);
  return value;
}

// Later values replace stored ones member by member, without merging nested objects. Null members
// are skipped so that an update lacking a value cannot erase a known one, and an update that is
// not an object changes nothing.
bj::object merge_provider_metadata(const bj::value* existing, const bj::value& update) {
  bj::object out = existing && existing->is_object() ? existing->as_object() : bj::object();
  const bj::object* u = update.if_object();
  if (!u) return out;
  for (const auto& kv : *u) {
    if (kv.value().is_null()) continue;
    if (kv.key() == "warnings") {
      bj::array merged;
      if (const bj::value* w = out.if_contains("warnings"); w && w->is_array())
        merged = w->as_array();
      if (const bj::array* add = kv.value().if_array()) {
        for (const bj::value& item : *add) {
          bool seen = false;
          // Compares whole JSON values, so two warnings that share a code but differ in message
          // are both kept.
          for (const bj::value& have : merged) seen = seen || have == item;
          if (!seen) merged.push_back(item);
        }
      }
      // The earliest warnings survive the limit: 10 stored plus 9 new distinct ones make 19, and
      // the last 3 are dropped.
      if (merged.size() > 16) merged.resize(16);
      out["warnings"] = std::move(merged);
      continue;
    }
    out[kv.key()] = kv.value();
  }
  return out;
}

// ---- receipts ----

std::optional<std::string> redact_trimmed_text(const bj::value* value, std::size_t max_chars) {
  // Trimming comes before the cut, so surrounding white space does not use up the character limit.
  auto s = trimmed_string(value);
  if (!s) return std::nullopt;
  return cut(*s, max_chars);
}

std::optional<std::string> provider_error_text(const bj::value& body) {
  const bj::object* o = body.if_object();
  const bj::value* error = o ? o->if_contains("error") : nullptr;
  const bj::object* e = error ? error->if_object() : nullptr;
  // Only an error object at the top level is read. An error given as a plain string yields no
  // text.
  if (e == nullptr) return std::nullopt;
  const auto text_of = [e](std::string_view key) {
    const bj::value* v = e->if_contains(key);
    return v && v->is_string() ? std::string(trim(std::string_view(v->as_string())))
                               : std::string();
  };
  const std::string code = text_of("code");
  const std::string message = text_of("message");
  if (code.empty() && message.empty()) return std::nullopt;
  // Joins the parts as "code: message", or uses whichever one is present, and limits the joined
  // line rather than each part.
  const std::string line =
      code.empty() ? message : (message.empty() ? code : code + ": " + message);
  return cut(line, 300);
}

std::optional<std::string> media_path_from_json(const bj::value& record) {
  const bj::object* o = record.if_object();
  if (o == nullptr) return std::nullopt;
  for (std::string_view key : {"path", "absolutePath", "uri"}) {
    const bj::value* v = o->if_contains(key);
    if (v == nullptr) continue;
    // The first key present decides. A "path" that is blank or not a string ends the lookup, even
    // when "uri" holds a usable value.
    if (!v->is_string()) return std::nullopt;
    std::string_view text = trim(std::string_view(v->as_string()));
    if (text.empty()) return std::nullopt;
    while (text.starts_with("file://")) text.remove_prefix(7);
    return std::string(text);
  }
  return std::nullopt;
}

// Brings the various warning forms to one shape with code, parameter and message, using null for
// what is absent. A plain string becomes the message.
std::optional<bj::object> normalize_receipt_warning(const bj::value& item) {
  std::optional<std::string> message, code, parameter;
  if (item.is_string()) {
    message = redact_trimmed_text(&item, 240);
  } else if (const bj::object* o = item.if_object()) {
    for (std::string_view k : {"message", "detail", "details"}) {
      if (o->contains(k)) {
        message = redact_trimmed_text(o->if_contains(k), 240);
        if (message) break;
      }
    }
    // "type" is asked before "code", so a warning with both reports its type as the code.
    for (std::string_view k : {"type", "code"}) {
      if ((code = redact_trimmed_text(o->if_contains(k), 80))) break;
    }
    for (std::string_view k : {"setting", "parameter"}) {
      if ((parameter = redact_trimmed_text(o->if_contains(k), 80))) break;
    }
  } else {
    return std::nullopt;
  }
  // A parameter alone does not say what the warning is about, so such an item is dropped.
  if (!message && !code) return std::nullopt;
  auto v = [](const std::optional<std::string>& s) {
    return s ? bj::value(*s) : bj::value(nullptr);
  };
  return bj::object{{"code", v(code)}, {"parameter", v(parameter)}, {"message", v(message)}};
}

// Builds a small record from selected members of the answer instead of storing the answer itself.
// Free text is trimmed and limited on the way, so media data is not copied along with it. The
// optional members are left out when nothing usable was found, while id, status and model are
// always present, possibly as null.
bj::object build_media_response_receipt(const bj::value& value) {
  auto v = [](const std::optional<std::string>& s) {
    return s ? bj::value(*s) : bj::value(nullptr);
  };
  auto cut_opt = [](std::optional<std::string> s, std::size_t n) -> std::optional<std::string> {
    if (!s) return s;
    return cut(*s, n);
  };
  bj::object r;
  r["id"] = v(cut_opt(id_of(value), 120));
  const std::optional<std::string> status = cut_opt(status_of(value), 120);
  r["status"] = v(status);
  // The model is read from the top level alone, whereas id and status come from the recursive
  // search.
  r["model"] =
      v(value.is_object() ? redact_trimmed_text(value.as_object().if_contains("model"), 120)
                          : std::nullopt);
  r["receiptSchemaVersion"] = 1;
  if (const bj::value* up = pointer(value, "/error/upstream"); up && up->is_object()) {
    const bj::object& u = up->as_object();
    bj::value st = nullptr;
    if (const bj::value* s = u.if_contains("status")) {
      // Values outside 100 to 599 are not HTTP statuses and stay null. The two lines cover the
      // signed and unsigned integer kinds.
      if (s->is_int64() && s->as_int64() >= 100 && s->as_int64() <= 599) st = s->as_int64();
      if (s->is_uint64() && s->as_uint64() >= 100 && s->as_uint64() <= 599) st = s->as_uint64();
    }
    bj::value reason = nullptr;
    if (const bj::value* s = u.if_contains("reason"); s && s->is_string()) {
      const std::string_view t = s->as_string();
      // The reason is kept whole or not at all: one space or other foreign character turns it into
      // null.
      bool ok = !t.empty();
      for (char c : t) {
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_');
      }
      if (ok) reason = t;
    }
    bj::value message = v(redact_trimmed_text(u.if_contains("message"), 240));
    if (!st.is_null() || !reason.is_null() || !message.is_null())
      r["upstream"] = bj::object{{"status", st}, {"reason", reason}, {"message", message}};
  }
  // Stream answers wrap the provider's final object in "response", as
  // parse_media_provider_success_body does. Warnings, usage and prompts are then read from there.
  // If that member is not an object, this whole section is skipped.
  const bj::value* interest = &value;
  if (value.is_object() && value.as_object().contains("response"))
    interest = &value.as_object().at("response");
  bool declared_final = false;
  if (const bj::object* b = interest->if_object()) {
    if (const bj::value* w = b->if_contains("warnings"); w && w->is_array()) {
      bj::array warnings;
      std::size_t looked = 0;
      for (const bj::value& item : w->as_array()) {
        // The limit counts entries looked at, not entries kept, so unusable items among the first
        // 8 are not made up for by later ones.
        if (looked++ == 8) break;
        if (auto n = normalize_receipt_warning(item)) warnings.push_back(std::move(*n));
      }
      if (!warnings.empty()) r["warnings"] = std::move(warnings);
    }
    const bj::object* usage = nullptr;
    for (std::string_view k : {"usage", "usageMetadata", "usage_metadata"}) {
      // A usage member that is not an object is passed over, so a null "usage" does not hide a
      // filled "usageMetadata".
      if (const bj::value* u = b->if_contains(k); u && u->is_object()) {
        usage = &u->as_object();
        break;
      }
    }
    bj::object counters;
    if (usage) {
      if (auto c =
              counter(*usage, {"input_tokens", "inputTokens", "prompt_tokens", "promptTokenCount"}))
        counters["inputTokens"] = *c;
      if (auto c = counter(*usage, {"output_tokens", "outputTokens", "completion_tokens",
                                    "candidatesTokenCount"}))
        counters["outputTokens"] = *c;
      if (auto c = counter(*usage, {"total_tokens", "totalTokens", "totalTokenCount"}))
        counters["totalTokens"] = *c;
      if (auto c = counter(*usage, {"images_generated", "imagesGenerated", "imageCount"}))
        counters["imageCount"] = *c;
    }
    // Credits may stand beside the usage object instead of inside it. If either spelling occurs in
    // usage, that object alone is asked, even when its value turns out to be unusable.
    const bool credits_in_usage =
        usage && (usage->contains("creditsUsed") || usage->contains("credits_used"));
    if (auto c = counter(credits_in_usage ? *usage : *b, {"creditsUsed", "credits_used"}))
      counters["reportedCredits"] = *c;
    // The source mark is added only when there are counters, so it cannot create a usage entry by
    // itself.
    if (!counters.empty()) {
      counters["source"] = "provider_reported";
      r["usage"] = std::move(counters);
    }
    bj::array metadata;
    auto scan = [&](std::string_view key, bool typed) {
      const bj::value* list = b->if_contains(key);
      if (!list || !list->is_array()) return;
      std::size_t index = 0;
      for (const bj::value& entry : list->as_array()) {
        // The index advances for skipped entries too, so the source path names the real position.
        // In an output list of a reasoning item followed by an image call, the prompt's path is
        // "/output/1".
        const std::size_t i = index++;
        // The limit of 8 is shared by both scans, so entries from "output" can leave no room for
        // those from "data".
        if (metadata.size() == 8 || !entry.is_object()) continue;
        const bj::object& e = entry.as_object();
        if (typed && pointer_string(entry, "/type") != "image_generation_call") continue;
        auto text = redact_trimmed_text(e.if_contains("revised_prompt"), 800);
        if (!text) text = redact_trimmed_text(e.if_contains("revisedPrompt"), 800);
        if (!text) continue;
        metadata.push_back(
            bj::object{{"sourcePath", fmt::format("/{}/{}", key, i)}, {"revisedPrompt", *text}});
      }
    };
    // The output list mixes item types and is filtered to image calls; entries of "data" carry no
    // such type and are all considered.
    scan("output", true);
    scan("data", false);
    auto own = redact_trimmed_text(b->if_contains("revised_prompt"), 800);
    if (!own) own = redact_trimmed_text(b->if_contains("revisedPrompt"), 800);
    // The fallback to the first image's prompt must read the list before the next line moves it
    // into the receipt.
    if (!own && !metadata.empty())
      own = std::string(metadata[0].as_object().at("revisedPrompt").as_string());
    if (!metadata.empty()) r["imageMetadata"] = std::move(metadata);
    if (own) r["revisedPrompt"] = *own;
    const bj::value* flag = b->if_contains("isRetryable");
    declared_final = flag && flag->is_bool() && !flag->as_bool();
  }
  // The member is written only as false. Its absence means that nothing ruled out a retry, not
  // that the provider promised one. Cancelled counts as failed here.
  if ((status && is_failed_status(*status)) || declared_final) r["isRetryable"] = false;
  return r;
}

void append_provider_call_record(bj::array& list, const MediaProviderRoute& route,
                                 std::optional<std::uint16_t> status, const bj::value* answer,
                                 const MediaProviderError* error) {
  // The call number is taken from the size before the push, so the first record is 1. The outcome
  // follows the error argument alone, and a failed call can still carry a response receipt.
  list.push_back(bj::object{{"call", list.size() + 1},
                            {"providerId", route.provider_id},
                            {"modelId", route.model},
                            {"routeId", route.route_id},
                            {"outcome", error ? "failed" : "response_received"},
                            {"httpStatus", status ? bj::value(*status) : bj::value(nullptr)},
                            {"reasonCode", error ? bj::value(error->code) : bj::value(nullptr)},
                            {"response", answer ? bj::value(build_media_response_receipt(*answer))
                                                : bj::value(nullptr)}});
}

// Allows another attempt only for images on a third party route that rejected the request with
// 400, 404 or 422. Errors without a status, such as a failed connection, do not qualify, and
// neither do 401, 402 or 429. The image gateway protocol itself is excluded.
bool should_fallback_after_http_error(MediaRouteProtocol protocol, bool is_video,
                                      const MediaProviderRoute& route,
                                      const MediaProviderError& error) {
  return !is_video && error.http_status &&
         (*error.http_status == 400 || *error.http_status == 404 || *error.http_status == 422) &&
         protocol != MediaRouteProtocol::kThirdPartyImageGateway &&
         is_third_party_provider_id(route.provider_id);
}

// Relies on the receipt: build_media_response_receipt sets isRetryable to false for a failed
// status or a final answer, and either blocks the fallback. {"status":"failed"} thus stops here,
// while an answer with no media, id or status may be tried again.
bool should_fallback_after_empty_result(MediaRouteProtocol protocol, bool is_video,
                                        const MediaProviderRoute& route,
                                        const MediaResponseOutcome& outcome) {
  const bj::value* flag = outcome.receipt.if_contains("isRetryable");
  const bool final = flag && flag->is_bool() && !flag->as_bool();
  // A remote id suggests that the provider holds a job for this request, so sending it elsewhere
  // could produce the media twice.
  return !is_video && outcome.payload.kind == PayloadKind::kNone && !outcome.payload.remote_id &&
         !final && protocol != MediaRouteProtocol::kThirdPartyImageGateway &&
         is_third_party_provider_id(route.provider_id);
}

// ---- simulated Seedance ----

std::string mock_seedance_video_bytes(std::string_view task_id) {
  // The explicit length is needed because the literal starts with a zero byte; without it the
  // string would be built empty.
  std::string bytes("\x00\x00\x00\x18\x66\x74\x79\x70\x69\x73\x6F\x6D", 12);
  bytes += "nuvra mock seedance video ";
  bytes += task_id;
  return bytes;
}

namespace {
// Gives id and status under two spellings each, with the same value, so it does not matter which
// one a reader of the answer asks for.
bj::object mock_common(const MediaProviderRoute& route, std::string_view id,
                       std::string_view status) {
  return bj::object{{"id", id},
                    {"task_id", id},
                    {"status", status},
                    {"task_status", status},
                    {"model", route.model},
                    {"mock", true}};
}
}  // namespace

// An empty result means the route is not simulated. Otherwise the answer is "queued" with an id
// but no media, which interpret_media_submit_response takes as a submitted video.
std::optional<bj::value> mock_seedance_submit_response(MediaRouteProtocol protocol,
                                                       const MediaProviderRoute& route,
                                                       const bj::value& body,
                                                       std::string_view request_id) {
  if (protocol != MediaRouteProtocol::kMockSeedance) return std::nullopt;
  std::string id;
  for (char c : trim(request_id)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    // Each byte outside the set becomes an underscore, and underscores at both ends are then
    // removed: "job/42/" turns into "job_42_" and ends as "mock-seedance-job_42". A request id
    // with nothing left uses "artifact".
    id += ok ? c : '_';
  }
  while (!id.empty() && id.front() == '_') id.erase(0, 1);
  while (!id.empty() && id.back() == '_') id.pop_back();
  if (id.empty()) id = "artifact";
  id = "mock-seedance-" + id;
  bj::object out = mock_common(route, id, "queued");
  const bj::object* b = body.if_object();
  auto member = [&](std::string_view k) {
    const bj::value* v = b ? b->if_contains(k) : nullptr;
    // Absent members appear as null, so the echoed request has the same keys whatever the body
    // held.
    return v ? *v : bj::value(nullptr);
  };
  std::size_t count = 0;
  if (b) {
    if (const bj::value* c = b->if_contains("content"); c && c->is_array())
      count = c->as_array().size();
  }
  // Content is echoed as a count only, which keeps large inputs out of the simulated answer.
  out["request"] = bj::object{{"contentCount", count},
                              {"resolution", member("resolution")},
                              {"ratio", member("ratio")},
                              {"duration", member("duration")}};
  return out;
}

// The first poll already reports success. The video travels as a data URL under "video_url", so
// the payload search for video returns it as a URL together with its media type. The bytes depend
// on the task id, so repeated polls give the same file.
std::optional<bj::value> mock_seedance_poll_response(MediaRouteProtocol protocol,
                                                     const MediaProviderRoute& route,
                                                     std::string_view task_id) {
  if (protocol != MediaRouteProtocol::kMockSeedance) return std::nullopt;
  bj::object out = mock_common(route, task_id, "succeeded");
  out["result"] = bj::object{
      {"video_url", "data:video/mp4;base64," + base64_encode(mock_seedance_video_bytes(task_id))},
      {"mimeType", "video/mp4"}};
  return out;
}

std::optional<bj::value> mock_seedance_cancel_response(MediaRouteProtocol protocol,
                                                       const MediaProviderRoute& route,
                                                       std::string_view task_id) {
  if (protocol != MediaRouteProtocol::kMockSeedance) return std::nullopt;
  // There is no media here, so interpret_media_poll_response reads the status and reports the task
  // as cancelled.
  return mock_common(route, task_id, "cancelled");
}

}  // namespace nuvra::commands::capability_runtime::media_provider_adapter
