// The route answer builder.
#include "domain/nuvra_link/link_messages.h"

namespace nuvra::domain::nuvra_link {

MobileLinkResponse mobile_json_response(std::uint16_t status, boost::json::value body) {
  // Numbers stay within 64 bits here, so every answer has a JSON form.
  return MobileLinkResponse{status, std::move(body)};
}

}  // namespace nuvra::domain::nuvra_link
