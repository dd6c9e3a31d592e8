// The v1 route table.
#include "commands/nuvra_link/listener_routes.h"

#include <boost/json.hpp>

#include "domain/nuvra_link/pairing.h"

namespace nuvra::commands::nuvra_link {

namespace link = domain::nuvra_link;

namespace {

constexpr std::string_view kPairingRequests = "/nuvra-link/v1/pairing/requests";
constexpr std::string_view kPairingComplete = "/nuvra-link/v1/pairing/complete";

link::MobileLinkResponse answer(std::uint16_t http, std::string_view code,
                                std::string_view reason) {
  return {http, boost::json::object{{"status", code}, {"reason", reason}}};
}

}  // namespace

link::MobileLinkResponse link_v1_too_large() {
  return answer(413, "requestTooLarge", "Request is too large.");
}

std::string_view link_v1_route_label(std::string_view path) {
  if (path == kPairingRequests) return "nuvra_link_pairing_request";
  if (path == kPairingComplete) return "nuvra_link_pairing_complete";
  return "nuvra_link_route";
}

link::MobileLinkResponse route_link_v1_request(link::NuvraLinkState& state,
                                               std::string_view method, std::string_view path,
                                               std::string_view body) {
  const bool known = path == kPairingRequests || path == kPairingComplete;
  if (!known) return answer(404, "notFound", "This Nuvra Link route does not exist.");
  if (method != "POST") return answer(405, "methodNotAllowed", "Only POST is accepted.");
  if (body.size() > kLinkV1BodyLimit) return link_v1_too_large();
  if (path == kPairingRequests) return link::accept_pairing_request(state, body);
  return link::complete_pairing(state, body);
}

}  // namespace nuvra::commands::nuvra_link
