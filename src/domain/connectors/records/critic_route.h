// Which connection one visual critic review ran through: the capability, the connection
// instance, the model and the operation's reference. It is the "critic" member of a critic
// report; all four are text and nothing else is read.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "utils/record.h"

namespace nuvra::domain::connectors::records {

inline constexpr std::string_view kVisualCriticCapability = "video.visual_critic.review";

struct CriticRoute {
  std::string capability_id;
  std::string connection_instance_id;
  std::string model_id;
  std::string operation_ref;
  friend bool operator==(const CriticRoute&, const CriticRoute&) = default;
};
NUVRA_RECORD(CriticRoute, "CriticRoute", field("capabilityId", &T::capability_id),
             field("connectionInstanceId", &T::connection_instance_id),
             field("modelId", &T::model_id), field("operationRef", &T::operation_ref),
             deny_unknown_fields())

// The route of one review: the operation reference of the review's operation envelope when it
// is a valid one, else "connection-operation:" and a fresh UUID.
CriticRoute critic_route_for_review(std::string_view connection_instance_id,
                                    std::string_view model_id,
                                    const boost::json::value* operation_envelope);

}  // namespace nuvra::domain::connectors::records
