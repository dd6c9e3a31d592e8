// The guarded HTTP request: preparation refuses before anything is sent; the exchange is
// classified by status, and uncertain writes are reported as such rather than as failures.
#include "domain/workflow_capabilities/http_request.h"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "domain/workflow_capabilities/node_inputs.h"
#include "storage/manager_audit_log.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

namespace json = boost::json;

// Carries out one http.request node. All checks on approval, URL, host, method, receipt route and
// headers come first, so a refusal there means nothing was sent. The transport's answer is then
// judged by status before its body is looked at, and a success moves the capability run and
// returns the same output that was stored. A rejecting status also moves the run, to failed; the
// other errors are only returned from here. When the node demands a receipt, a write whose outcome
// cannot be proved ends as "action_completion_uncertain", because repeating it could apply it
// twice.
constexpr std::string_view kUncertainTransport =
    "No HTTP write receipt was received. Verify the remote state before retrying.";
// For an accepted status whose body was lost, unlike the text above, where no answer came at all.
constexpr std::string_view kUncertainRead =
    "Could not read the HTTP write receipt. Verify the remote state before retrying.";
constexpr std::string_view kUncertainReceipt =
    "The HTTP write response did not contain the configured confirmed receipt. Verify the remote "
    "state before retrying.";

// Changes only a to z, independent of locale; other bytes pass through and the length stays the
// same.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct ParsedTarget {
  std::string scheme;
  std::string host;  // lower-case; an IPv6 literal keeps its brackets
  std::string path;
  bool has_userinfo = false;
};

Result<ParsedTarget> parse_target(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail(parsed.error().message());
  const boost::urls::url_view& u = *parsed;
  ParsedTarget t;
  t.scheme = ascii_lower(u.scheme());
  // host_address gives an IPv6 address without brackets, so they are put back: "::1" becomes
  // "[::1]".
  if (u.host_type() == boost::urls::host_type::ipv6) {
    t.host = "[" + ascii_lower(u.host_address()) + "]";
  } else {
    t.host = ascii_lower(u.host_address());
  }
  // The path keeps its percent-encoding, and an empty one is written as "/".
  t.path = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  t.has_userinfo = u.has_userinfo();
  return t;
}

// Accepts tab and the codes 32 to 126. The cast matters where char is signed, as bytes above 127
// would otherwise be negative.
bool visible_ascii(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return false;
  }
  return true;
}

}  // namespace

// Only an absent method becomes GET; a given text is returned as it is, and the caller does the
// upper-casing.
std::string default_http_method(std::optional<std::string_view> method) {
  return method ? std::string(*method) : std::string("GET");
}

// Compares without regard to ASCII case, so "post" matches "POST"; an absent text matches nothing.
bool http_method_text_matches(std::optional<std::string_view> text, std::string_view method) {
  return text && text->size() == method.size() && ascii_upper(*text) == ascii_upper(method);
}

std::expected<HttpRequestSuccess, CapabilityStepError> run_http_request_capability(
    const CapabilityCallContext& ctx, HttpTransport& transport) {
  const auto& node = ctx.node;
  const json::value& input = ctx.input;
  if (!node.policy.requires_approval)
    return step_error("http_request_requires_approval",
                      "http.request requires workflow approval before execution");
  const auto url = node_param_string(node, input, {"url", "endpoint"});
  if (!url) return step_error("http_request_url_required", "http.request requires url");
  auto target = parse_target(*url);
  if (!target) return step_error("http_request_url_invalid", target.error().text());
  if (target->scheme != "http" && target->scheme != "https")
    return step_error("http_request_scheme_blocked",
                      "http.request only supports http/https URLs, got " + target->scheme);
  if (target->host.empty())
    return step_error("http_request_host_required", "http.request requires URL host");
  // The host check here and the one on each redirect use this same list.
  const auto allowlist = collect_node_string_list(
      node, input, {"allowedDomains", "allowed_domains", "allowedHosts", "allowed_hosts"});
  if (!host_matches_allowlist(target->host, allowlist))
    return step_error("http_request_allowlist_blocked",
                      "http.request target host " + target->host + " is not in allowlist");
  // Upper-cased before the comparison, so "patch" is accepted and sent as PATCH, while a method
  // outside the five, such as HEAD, is refused.
  const std::string method =
      ascii_upper(default_http_method(node_param_string(node, input, {"method"})));
  if (method != "GET" && method != "POST" && method != "PUT" && method != "PATCH" &&
      method != "DELETE")
    return step_error("http_request_method_blocked",
                      "http.request method " + method + " is not allowed");

  const auto* meta = node.metadata.if_object();
  // The key's presence is enough to demand a receipt. A malformed schema therefore refuses the
  // request below instead of quietly turning the demand off.
  const bool receipt_demanded = meta != nullptr && meta->contains("httpEffectReceiptSchema");
  if (receipt_demanded) {
    const auto* meta_url = meta->if_contains("url");
    const auto* meta_method = meta->if_contains("method");
    // The URL about to be used must equal the one in the node's metadata byte for byte, so a value
    // from the input cannot steer the write elsewhere. The method may differ in case only, GET has
    // no effect to confirm, and a URL with user information is refused.
    const bool valid =
        http_effect_receipt_schema(node).has_value() && meta_url != nullptr &&
        meta_url->is_string() && std::string_view(meta_url->get_string()) == *url &&
        meta_method != nullptr && meta_method->is_string() &&
        http_method_text_matches(std::string_view(meta_method->get_string()), method) &&
        method != "GET" && !target->has_userinfo;
    if (!valid)
      return step_error(
          "http_effect_receipt_route_invalid",
          "An HTTP effect receipt needs an approved write to a fixed node URL and method.");
  }
  auto headers = http_request_headers_from_input(input);
  if (!headers) return step_error("http_request_header_blocked", headers.error().text());

  HttpExchangeRequest request;
  request.method = method;
  request.url = *url;
  // Without a setting the limit is 30000 ms, and a larger setting is capped: 300000 becomes
  // 120000.
  const std::uint64_t timeout_ms =
      node.config.timeout_ms ? std::min<std::uint64_t>(*node.config.timeout_ms, 120000) : 30000;
  request.timeout = std::chrono::milliseconds(timeout_ms);
  // With a receipt demanded no redirect is followed, so the write can reach only the fixed URL.
  request.max_redirects = receipt_demanded ? 0 : 10;
  // A redirect must not lead outside what the node was allowed to reach.
  request.check_redirect = [&allowlist](const std::string& next) -> Status {
    auto hop = parse_target(next);
    if (!hop) return fail(hop.error());
    if (hop->scheme != "http" && hop->scheme != "https")
      return fail("http.request only supports http/https URLs, got {}", hop->scheme);
    if (!host_matches_allowlist(hop->host, allowlist))
      return fail("http.request target host {} is not in allowlist", hop->host);
    return ok();
  };
  // One byte past the kept text is enough to know it was cut.
  request.keep_body_bytes = kHttpBodyTextLimit + 4;
  bool has_content_type = false;
  for (const auto& [name, value] : *headers) {
    has_content_type = has_content_type || name == "content-type";
    request.headers.emplace_back(name, value);
  }
  // GET never carries a body. A string under "body" is sent as it stands with no default content
  // type, while another value there is written as JSON, null included. The "json" key counts only
  // when "body" is absent, and a string there is sent with its quotes.
  if (method != "GET" && input.is_object()) {
    const auto& o = input.get_object();
    const json::value* body = o.if_contains("body");
    bool as_json = true;
    if (body != nullptr && body->is_string()) {
      request.body = std::string(body->get_string());
      as_json = false;
    } else if (body == nullptr) {
      body = o.if_contains("json");
    }
    if (body != nullptr && as_json) {
      request.body = nuvra::json::write(*body);
      if (!has_content_type) request.headers.emplace_back("content-type", "application/json");
    }
  }
  // Written before sending, so the attempt is on record even if no answer comes. It names the host
  // rather than the URL, which keeps the path and query out of the log.
  storage::append_manager_audit_line(
      "workflow.http_request.request",
      fmt::format("workflow_id={}, run_id={}, node_id={}, method={}, host={}", ctx.run.workflow_id,
                  ctx.run.id, node.id, method, target->host));

  auto answer = transport.send(request, ctx.stop);
  // A refused redirect gets the same code as a refused first host, even when the scheme was the
  // reason.
  if (!answer && answer.error().kind == HttpExchangeFailure::Kind::kRedirectRefused)
    return step_error("http_request_allowlist_blocked", answer.error().message);
  if (!answer && answer.error().kind == HttpExchangeFailure::Kind::kTransport) {
    // After a transport failure the server may already have applied the write, so a node that
    // demands a receipt must not report a plain failure.
    if (receipt_demanded)
      return step_error("action_completion_uncertain", std::string(kUncertainTransport));
    return step_error("http_request_failed", answer.error().message);
  }
  // Any failure kind left here must have filled head, which is dereferenced without a test. Taking
  // the status from it means a 403 whose body broke off is still reported as an authentication
  // failure.
  const HttpExchangeAnswer& head = answer ? *answer : *answer.error().head;
  const long status = head.status;

  // Stays empty for a 2xx answer and for a GET with any status but 401 or 403, so a GET answered
  // with 404 succeeds and shows 404 in its output. A POST answered with 503 is uncertain when a
  // receipt is demanded and rejected otherwise; one answered with 404 is rejected in both cases.
  std::optional<CapabilityStepError> rejected;
  if (status == 401 || status == 403) {
    rejected = CapabilityStepError{
        "http_request_authentication_failed",
        fmt::format("HTTP service rejected authorization ({}). Check credentials and permissions "
                    "before retrying.",
                    status)};
  } else if ((status >= 200 && status <= 299) || method == "GET") {
  } else if (status >= 500 && status <= 599 && receipt_demanded) {
    rejected = CapabilityStepError{
        "action_completion_uncertain",
        fmt::format("HTTP write returned {} without a receipt. Verify the remote state before "
                    "retrying.",
                    status)};
  } else {
    rejected = CapabilityStepError{"http_request_rejected",
                                   fmt::format("HTTP write returned {}.", status)};
  }
  if (rejected) {
    auto moved = move_capability_run(
        ctx, {.status = "failed",
              .error_message = rejected->message,
              .event_type = "workflow.node.failed",
              .event_message = rejected->message,
              .output = json::object{{"status", "failed"},
                                     {"errorCode", rejected->code},
                                     {"httpStatusCode", status}},
              .metadata_patch = json::object{{"httpStatusCode", status}},
              .event_payload = json::object{
                  {"nodeId", node.id}, {"errorCode", rejected->code}, {"httpStatusCode", status}}});
    // If the failed state cannot be stored, that error is returned in place of the rejection.
    if (!moved) return step_error("capability_run_update_failed", moved.error().text());
    return std::unexpected(std::move(*rejected));
  }
  // The status was acceptable but the body did not arrive in full, so for a demanded receipt the
  // outcome stays open.
  if (!answer) {
    if (receipt_demanded)
      return step_error("action_completion_uncertain", std::string(kUncertainRead));
    return step_error("http_response_read_failed", answer.error().message);
  }

  // Repaired to valid UTF-8 before it is cut, so the stored text and the parser below work on the
  // same string.
  const std::string body_text = truncate_http_body_text(utf8_lossy(head.body));
  // A body that is not JSON, or no longer is after the cut, leaves null here and is not an error
  // by itself.
  json::value parsed = nullptr;
  if (auto p = nuvra::json::parse(body_text)) parsed = std::move(*p);
  // Checked before the run is moved, so a write without its confirmed receipt is never stored as
  // succeeded.
  if (receipt_demanded && !confirmed_http_effect_receipt_ref(node, parsed))
    return step_error("action_completion_uncertain", std::string(kUncertainReceipt));

  // A missing header, or one with control or non-ASCII bytes, is stored as null.
  const json::value content_type = head.content_type && visible_ascii(*head.content_type)
                                       ? json::value(*head.content_type)
                                       : json::value(nullptr);
  json::value output = json::object{
      {"capabilityId", ctx.capability_id},
      {"capabilityRunId", ctx.capability_run_id},
      {"status", "succeeded"},
      {"response", json::object{{"statusCode", status},
                                {"contentType", content_type},
                                {"bodyText", body_text},
                                {"json", parsed}}},
      {"request",
       json::object{{"method", method}, {"host", target->host}, {"path", target->path}}}};
  // Merged before the run is moved, so the stored output and the returned one agree.
  output = merge_missing_object_entries(std::move(output), input);
  auto moved = move_capability_run(
      ctx,
      {.status = "succeeded",
       .event_type = "workflow.node.succeeded",
       .event_message = "workflow http request node succeeded",
       .output = output,
       .metadata_patch = json::object{{"nodeId", node.id},
                                      {"capabilityFamily", ctx.capability_family},
                                      {"httpRequestHost", target->host},
                                      {"httpStatusCode", status}},
       .provenance_patch = json::object{{"source", "workflow"},
                                        {"family", ctx.capability_family},
                                        {"adapter", "nuvra-http-request-v1"},
                                        {"request", json::object{{"method", method},
                                                                 {"scheme", target->scheme},
                                                                 {"host", target->host},
                                                                 {"path", target->path}}},
                                        {"response", json::object{{"statusCode", status},
                                                                  {"contentType", content_type}}}},
       .event_payload = json::object{{"workflowRunId", ctx.run.id},
                                     {"nodeId", node.id},
                                     {"capabilityRunId", ctx.capability_run_id},
                                     {"statusCode", status}}});
  // Has its own code because the exchange itself has succeeded by now; the success audit line is
  // written only once the run has moved.
  if (!moved) return step_error("capability_run_transition_failed", moved.error().text());
  storage::append_manager_audit_line(
      "workflow.http_request.success",
      fmt::format("workflow_id={}, run_id={}, node_id={}, host={}, status_code={}",
                  ctx.run.workflow_id, ctx.run.id, node.id, target->host, status));
  return HttpRequestSuccess{
      std::move(output),
      fmt::format("http.request executed {} {} with status {}", method, target->host, status)};
}

}  // namespace nuvra::domain::workflow_capabilities
