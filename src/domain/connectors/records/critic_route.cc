/*
 * Builds the route of one critic review, reusing the reference in its operation envelope when
 * there is one that reads and validates.
 */
#include "domain/connectors/records/critic_route.h"

#include <boost/json.hpp>

#include "domain/connectors/records/connection_records.h"
#include "utils/ids.h"

namespace nuvra::domain::connectors::records {

CriticRoute critic_route_for_review(std::string_view connection_instance_id,
                                    std::string_view model_id,
                                    const boost::json::value* operation_envelope) {
  CriticRoute route{std::string(kVisualCriticCapability), std::string(connection_instance_id),
                    std::string(model_id), ""};
  if (operation_envelope != nullptr) {
    auto envelope = from_json_value<ConnectionCapabilityOperationEnvelope>(*operation_envelope);
    // A null envelope, one that does not read as the record and one that fails validation all end
    // in the fallback below, where two calls with the same arguments give different references.
    if (envelope && validate_connection_operation_envelope(*envelope)) {
      route.operation_ref = envelope->operation_ref;
      return route;
    }
  }
  route.operation_ref = "connection-operation:" + new_uuid_v4();
  return route;
}

}  // namespace nuvra::domain::connectors::records
