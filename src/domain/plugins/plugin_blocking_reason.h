// Why a plugin or one of its actions may not go ahead; the enable verdict and the local action
// catalog answer with the same shape.
#pragma once

#include <optional>
#include <string>

#include "utils/record.h"

namespace nuvra::domain::plugins {

struct PluginBlockingReason {
  std::string code;
  std::string message;
  std::string severity;  // "blocking" for actions; "error" or "warning" for enabling (both block)
  std::optional<std::string> connector_id;
  std::optional<std::string> resource_grant_id;
};
NUVRA_RECORD(PluginBlockingReason, "PluginBlockingReason", field("code", &T::code),
             field("message", &T::message), field("severity", &T::severity),
             field("connectorId", &T::connector_id),
             field("resourceGrantId", &T::resource_grant_id))

}  // namespace nuvra::domain::plugins
