// The route answer builder.
#include "domain/nuvra_link/link_messages.h"

#include "utils/ordered_json.h"

namespace nuvra::domain::nuvra_link {

MobileLinkResponse mobile_json_response(std::uint16_t status, boost::json::value body) {
  // A time beyond 64 bits reaches the answer as the nearest double, the free value's limit.
  return MobileLinkResponse{status, to_ordered_json(body)};
}

}  // namespace nuvra::domain::nuvra_link
