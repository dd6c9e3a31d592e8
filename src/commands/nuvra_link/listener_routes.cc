// The v1 route table.
#include "commands/nuvra_link/listener_routes.h"

#include <boost/json.hpp>

#include "commands/nuvra_link/mobile_chat_intent_accept.h"
#include "commands/nuvra_link/mobile_companion.h"
#include "domain/nuvra_link/pairing.h"

namespace nuvra::commands::nuvra_link {

namespace link = domain::nuvra_link;

namespace {

constexpr std::string_view kPairingRequests = "/nuvra-link/v1/pairing/requests";
constexpr std::string_view kPairingComplete = "/nuvra-link/v1/pairing/complete";
constexpr std::string_view kChatStop = "/nuvra-link/v1/chat/stop";
constexpr std::string_view kRuntimeAdapters = "/nuvra-link/v1/chat/runtime-adapters";
constexpr std::string_view kApprovals = "/nuvra-link/v1/chat/approvals";
constexpr std::string_view kLiveThread = "/nuvra-link/v1/chat/live-thread";
constexpr std::string_view kIntents = "/nuvra-link/v1/chat/intents";
constexpr std::string_view kApprovalDecision = "/nuvra-link/v1/chat/approvals/decide";
constexpr std::string_view kEvents = "/nuvra-link/v1/chat/events";
constexpr std::string_view kThreads = "/nuvra-link/v1/chat/threads";

using RouteBody = link::MobileLinkResponse (*)(link::NuvraLinkState&, std::string_view);

struct Route {
  std::string_view path;
  std::string_view label;
  RouteBody body;
};

constexpr Route kRoutes[] = {
    {kPairingRequests, "nuvra_link_pairing_request", &link::accept_pairing_request},
    {kPairingComplete, "nuvra_link_pairing_complete", &link::complete_pairing},
    {kChatStop, "handle_chat_stop", &handle_chat_stop},
    {kRuntimeAdapters, "handle_chat_runtime_adapters", &handle_chat_runtime_adapters},
    {kApprovals, "handle_chat_approval_list", &handle_chat_approval_list},
    {kLiveThread, "handle_chat_live_thread", &handle_chat_live_thread},
    {kIntents, "handle_chat_intent", &handle_chat_intent},
    {kApprovalDecision, "handle_approval_decision", &handle_approval_decision},
    {kEvents, "handle_chat_events", &handle_chat_events},
    {kThreads, "handle_chat_threads", &handle_chat_threads},
};

const Route* find_route(std::string_view path) {
  for (const Route& route : kRoutes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

link::MobileLinkResponse answer(std::uint16_t http, std::string_view code,
                                std::string_view reason) {
  return {http, boost::json::object{{"status", code}, {"reason", reason}}};
}

}  // namespace

link::MobileLinkResponse link_v1_too_large() {
  return answer(413, "requestTooLarge", "Request is too large.");
}

std::string_view link_v1_route_label(std::string_view path) {
  const Route* route = find_route(path);
  return route != nullptr ? route->label : "nuvra_link_route";
}

link::MobileLinkResponse route_link_v1_request(link::NuvraLinkState& state, std::string_view method,
                                               std::string_view path, std::string_view body) {
  const Route* route = find_route(path);
  if (route == nullptr) return answer(404, "notFound", "This Nuvra Link route does not exist.");
  if (method != "POST") return answer(405, "methodNotAllowed", "Only POST is accepted.");
  if (body.size() > kLinkV1BodyLimit) return link_v1_too_large();
  return route->body(state, body);
}

}  // namespace nuvra::commands::nuvra_link
