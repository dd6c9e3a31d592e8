// The v1 request reader's pure steps, the answer writer and the route table.
#include "commands/nuvra_link/listener_routes.h"

#include <charconv>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "commands/nuvra_link/companion_views.h"
#include "commands/nuvra_link/mobile_chat_intent_accept.h"
#include "commands/nuvra_link/mobile_companion.h"
#include "domain/nuvra_link/pairing.h"
#include "utils/json_writer.h"
#include "utils/listing_text.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::commands::nuvra_link {

namespace link = domain::nuvra_link;

namespace {

using RouteBody = link::MobileLinkResponse (*)(link::NuvraLinkState&, std::string_view);

// Turns the bytes of one v1 request into a method, path and body length, finds the handler for the
// path, and formats its answer as HTTP. The connection code calls find_link_v1_head_end until the
// head is complete, then parse_link_v1_head, and after reading the body route_link_v1_request and
// link_v1_response_text. A route pairs an exact path with the label its job runs under and the
// function that answers it. Nothing here touches a socket or keeps state between calls.
struct Route {
  std::string_view path;
  std::string_view label;
  RouteBody body;
};

// Paths match exactly, so a trailing slash or different case finds nothing. The labels are
// literals, so views of them stay valid for the life of the program.
constexpr Route kRoutes[] = {
    {"/nuvra-link/v1/pairing/requests", "nuvra_link_pairing_request",
     &link::accept_pairing_request},
    {"/nuvra-link/v1/pairing/complete", "nuvra_link_pairing_complete", &link::complete_pairing},
    {"/nuvra-link/v1/chat/threads", "handle_chat_threads", &handle_chat_threads},
    {"/nuvra-link/v1/chat/live-thread", "handle_chat_live_thread", &handle_chat_live_thread},
    {"/nuvra-link/v1/chat/events", "handle_chat_events", &handle_chat_events},
    {"/nuvra-link/v1/chat/intents", "handle_chat_intent", &handle_chat_intent},
    {"/nuvra-link/v1/chat/stop", "handle_chat_stop", &handle_chat_stop},
    {"/nuvra-link/v1/chat/approvals", "handle_chat_approval_list", &handle_chat_approval_list},
    {"/nuvra-link/v1/chat/approvals/decide", "handle_approval_decision", &handle_approval_decision},
    {"/nuvra-link/v1/chat/runtime-adapters", "handle_chat_runtime_adapters",
     &handle_chat_runtime_adapters},
    {"/nuvra-link/v1/companion/summary", "handle_companion_summary", &handle_companion_summary},
    {"/nuvra-link/v1/companion/brief", "serve_companion_brief", &serve_companion_brief},
    {"/nuvra-link/v1/companion/deliverable", "handle_companion_deliverable",
     &handle_companion_deliverable},
};

const Route* find_route(std::string_view path) {
  for (const Route& route : kRoutes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

bool is_http_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Skips blanks from `at`, then leaves `at` just past the word. On "POST /a?x HTTP/1.1" the first
// call returns "POST" with `at` at 4, the second "/a?x" with `at` at 9; at the line's end the
// result is empty.
std::string_view next_word(std::string_view line, std::size_t& at) {
  while (at < line.size() && is_http_space(line[at])) ++at;
  const std::size_t start = at;
  while (at < line.size() && !is_http_space(line[at])) ++at;
  return line.substr(start, at - start);
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    // 200 is answered through here; a handler that starts using another status needs its own case
    // to get a fitting phrase.
    default:
      return "OK";
  }
}

}  // namespace

std::optional<std::size_t> find_link_v1_head_end(std::string_view buffer) {
  const std::size_t at = buffer.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

Result<LinkV1Head> parse_link_v1_head(std::string_view raw) {
  // The lines and words below are views into this copy, so it must outlive them; what is returned
  // is copied out of it.
  const std::string head = utf8_lossy(raw);
  std::vector<std::string_view> lines;
  std::string_view rest = head;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  if (lines.empty()) return fail("Missing request line.");
  std::size_t at = 0;
  LinkV1Head out;
  out.method = std::string(next_word(lines[0], at));
  if (out.method.empty()) return fail("Missing request method.");
  const std::string_view target = next_word(lines[0], at);
  if (target.empty()) return fail("Missing request path.");
  // Without a "?" find gives npos and the whole target is kept.
  out.path = std::string(target.substr(0, target.find('?')));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    if (!nuvra::equals_ignoring_ascii_case(lines[i].substr(0, colon), "content-length")) continue;
    // The first Content-Length counts and later ones are not looked at. A value that does not
    // parse reads as 0, so the body is served empty.
    out.content_length = parse_plus_decimal_u64(trim(lines[i].substr(colon + 1))).value_or(0);
    break;
  }
  // Checked before the rest of the body is read, so an announced length over the limit costs no
  // further reads: 32768 passes, 32769 does not.
  if (out.content_length > kLinkV1RequestLimit) return fail(std::string(kLinkV1TooLarge));
  return out;
}

std::string link_v1_response_text(const link::MobileLinkResponse& response) {
  const std::string body = to_json_text(response.body);
  // size() counts bytes, as Content-Length requires, not characters.
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n{}",
      response.status, reason_phrase(response.status), body.size(), body);
}

std::string_view link_v1_route_label(std::string_view path) {
  const Route* route = find_route(path);
  // An unknown path still runs as a job, which answers 404, so it needs a label too. The method
  // plays no part here.
  return route != nullptr ? route->label : "nuvra_link_route";
}

link::MobileLinkResponse route_link_v1_request(link::NuvraLinkState& state, std::string_view method,
                                               std::string_view path, std::string_view body) {
  const Route* route = method == "POST" ? find_route(path) : nullptr;
  if (route == nullptr) return {404, boost::json::object{{"status", "notFound"}}};
  return route->body(state, body);
}

}  // namespace nuvra::commands::nuvra_link
