// Which provider route a media submission went through, kept in its recovery checkpoint: the
// recovery compares the digest with the route it would use now. Every key is required and no
// other key is read.
#pragma once

#include <string>

#include "utils/record.h"

namespace nuvra::domain::connectors::records {

struct RouteIdentity {
  std::string provider_id;
  std::string model_id;
  std::string digest;
  bool original_query_supported = false;
  friend bool operator==(const RouteIdentity&, const RouteIdentity&) = default;
};
NUVRA_RECORD(RouteIdentity, "RouteIdentity", field("providerId", &T::provider_id),
             field("modelId", &T::model_id), field("digest", &T::digest),
             field("originalQuerySupported", &T::original_query_supported), deny_unknown_fields())

}  // namespace nuvra::domain::connectors::records
